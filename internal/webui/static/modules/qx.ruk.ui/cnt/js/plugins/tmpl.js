/*
 * Loader plugin for template files: "tmpl!./templates.html" fetches the file beside the
 * requiring module once, registers each <script type="text/x-jsrender" id="..."> block
 * as a template under its id, and adds each <style> block of the file to the page.
 */
define(['jsrender'], function (jsrender) {
  'use strict';

  function install(text) {
    var doc = new DOMParser().parseFromString(text, 'text/html');
    var names = [];
    Array.prototype.forEach.call(doc.querySelectorAll('script[type="text/x-jsrender"][id]'), function (script) {
      jsrender.templates(script.id, script.textContent);
      names.push(script.id);
    });
    Array.prototype.forEach.call(doc.querySelectorAll('style'), function (style) {
      document.head.appendChild(document.importNode(style, true));
    });
    return names;
  }

  return {
    load: function (name, req, onload) {
      var url = req.toUrl(name);
      var xhr = new XMLHttpRequest();
      xhr.open('GET', url);
      xhr.onload = function () {
        if (xhr.status !== 200) {
          onload.error(new Error('template file ' + url + ': HTTP ' + xhr.status));
          return;
        }
        onload(install(xhr.responseText));
      };
      xhr.onerror = function () {
        onload.error(new Error('template file ' + url + ': request failed'));
      };
      xhr.send();
    }
  };
});
