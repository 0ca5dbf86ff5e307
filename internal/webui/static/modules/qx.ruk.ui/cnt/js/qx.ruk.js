/*
 * Start script of the qx.ruk.ui admin framework, run by the module loader.
 *
 * Reads the application's settings from the element that carries data-ruk-app (the
 * body), configures the module loader and loads the application's definition module.
 *
 *   data-ruk-app      application id; loaded as "ruk!<id>"
 *   data-ruk-base     base path: modules under <base>modules/
 *   data-ruk-env      "PROD" or "DEMO"; any other value turns debug mode on
 *   data-ruk-version  appended as v=<version> to every module address
 *
 * The global __ruk_config_<app id>, when the page sets one, holds per-app settings.
 */
(function () {
  'use strict';

  var texts = {
    it: {
      title: 'Ops!',
      message: "Non è stato possibile caricare l'applicazione. Ricarica la pagina o torna alla home page.",
      home: 'Vai alla home page'
    }
  };

  // Replaces the whole body, so the start overlay goes too. Plain DOM: the failure may
  // be that the libraries themselves did not load.
  function showLoadError(err) {
    if (window.console) {
      window.console.error('qx.ruk.ui: the application could not be loaded', err);
    }
    var t = texts.it;
    var notice = document.createElement('div');
    notice.className = 'ruk-load-error';
    notice.setAttribute('role', 'alert');
    notice.style.cssText = 'max-width:640px;margin:60px auto;padding:0 20px;font-family:Arial,sans-serif;';
    var heading = document.createElement('h1');
    heading.textContent = t.title;
    var message = document.createElement('p');
    message.textContent = t.message;
    var link = document.createElement('a');
    link.href = '/';
    link.textContent = t.home;
    notice.appendChild(heading);
    notice.appendChild(message);
    notice.appendChild(link);
    document.body.textContent = '';
    document.body.appendChild(notice);
  }

  var root = document.querySelector('[data-ruk-app]');
  if (!root) {
    showLoadError(new Error('no element carries data-ruk-app'));
    return;
  }
  var appId = root.getAttribute('data-ruk-app');
  var base = root.getAttribute('data-ruk-base') || '/';
  if (base.charAt(base.length - 1) !== '/') {
    base += '/';
  }
  var envName = root.getAttribute('data-ruk-env') || '';
  var version = root.getAttribute('data-ruk-version') || '';

  var html = document.documentElement;
  html.className = html.className.replace(/(^|\s)no-js(\s|$)/, '$1js$2');

  var fwk = 'qx.ruk.ui/cnt/';
  require.config({
    baseUrl: base + 'modules/',
    urlArgs: version ? 'v=' + encodeURIComponent(version) : '',
    paths: {
      jquery: fwk + 'libs/jquery.min',
      jsrender: fwk + 'libs/jsrender.min',
      bootstrap: fwk + 'libs/bootstrap/js/bootstrap.min',
      rukApp: fwk + 'js/rukApp',
      ruk: fwk + 'js/plugins/ruk',
      tmpl: fwk + 'js/plugins/tmpl',
      theme: fwk + 'js/plugins/theme'
    },
    shim: {
      bootstrap: { deps: ['jquery'] }
    }
  });

  define('rukEnv', {
    debug: envName !== 'PROD' && envName !== 'DEMO',
    appConfig: window['__ruk_config_' + appId] || {}
  });

  require(['ruk!' + appId], function () {}, showLoadError);
})();
