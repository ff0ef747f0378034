/* Command bridge of the page: window.__ORNIX_IPC__.invoke(cmd, args) posts the
 * call to the native side over the ipc scheme and settles with its answer. */
(function () {
  'use strict';
  if (window.__ORNIX_IPC__) return;
  // Keep the engine's fetch: page code that replaces window.fetch later must
  // not see or reorder command traffic.
  var send = window.fetch.bind(window);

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
    // A plain-text body keeps the request simple: no preflight round trip.
    return send('ipc://localhost/' + encodeURIComponent(String(cmd)), {
      method: 'POST',
      body: body,
      cache: 'no-store',
    }).then(settle);
  }

  // The engine cannot hand the native side a request body that refers to a
  // Blob (a Blob, a File, FormData holding one): asking for it ends the whole
  // application. Page code that sends a Blob to a command anyway has it read
  // here and sent as bytes. FormData, which the engine cannot read back, and
  // XMLHttpRequest and beacons, which cannot wait for a read, are refused.
  var NOT_TEXT = 'a command takes its arguments as JSON text, not a Blob or FormData';
  function isCommandUrl(url) {
    try {
      return new URL(String(url), location.href).protocol === 'ipc:';
    } catch (e) {
      return false;
    }
  }
  function handedOverAsBytes(body) {
    return (
      body === undefined ||
      body === null ||
      typeof body === 'string' ||
      body instanceof ArrayBuffer ||
      ArrayBuffer.isView(body) ||
      body instanceof URLSearchParams
    );
  }
  window.fetch = function fetch(input, init) {
    var isRequest = input instanceof Request;
    if (!isCommandUrl(isRequest ? input.url : input)) return send.apply(null, arguments);
    var body = init ? init.body : undefined;
    if (!isRequest && handedOverAsBytes(body)) return send.apply(null, arguments);
    if (body instanceof FormData) return Promise.reject(new TypeError(NOT_TEXT));
    var request;
    try {
      request = new Request(input, init);
    } catch (e) {
      return Promise.reject(e);
    }
    return request.arrayBuffer().then(function (bytes) {
      var bodiless = request.method === 'GET' || request.method === 'HEAD';
      return send(request.url, {
        method: request.method,
        headers: request.headers,
        body: bodiless ? undefined : bytes,
        cache: request.cache,
        signal: request.signal,
      });
    });
  };
  var toCommands = new WeakSet();
  var xhrOpen = XMLHttpRequest.prototype.open;
  var xhrSend = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.open = function open(method, url) {
    if (isCommandUrl(url)) toCommands.add(this);
    else toCommands.delete(this);
    return xhrOpen.apply(this, arguments);
  };
  XMLHttpRequest.prototype.send = function (body) {
    if (toCommands.has(this) && !handedOverAsBytes(body) && !(body instanceof Document)) {
      throw new TypeError(NOT_TEXT);
    }
    return xhrSend.apply(this, arguments);
  };
  if (typeof navigator.sendBeacon === 'function') {
    var beacon = navigator.sendBeacon;
    navigator.sendBeacon = function sendBeacon(url, data) {
      if (isCommandUrl(url) && !handedOverAsBytes(data)) return false;
      return beacon.apply(navigator, arguments);
    };
  }

  Object.defineProperty(window, '__ORNIX_IPC__', {
    value: Object.freeze({ invoke: invoke }),
  });
})();
