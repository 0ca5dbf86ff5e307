/* Settings page: the device's own settings, the display actions, the update check and rollback. */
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

  // The display watchdog's view of the screen, under the title.
  var DISPLAY_STATES = {
    alive: 'attivo',
    waiting: 'in attesa',
    stale: 'non risponde',
    recovering: 'riavvio in corso',
    off: 'controllo disattivato'
  };

  // The last update's record, beside the update check. A reason comes from the service
  // and is shown as text.
  function updateStateText(update) {
    switch (update.state) {
      case 'trial':
        return 'Aggiornamento a ' + update.version + ' in prova';
      case 'confirmed':
        return 'Aggiornamento a ' + update.version + ' confermato';
      case 'rolled-back':
        return 'Aggiornamento a ' + update.version + ' annullato' + (update.reason ? ': ' + update.reason : '');
      default:
        return update.version ? 'Versione ' + update.version : '';
    }
  }

  // Every 10 seconds, and at once after a rollback. A poll that fails (the service
  // restarting after a rollback, say) leaves the texts as they were until one succeeds.
  var statusTimer = null;

  function showStatus() {
    if (!document.getElementById('kiosk-display-state')) {
      // The page was left: stop asking.
      clearInterval(statusTimer);
      statusTimer = null;
      return;
    }
    $.getJSON('/api/status').done(function (status) {
      var text = DISPLAY_STATES[status && status.display && status.display.state];
      if (text) $('#kiosk-display-state').text('Display: ' + text);
      var update = status && status.update;
      if (update) {
        $('#kiosk-update-state').text(updateStateText(update));
        $('#kiosk-rollback').prop('hidden', update.previousKept !== true);
      }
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

  function rollBack() {
    if (!window.confirm('Ripristinare la versione precedente? Il servizio verrà riavviato.')) return;
    var button = $('#kiosk-rollback').prop('disabled', true);
    setActionStatus('Ripristino in corso...');
    api.post('/api/update/rollback')
      .done(function (result) {
        setActionStatus(result && result.message ? result.message : 'Versione precedente ripristinata');
      })
      .fail(function (xhr) {
        setActionStatus(api.errorText(xhr, 'Errore nel ripristino'));
      })
      .always(function () {
        button.prop('disabled', false);
        // The record has changed (or was not what the page showed): the reply comes
        // before the service restarts, so this read usually still gets through.
        showStatus();
      });
  }

  return app.ui.controller(function (ctrl) {
    ctrl.init = function () {
      loaded = false;
      ctrl.tmpl('kiosk-manager');
      $.getJSON('/api/config').done(fill);
      clearInterval(statusTimer);
      showStatus();
      statusTimer = setInterval(showStatus, 10000);
      api.bind('click.kioskShowInfo', '#kiosk-show-info', showInfo);
      api.bind('click.kioskForceRefresh', '#kiosk-force-refresh', forceRefresh);
      api.bind('click.kioskVictory', '#kiosk-victory', victory);
      api.bind('click.kioskUpdate', '#kiosk-update', update);
      api.bind('click.kioskRollback', '#kiosk-rollback', rollBack);
      api.bind('submit.kiosk', '#kiosk-config-form', save);
      schedule.init();
    };
  });
});
