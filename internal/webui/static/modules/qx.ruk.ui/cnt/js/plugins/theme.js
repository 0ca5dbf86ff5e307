/*
 * Loader plugin for themes: "theme!<folder>" loads <folder>/cnt/theme.js and makes it
 * the application's theme.
 */
define(['rukApp'], function (app) {
  'use strict';

  return {
    load: function (name, req, onload) {
      req([name + '/cnt/theme'], function (theme) {
        app.useTheme(theme);
        onload(theme);
      }, onload.error);
    }
  };
});
