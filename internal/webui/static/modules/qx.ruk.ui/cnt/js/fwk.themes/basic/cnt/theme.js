/*
 * The basic theme: a fixed light grey column on the left with the menu, a connection
 * indicator at the top right and the page area on the right.
 */
define(['jquery'], function ($) {
  'use strict';

  var css = [
    '.ruk-menu { position: fixed; top: 0; bottom: 0; left: 0; width: 200px; padding: 20px 0;',
    '  overflow-y: auto; background-color: #f5f5f5; border-right: 1px solid #e3e3e3; }',
    '.ruk-menu ul { list-style: none; margin: 0; padding: 0; }',
    '.ruk-menu a { display: block; padding: 10px 20px; color: #333; text-decoration: none; }',
    '.ruk-menu a:hover, .ruk-menu a:focus { background-color: #e8e8e8; }',
    '.ruk-menu li.active > a { background-color: #1ca9e1; color: #fff; }',
    '.ruk-status { position: fixed; top: 8px; right: 12px; z-index: 10; font-size: 12px; color: #555; }',
    '.ruk-status::before { content: ""; display: inline-block; width: 8px; height: 8px; margin-right: 6px;',
    '  border-radius: 50%; background-color: #5cb85c; }',
    '.ruk-status.is-offline::before { background-color: #d9534f; }',
    '.ruk-page { margin-left: 200px; min-height: 100%; }',
    '.ruk-not-found, .ruk-page-error { padding: 20px; }',
    '@media (max-width: 600px) {',
    '  .ruk-menu { position: static; width: auto; padding: 0; }',
    '  .ruk-page { margin-left: 0; }',
    '}'
  ].join('\n');

  return {
    // Replaces the content of container with the layout; entries are the navigation
    // entries to list in the menu. Returns the parts the application fills.
    render: function (container, entries) {
      $('<style>').attr('data-ruk-theme', 'basic').text(css).appendTo(document.head);
      var $menu = $('<ul>').append(entries.map(function (entry) {
        return $('<li>').attr('data-entry', entry.id)
          .append($('<a>').attr('href', '#/' + entry.id).text(entry.label));
      }));
      var $status = $('<div class="ruk-status" role="status">');
      var $page = $('<main class="ruk-page">');
      $(container).empty().append(
        $('<div class="ruk-layout">').append($('<nav class="ruk-menu">').append($menu), $status, $page));
      return { menu: $menu, status: $status, page: $page };
    }
  };
});
