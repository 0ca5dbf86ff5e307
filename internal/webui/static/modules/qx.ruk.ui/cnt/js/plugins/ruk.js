/*
 * Loader plugin for module references: "ruk!<folder>/<path>" is the module
 * <folder>/cnt/js/<path> under the modules base, and "ruk!<folder>" alone is
 * <folder>/cnt/js/<folder>. So "ruk!kiosk/manager" loads /modules/kiosk/cnt/js/manager.js.
 */
define(function () {
  'use strict';

  function moduleId(name) {
    var slash = name.indexOf('/');
    if (slash < 0) {
      return name + '/cnt/js/' + name;
    }
    return name.slice(0, slash) + '/cnt/js/' + name.slice(slash + 1);
  }

  return {
    load: function (name, req, onload) {
      req([moduleId(name)], onload, onload.error);
    }
  };
});
