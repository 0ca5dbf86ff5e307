/* What both admin pages do with the service: JSON requests, error texts, handlers. */
define(['jquery'], function ($) {
  'use strict';

  return {
    // Saving before this visit's load succeeded would send a record that lacks what the
    // page does not show (or shows empty), and the service would store it so: that would
    // be lost.
    NOT_LOADED: 'Configurazione non caricata: ricarica la pagina',

    // The `error` member of a failed reply's JSON body, else the fallback text.
    errorText: function (xhr, fallback) {
      var body = xhr.responseJSON;
      if (body === undefined) {
        try {
          body = JSON.parse(xhr.responseText);
        } catch (e) {
          body = null;
        }
      }
      return body && typeof body.error === 'string' ? body.error : fallback;
    },

    sendJSON: function (method, url, record) {
      return $.ajax({
        method: method,
        url: url,
        contentType: 'application/json',
        data: JSON.stringify(record),
        dataType: 'json'
      });
    },

    post: function (url) {
      return $.ajax({ method: 'POST', url: url, dataType: 'json' });
    },

    // Handlers live on the document, so they outlast the page's markup; removing them
    // by name first keeps one per trigger however often the page is entered.
    bind: function (event, selector, handler) {
      $(document).off(event).on(event, selector, handler);
    }
  };
});
