// Stand-in web client: shows which shell hosts it, so a build can be checked by eye.
(function () {
  'use strict';
  var root = document.getElementById('root');
  var info = window.__ORNIX_NATIVE__ || null;
  var card = document.createElement('div');
  card.className = 'card';
  var title = document.createElement('h1');
  title.textContent = 'ORNIX Chat';
  var detail = document.createElement('p');
  detail.className = 'muted';
  detail.textContent = info
    ? 'Desktop shell ' + info.shellVersion + ' on ' + info.platform + ', web build ' + (info.webBuild || 'unknown')
    : 'Running in a browser';
  card.appendChild(title);
  card.appendChild(detail);
  root.appendChild(card);
})();
