// The start-up benchmark's render signal, the same as the shell's own: the
// first element mounted into #root. The bare engine program hears it through
// a script message handler, a browser through a beacon to the page's server.
(function () {
  'use strict';
  function report() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.rendered) handlers.rendered.postMessage(1);
    else navigator.sendBeacon('/__rendered', '1');
  }
  function ready() {
    const root = document.getElementById('root');
    if (!root) return;
    if (root.firstElementChild) {
      report();
      return;
    }
    const observer = new MutationObserver(function () {
      if (root.firstElementChild) {
        observer.disconnect();
        report();
      }
    });
    observer.observe(root, { childList: true });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready);
  else ready();
})();
