/* Settings page, "Programmazione schermo": the screen's opening hours as rows, the
   off dates, and the manual override with the screen's current state. */
define(['jquery', 'ruk!kiosk/api'], function ($, api) {
  'use strict';

  var DAYS = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'];
  var DAY_LABELS = ['Lun', 'Mar', 'Mer', 'Gio', 'Ven', 'Sab', 'Dom'];

  function setStatus(text) {
    $('#kiosk-schedule-status').text(text);
  }

  function windowRow(win) {
    var row = $('<tr class="kiosk-window">');
    var days = $('<td class="kiosk-window-days">');
    DAYS.forEach(function (day, i) {
      days.append($('<label class="kiosk-day">').append(
        $('<input type="checkbox">').attr('data-day', day).prop('checked', win.days.indexOf(day) >= 0),
        ' ', DAY_LABELS[i]));
    });
    return row.append(
      days,
      $('<td>').append($('<label>').text('Dalle').append(' ',
        $('<input type="text" class="kiosk-window-from" placeholder="HH:MM" size="5">').val(win.from))),
      $('<td>').append($('<label>').text('Alle').append(' ',
        $('<input type="text" class="kiosk-window-to" placeholder="HH:MM" size="5">').val(win.to))),
      $('<td>').append($('<button type="button" class="btn btn-danger kiosk-remove-window">').text('Rimuovi')));
  }

  function dateRow(date) {
    return $('<li class="kiosk-off-date">').append(
      $('<input type="date" class="kiosk-off-date-value">').val(date), ' ',
      $('<button type="button" class="btn btn-danger kiosk-remove-date">').text('Rimuovi'));
  }

  function fill(schedule) {
    $('#kiosk-windows').empty().append((schedule.on || []).map(windowRow));
    $('#kiosk-off-dates').empty().append((schedule.offDates || []).map(dateRow));
  }

  function read() {
    return {
      on: $('#kiosk-windows .kiosk-window').toArray().map(function (row) {
        var $row = $(row);
        return {
          days: $row.find('input[data-day]:checked').toArray().map(function (box) { return $(box).attr('data-day'); }),
          from: $row.find('.kiosk-window-from').val().trim(),
          to: $row.find('.kiosk-window-to').val().trim()
        };
      }),
      offDates: $('#kiosk-off-dates .kiosk-off-date-value').toArray()
        .map(function (field) { return $(field).val(); })
        .filter(function (value) { return value !== ''; })
    };
  }

  function showScreen(state) {
    var text = state.state === 'off' ? 'Schermo spento' : 'Schermo acceso';
    if (state.nextChange) text += ' fino a ' + new Date(state.nextChange).toLocaleString('it-IT');
    $('#kiosk-screen-state').text(text);
  }

  function loadScreen() {
    $.getJSON('/api/display/screen').done(showScreen);
  }

  function save() {
    api.sendJSON('PUT', '/api/schedule', read())
      .done(function (saved) {
        fill(saved);
        setStatus('Programmazione salvata');
        loadScreen();
      })
      .fail(function (xhr) {
        setStatus(api.errorText(xhr, 'Errore nel salvataggio'));
      });
  }

  function override(state) {
    api.sendJSON('POST', '/api/display/screen', { state: state })
      .done(showScreen)
      .fail(function (xhr) {
        setStatus(api.errorText(xhr, 'Errore'));
      });
  }

  return {
    init: function () {
      $.getJSON('/api/schedule').done(fill);
      loadScreen();
      api.bind('click.kioskAddWindow', '#kiosk-add-window', function () {
        $('#kiosk-windows').append(windowRow({ days: DAYS.slice(0, 5), from: '08:00', to: '20:00' }));
      });
      api.bind('click.kioskRemoveWindow', '.kiosk-remove-window', function () {
        $(this).closest('tr').remove();
      });
      api.bind('click.kioskAddDate', '#kiosk-add-date', function () {
        $('#kiosk-off-dates').append(dateRow(''));
      });
      api.bind('click.kioskRemoveDate', '.kiosk-remove-date', function () {
        $(this).closest('li').remove();
      });
      api.bind('click.kioskSaveSchedule', '#kiosk-save-schedule', save);
      api.bind('click.kioskScreenOn', '#kiosk-screen-on', function () { override('on'); });
      api.bind('click.kioskScreenOff', '#kiosk-screen-off', function () { override('off'); });
      api.bind('click.kioskScreenAuto', '#kiosk-screen-auto', function () { override('auto'); });
    }
  };
});
