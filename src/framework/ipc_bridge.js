/* Command bridge of the page: window.__ORNIX_IPC__.invoke(cmd, args) posts the
 * call to the native side over the ipc scheme and settles with its answer. */
(function () {
  'use strict';
  if (window.__ORNIX_IPC__) return;
  // Keep the engine's fetch: page code that replaces window.fetch later must
  // not see or reorder command traffic.
  var send = window.fetch.bind(window);
  // The shell takes a command only from this script: its requests carry this
  // value, which the shell writes in here and page code never sees. A body
  // that page code sends itself could refer to a Blob, which the engine
  // cannot hand over (asking for it ends the application), so the shell
  // refuses such requests without reading them. The header is one a page may
  // send without asking first, so calls need no preflight round trip.
  var CALL = '@ORNIX_CALL@';
  var bare = Object.create.bind(Object, null);

  function settle(response) {
    return response.text().then(function (text) {
      var value = null;
      if (text) {
        try {
          value = JSON.parse(text);
        } catch (e) {
          value = text;
        }
      }
      if (response.ok) return value;
      throw value;
    });
  }

  function invoke(cmd, args) {
    var body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    // A plain-text body keeps the request simple too. The options have no
    // prototype: the engine looks up every option it knows, and page code
    // could otherwise catch those lookups on Object.prototype and read the
    // headers.
    var headers = bare();
    headers['Content-Language'] = CALL;
    var init = bare();
    init.method = 'POST';
    init.body = body;
    init.cache = 'no-store';
    init.headers = headers;
    return send('ipc://localhost/' + encodeURIComponent(String(cmd)), init).then(settle);
  }

  Object.defineProperty(window, '__ORNIX_IPC__', {
    value: Object.freeze({ invoke: invoke }),
  });
})();
