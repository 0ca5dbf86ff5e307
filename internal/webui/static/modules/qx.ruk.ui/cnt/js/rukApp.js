/*
 * The application object of an admin page: settings, layout, menu, path routing and
 * the page lifecycle.
 *
 * Page addresses are <base>/-/<entry id>, where <base> is the page address up to the
 * separator. Menu links are "#/<entry id>"; they, and the browser's back and forward
 * buttons, change pages through the history without reloading the start page.
 */
define(['jquery', 'jsrender', 'rukEnv', 'require'], function ($, jsrender, env, require) {
  'use strict';

  var SEPARATOR = '/-/';

  var texts = {
    it: {
      notFoundTitle: 'Pagina non trovata',
      notFoundMessage: "L'indirizzo richiesto non corrisponde a nessuna pagina.",
      notFoundLink: 'Vai alla pagina iniziale',
      pageLoadError: 'Non è stato possibile caricare la pagina. Ricarica la pagina.',
      online: 'Connesso',
      offline: 'Connessione assente'
    }
  };

  var app = {
    debug: env.debug,
    texts: texts[(document.documentElement.lang || 'it').slice(0, 2)] || texts.it,
    settings: {},
    ui: {}
  };

  var log = env.debug && window.console ? function () {
    window.console.debug.apply(window.console, ['qx.ruk.ui:'].concat([].slice.call(arguments)));
  } : function () {};

  var theme = null;
  var layout = null;
  var byId = {};
  var rootId = null;
  var basePath = '';
  var currentId = null;
  var navigation = 0;  // counts page changes, so a late module load cannot show a stale page

  app.useTheme = function (t) {
    theme = t;
  };

  // ---- page controllers ----

  function Controller($el) {
    this.$el = $el;
  }

  // Renders the template registered under name into the page's own container.
  Controller.prototype.tmpl = function (name, data) {
    var template = jsrender.templates[name];
    if (!template) {
      throw new Error('qx.ruk.ui: no template named ' + name);
    }
    this.$el.html(template.render(data || {}));
    return this.$el;
  };

  // Given a builder that sets ctrl.init, returns the page constructor the router uses
  // on each entry into the page.
  app.ui.controller = function (builder) {
    return function ($el) {
      var ctrl = new Controller($el);
      builder(ctrl);
      return ctrl;
    };
  };

  // ---- routing ----

  // A malformed escape names no entry rather than stopping the application.
  function decode(text) {
    try {
      return decodeURIComponent(text);
    } catch (e) {
      return text;
    }
  }

  function entryFromLocation() {
    var hash = window.location.hash;
    if (hash.indexOf('#/') === 0) {
      return decode(hash.slice(2));
    }
    var path = window.location.pathname;
    var at = path.indexOf(SEPARATOR);
    if (at < 0) {
      return null;
    }
    return decode(path.slice(at + SEPARATOR.length)).replace(/\/+$/, '');
  }

  function basePathOf(path) {
    var at = path.indexOf(SEPARATOR);
    return (at < 0 ? path : path.slice(0, at)).replace(/\/+$/, '');
  }

  function entryAddress(id) {
    return basePath + SEPARATOR + encodeURIComponent(id) + window.location.search;
  }

  function markMenu(id) {
    layout.menu.find('[data-entry]').each(function () {
      $(this).toggleClass('active', $(this).attr('data-entry') === id);
    });
  }

  function showNotFound() {
    var t = app.texts;
    document.title = t.notFoundTitle;
    layout.page.empty().append($('<div class="ruk-not-found">').append(
      $('<h1>').text(t.notFoundTitle),
      $('<p>').text(t.notFoundMessage),
      $('<a>').attr('href', '#/' + rootId).text(t.notFoundLink)));
  }

  function show(id) {
    var ticket = ++navigation;
    currentId = id;
    markMenu(id);
    var entry = byId[id];
    if (!entry) {
      log('no entry', id);
      layout.page.removeClass('module-loading');
      showNotFound();
      return;
    }
    document.title = entry.title;
    layout.page.addClass('module-loading');
    require([entry.ctrl], function (Page) {
      if (ticket !== navigation) {
        return;
      }
      layout.page.removeClass('module-loading').empty();
      var $el = $('<div class="ruk-page-content">').attr('data-entry', id).appendTo(layout.page);
      var ctrl = Page($el);
      log('enter', id);
      if (typeof ctrl.init === 'function') {
        ctrl.init();
      }
    }, function (err) {
      if (ticket !== navigation) {
        return;
      }
      if (window.console) {
        window.console.error('qx.ruk.ui: page ' + id + ' could not be loaded', err);
      }
      layout.page.removeClass('module-loading').empty()
        .append($('<p class="ruk-page-error" role="alert">').text(app.texts.pageLoadError));
    });
  }

  function navigate(id) {
    if (id === currentId) {
      return;
    }
    window.history.pushState(null, '', entryAddress(id));
    show(id);
  }

  function startRouter() {
    basePath = basePathOf(window.location.pathname);
    var id = entryFromLocation();
    if (id === null || id === '') {
      id = rootId;
    }
    // The address always names the page shown, in path form.
    window.history.replaceState(null, '', entryAddress(id));
    show(id);

    $(document).on('click.rukNavigation', 'a[href^="#/"]', function (event) {
      event.preventDefault();
      navigate(decode($(this).attr('href').slice(2)));
    });
    $(window).on('popstate.rukNavigation', function () {
      show(entryFromLocation() || rootId);
    });
    // An address typed or opened with a "#/<id>" link ends up in path form too.
    $(window).on('hashchange.rukNavigation', function () {
      var target = entryFromLocation();
      if (target !== null && window.location.hash.indexOf('#/') === 0) {
        window.history.replaceState(null, '', entryAddress(target));
        if (target !== currentId) {
          show(target);
        }
      }
    });
  }

  // ---- connection indicator ----

  function setOnline(online) {
    layout.status.toggleClass('is-offline', !online).text(online ? app.texts.online : app.texts.offline);
  }

  // The browser's own online and offline events move the indicator; nothing is polled.
  function startOnlineStatus() {
    setOnline(navigator.onLine !== false);
    $(window).on('online.rukStatus', function () { setOnline(true); })
      .on('offline.rukStatus', function () { setOnline(false); });
  }

  // ---- start ----

  function loadBootstrap() {
    $('<link rel="stylesheet">')
      .attr('href', require.toUrl('qx.ruk.ui/cnt/libs/bootstrap/css/bootstrap.min.css'))
      .appendTo(document.head);
    require(['bootstrap'], function () {}, function (err) {
      // The pages use only Bootstrap's styles; they work on without its scripts.
      if (window.console) {
        window.console.error('qx.ruk.ui: Bootstrap scripts could not be loaded', err);
      }
    });
  }

  // Called once by the application's definition module with its navigation entries,
  // modules to preload, module packages and settings.
  app.init = function (definition) {
    if (layout) {
      throw new Error('qx.ruk.ui: app.init was already called');
    }
    if (!theme) {
      throw new Error('qx.ruk.ui: no theme loaded');
    }
    var def = definition || {};
    app.settings = $.extend({}, def.config, env.appConfig);
    if (app.settings.router && app.settings.router.mode && app.settings.router.mode !== 'path') {
      throw new Error('qx.ruk.ui: unsupported router mode ' + app.settings.router.mode);
    }
    if (def.packages && def.packages.length) {
      window.requirejs.config({ packages: def.packages });
    }

    var entries = def.navigation || [];
    byId = {};
    entries.forEach(function (entry) {
      byId[entry.id] = entry;
      if (entry.isRoot && rootId === null) {
        rootId = entry.id;
      }
    });
    if (rootId === null && entries.length) {
      rootId = entries[0].id;
    }

    loadBootstrap();
    layout = theme.render(document.body, entries.filter(function (entry) { return entry.label; }));
    startOnlineStatus();
    startRouter();

    var preload = (def.modules || []).slice();
    if (app.debug) {
      preload = preload.concat(entries.map(function (entry) { return entry.ctrl; }));
    }
    if (preload.length) {
      require(preload);
    }
  };

  return app;
});
