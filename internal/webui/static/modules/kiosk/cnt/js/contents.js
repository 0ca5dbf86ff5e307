/* Contents page: the list of display contents as an editable table. */
define(['jquery', 'rukApp', 'ruk!kiosk/api', 'tmpl!./templates.html'], function ($, app, api) {
  'use strict';

  // The configuration as last received, kept across visits to the page.
  var lastConfig = {};
  // Whether the form has been filled since the page was last entered.
  var loaded = false;

  function freshId() {
    return 'content-' + Date.now() + '-' + Math.floor(Math.random() * 10000);
  }

  function newContent() {
    return { id: freshId(), name: '', url: '', durationSeconds: 0, enabled: true, persist: true };
  }

  function checkbox(className, checked) {
    return $('<input type="checkbox">').addClass(className).prop('checked', checked);
  }

  function textField(className, value) {
    return $('<input type="text">').addClass(className).val(value);
  }

  function makeRow(content) {
    var duration = typeof content.durationSeconds === 'number' ? content.durationSeconds : 0;
    return $('<tr>').attr('data-id', content.id || freshId()).append(
      $('<td>').append(checkbox('kiosk-content-enabled', content.enabled !== false)),
      $('<td>').append(textField('kiosk-content-name', content.name || '')),
      $('<td>').append(textField('kiosk-content-url', content.url || '')),
      $('<td>').append($('<input type="number" min="0" step="1">')
        .addClass('kiosk-content-duration kiosk-duration').val(duration)),
      $('<td>').append(checkbox('kiosk-content-persist', content.persist === true)),
      $('<td class="kiosk-content-actions">').append(
        $('<button type="button" class="btn btn-default kiosk-open-content">').text('Apri'),
        ' ',
        $('<button type="button" class="btn btn-danger kiosk-remove-content">').text('Rimuovi')));
  }

  // The whole number the field's text begins with; 0 when it begins with none.
  function wholeNumber(text) {
    var n = parseInt(text, 10);
    return isNaN(n) ? 0 : n;
  }

  function readRow(row) {
    var $row = $(row);
    return {
      id: $row.attr('data-id') || '',
      name: $row.find('.kiosk-content-name').val(),
      url: $row.find('.kiosk-content-url').val(),
      durationSeconds: wholeNumber($row.find('.kiosk-content-duration').val()),
      enabled: $row.find('.kiosk-content-enabled').is(':checked'),
      persist: $row.find('.kiosk-content-persist').is(':checked')
    };
  }

  // Rows with neither a name nor a URL are left out.
  function keptRows() {
    return $('#kiosk-contents').children('tr').map(function () { return readRow(this); }).get()
      .filter(function (content) { return content.name !== '' || content.url !== ''; });
  }

  function render(contents) {
    $('#kiosk-contents').empty().append(contents.map(makeRow));
  }

  function fill(config) {
    lastConfig = config;
    loaded = true;
    render(Array.isArray(config.contents) ? config.contents : []);
  }

  function setStatus(text) {
    $('#kiosk-contents-save-status').text(text);
  }

  function add() {
    render(keptRows().concat([newContent()]));
  }

  function remove(event) {
    $(event.currentTarget).closest('tr').remove();
  }

  function open(event) {
    var content = readRow($(event.currentTarget).closest('tr'));
    setStatus('');
    api.sendJSON('POST', '/api/display/open', content)
      .done(function () { setStatus('Contenuto aperto sulla TV'); })
      .fail(function (xhr) { setStatus(api.errorText(xhr, 'Errore apertura contenuto')); });
  }

  function save(event) {
    event.preventDefault();
    if (!loaded) {
      setStatus(api.NOT_LOADED);
      return;
    }
    var record = $.extend({}, lastConfig, { contents: keptRows() });
    api.sendJSON('PUT', '/api/config', record)
      .done(function (stored) {
        fill(stored);
        setStatus('Contenuti salvati');
      })
      .fail(function (xhr) {
        setStatus(api.errorText(xhr, 'Errore nel salvataggio'));
      });
  }

  return app.ui.controller(function (ctrl) {
    ctrl.init = function () {
      loaded = false;
      ctrl.tmpl('kiosk-contents-manager');
      $.getJSON('/api/config').done(fill);
      api.bind('click.kioskAddContent', '#kiosk-add-content', add);
      api.bind('click.kioskRemoveContent', '.kiosk-remove-content', remove);
      api.bind('click.kioskOpenContent', '.kiosk-open-content', open);
      api.bind('submit.kioskContents', '#kiosk-contents-form', save);
    };
  });
});
