/* Settings page: the device's own settings, the display actions and the update check. */
define(['jquery', 'rukApp', 'tmpl!./templates.html'], function ($, app) {
  'use strict';

  var TEXT_FIELDS = ['kioskId', 'name', 'frameUrl', 'managementUrl', 'chromiumPath'];
  // Saving before a load succeeded would send a record without contents and sounds,
  // and the service would store it so: those would be lost.
  var NOT_LOADED = 'Configurazione non caricata: ricarica la pagina';

  // The configuration as last received, kept across visits to the page.
  var lastConfig = {};
  var loaded = false;

  function errorText(xhr, fallback) {
    var body = xhr.responseJSON;
    if (body === undefined) {
      try {
        body = JSON.parse(xhr.responseText);
      } catch (e) {
        body = null;
      }
    }
    return body && typeof body.error === 'string' && body.error !== '' ? body.error : fallback;
  }

  function field(name) {
    return $('#kiosk-config-form').find('[name="' + name + '"]');
  }

  function fill(config) {
    lastConfig = config;
    loaded = true;
    TEXT_FIELDS.forEach(function (name) {
      field(name).val(config[name] || '');
    });
    field('chromiumArgs').val(Array.isArray(config.chromiumArgs) ? config.chromiumArgs.join('\n') : '');
  }

  function argumentList(text) {
    return text.split('\n').map(function (line) { return line.trim(); })
      .filter(function (line) { return line !== ''; });
  }

  function sendJSON(method, url, record) {
    return $.ajax({
      method: method,
      url: url,
      contentType: 'application/json',
      data: JSON.stringify(record),
      dataType: 'json'
    });
  }

  function post(url) {
    return $.ajax({ method: 'POST', url: url, dataType: 'json' });
  }

  function setSaveStatus(text) {
    $('#kiosk-save-status').text(text);
  }

  function setActionStatus(text) {
    $('#kiosk-action-status').text(text);
  }

  function save(event) {
    event.preventDefault();
    if (!loaded) {
      setSaveStatus(NOT_LOADED);
      return;
    }
    var record = $.extend({}, lastConfig);
    TEXT_FIELDS.forEach(function (name) {
      record[name] = field(name).val();
    });
    record.chromiumArgs = argumentList(field('chromiumArgs').val());
    sendJSON('PUT', '/api/config', record)
      .done(function (stored) {
        fill(stored);
        setSaveStatus('Configurazione salvata');
      })
      .fail(function (xhr) {
        setSaveStatus(errorText(xhr, 'Errore nel salvataggio'));
      });
  }

  function showInfo() {
    post('/api/display/info').done(function () { setActionStatus('Pagina info visualizzata'); });
  }

  function forceRefresh() {
    post('/api/display/refresh').done(function () { setActionStatus('Refresh richiesto'); });
  }

  function victory() {
    sendJSON('POST', '/api/display/sound', { sound: 'victory' })
      .done(function () { setActionStatus('Fanfara inviata'); });
  }

  function update() {
    setActionStatus('Verifica aggiornamento in corso...');
    post('/api/update')
      .done(function (result) {
        setActionStatus(result && result.message ? result.message : 'Aggiornamento completato');
      })
      .fail(function (xhr) {
        setActionStatus(errorText(xhr, 'Errore aggiornamento'));
      });
  }

  // Handlers live on the document, so they outlast the page's markup; removing them by
  // name first keeps one per trigger however often the page is entered.
  function bind(event, selector, handler) {
    $(document).off(event).on(event, selector, handler);
  }

  return app.ui.controller(function (ctrl) {
    ctrl.init = function () {
      ctrl.tmpl('kiosk-manager');
      $.getJSON('/api/config').done(fill);
      bind('click.kioskShowInfo', '#kiosk-show-info', showInfo);
      bind('click.kioskForceRefresh', '#kiosk-force-refresh', forceRefresh);
      bind('click.kioskVictory', '#kiosk-victory', victory);
      bind('click.kioskUpdate', '#kiosk-update', update);
      bind('submit.kiosk', '#kiosk-config-form', save);
    };
  });
});
