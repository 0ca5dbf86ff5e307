/* Settings page: the device's own settings, the display actions and the update check. */
define(['jquery', 'rukApp', 'ruk!kiosk/api', 'ruk!kiosk/schedule', 'tmpl!./templates.html'], function ($, app, api, schedule) {
  'use strict';

  var TEXT_FIELDS = ['kioskId', 'name', 'frameUrl', 'managementUrl', 'chromiumPath'];

  // The configuration as last received, kept across visits to the page.
  var lastConfig = {};
  // Whether the form has been filled since the page was last entered.
  var loaded = false;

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

  // The display watchdog's view of the screen, under the title, every 10 seconds.
  var DISPLAY_STATES = {
    alive: 'attivo',
    waiting: 'in attesa',
    stale: 'non risponde',
    recovering: 'riavvio in corso',
    off: 'controllo disattivato'
  };
  var displayStateTimer = null;

  function showDisplayState() {
    if (!document.getElementById('kiosk-display-state')) {
      // The page was left: stop asking.
      clearInterval(displayStateTimer);
      displayStateTimer = null;
      return;
    }
    $.getJSON('/api/status').done(function (status) {
      var text = DISPLAY_STATES[status && status.display && status.display.state];
      if (text) $('#kiosk-display-state').text('Display: ' + text);
    });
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
      setSaveStatus(api.NOT_LOADED);
      return;
    }
    var record = $.extend({}, lastConfig);
    TEXT_FIELDS.forEach(function (name) {
      record[name] = field(name).val();
    });
    record.chromiumArgs = argumentList(field('chromiumArgs').val());
    api.sendJSON('PUT', '/api/config', record)
      .done(function (stored) {
        fill(stored);
        setSaveStatus('Configurazione salvata');
      })
      .fail(function (xhr) {
        setSaveStatus(api.errorText(xhr, 'Errore nel salvataggio'));
      });
  }

  function showInfo() {
    api.post('/api/display/info').done(function () { setActionStatus('Pagina info visualizzata'); });
  }

  function forceRefresh() {
    api.post('/api/display/refresh').done(function () { setActionStatus('Refresh richiesto'); });
  }

  function victory() {
    api.sendJSON('POST', '/api/display/sound', { sound: 'victory' })
      .done(function () { setActionStatus('Fanfara inviata'); });
  }

  function update() {
    setActionStatus('Verifica aggiornamento in corso...');
    api.post('/api/update')
      .done(function (result) {
        setActionStatus(result && result.message ? result.message : 'Aggiornamento completato');
      })
      .fail(function (xhr) {
        setActionStatus(api.errorText(xhr, 'Errore aggiornamento'));
      });
  }

  return app.ui.controller(function (ctrl) {
    ctrl.init = function () {
      loaded = false;
      ctrl.tmpl('kiosk-manager');
      $.getJSON('/api/config').done(fill);
      clearInterval(displayStateTimer);
      showDisplayState();
      displayStateTimer = setInterval(showDisplayState, 10000);
      api.bind('click.kioskShowInfo', '#kiosk-show-info', showInfo);
      api.bind('click.kioskForceRefresh', '#kiosk-force-refresh', forceRefresh);
      api.bind('click.kioskVictory', '#kiosk-victory', victory);
      api.bind('click.kioskUpdate', '#kiosk-update', update);
      api.bind('submit.kiosk', '#kiosk-config-form', save);
      schedule.init();
    };
  });
});
