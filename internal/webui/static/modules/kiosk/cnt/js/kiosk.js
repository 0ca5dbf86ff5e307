/* The kiosk admin application: two pages, settings and contents. */
define(['rukApp', 'theme!qx.ruk.ui/cnt/js/fwk.themes/basic'], function (app) {
  'use strict';

  app.init({
    navigation: [
      { id: 'config', title: 'RUK Kiosk', label: 'Config', ctrl: 'ruk!kiosk/manager', isRoot: true },
      { id: 'contents', title: 'Contenuti', label: 'Contenuti', ctrl: 'ruk!kiosk/contents' }
    ],
    modules: [],
    packages: [],
    config: {
      router: { mode: 'path' }
    }
  });
});
