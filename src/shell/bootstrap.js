// ORNIX desktop shell bootstrap. Native info: __ORNIX_NATIVE_INFO__
//
// Injected into the main frame before any page script. It describes the shell
// to the web client, forwards page errors to the native log, sends backend
// service links to the web deployment, keeps external links out of the app
// window, saves backend files to Downloads, prints through the native print
// dialog and reports the first render. The sections run in order: a failure
// part-way leaves the earlier ones installed.
(function () {
  'use strict';

  // ---- Guard and the description of the shell ------------------------------

  if (window.__ORNIX_NATIVE__) return;
  var info = __ORNIX_NATIVE_INFO__;
  Object.defineProperty(window, '__ORNIX_NATIVE__', { value: Object.freeze(info) });

  // ---- Native calls, logging and error forwarding ---------------------------

  var MAX_LOG_TEXT = 4000;

  function invoke(cmd, args) {
    var bridge = window.__ORNIX_IPC__;
    if (!bridge || typeof bridge.invoke !== 'function') {
      return Promise.reject(new Error('native bridge unavailable'));
    }
    return bridge.invoke(cmd, args || {});
  }

  // The cut never splits a surrogate pair: half a character is not text.
  function cut(text) {
    if (text.length <= MAX_LOG_TEXT) return text;
    var last = text.charCodeAt(MAX_LOG_TEXT - 1);
    return text.slice(0, last >= 0xd800 && last <= 0xdbff ? MAX_LOG_TEXT - 1 : MAX_LOG_TEXT);
  }

  // Repeating noise (polling failures, render warnings) must not flood the
  // log: a text goes through three times, then once every hundred times.
  // Only the most recently repeated texts are counted, so a page that logs a
  // new text every time does not make the window hold every one all day: a
  // text comes back counted afresh once MAX_COUNTED others came after its
  // last use. At most MAX_COUNTED cut texts are held (about 2 MB at worst).
  var MAX_COUNTED = 256;
  var counts = new Map(); // text -> times seen, least recently seen first

  function counted(text) {
    var count = (counts.get(text) || 0) + 1;
    counts.delete(text);
    counts.set(text, count);
    if (counts.size > MAX_COUNTED) counts.delete(counts.keys().next().value);
    return count;
  }

  function log(level, message) {
    var text, count;
    try {
      text = cut(String(message));
      count = counted(text);
    } catch (e) {
      return;
    }
    if (count > 3 && count % 100 !== 0) return;
    var line = count > 3 ? text + ' (x' + count + ')' : text;
    try {
      invoke('native_log', { level: level, message: line }).catch(function () {});
    } catch (e) {
      // A broken bridge must never break the page.
    }
  }

  // Total: values whose every text form throws (a revoked Proxy, an object
  // without a prototype and with a BigInt member) still give a text.
  function describe(value) {
    try {
      if (value instanceof Error) return value.name + ': ' + value.message;
      if (typeof value === 'string') return value;
      try {
        return JSON.stringify(value);
      } catch (e) {
        return String(value);
      }
    } catch (e) {
      return '[unprintable ' + typeof value + ']';
    }
  }

  function originOf(u) {
    // Custom schemes may have an opaque origin ("null"); name them by scheme
    // and host instead so log lines stay readable.
    if (u.origin && u.origin !== 'null') return u.origin;
    return u.protocol + (u.host ? '//' + u.host : '');
  }

  // Signed file links carry their token in the path: never log a file-asset
  // path in full, nor any query, fragment or user information.
  function redactPath(path) {
    var at = path.indexOf('/file-assets/');
    return at === -1 ? path : path.slice(0, at) + '/file-assets/\u2026';
  }

  // An address that does not parse, as far as it can be read: without its
  // query and fragment, and without user information before its host. The
  // engine reads an authority after two slashes, and after a web scheme after
  // any number of them, none included ("https:user:pw@host").
  var WEB_SCHEME = /^(https?|wss?|ftp|file):$/i;
  function withoutSecrets(text) {
    var address = text.split(/[?#]/)[0];
    var parts = /^([a-zA-Z][a-zA-Z0-9+.-]*:)?([/\\]*)([^/\\]*)(.*)$/.exec(address);
    if (!parts || (parts[2].length < 2 && !(parts[1] && WEB_SCHEME.test(parts[1])))) return address;
    var host = parts[3].slice(parts[3].lastIndexOf('@') + 1);
    return (parts[1] || '') + parts[2] + host + parts[4];
  }

  function stripUrl(url) {
    try {
      var u = new URL(url, location.href);
      var origin = originOf(u);
      return (origin === originOf(location) ? '' : origin) + redactPath(u.pathname);
    } catch (e) {
      try {
        return redactPath(withoutSecrets(String(url)));
      } catch (ignored) {
        return '[unprintable address]';
      }
    }
  }

  window.addEventListener(
    'error',
    function (event) {
      var target = event.target;
      if (target && target !== window && target.tagName) {
        var source = target.src || target.href || '';
        log('warn', '[resource] ' + String(target.tagName).toLowerCase() + ' ' + stripUrl(source));
        return;
      }
      var text = '[js] ' + (event.message || 'error');
      if (event.filename) text += ' @ ' + stripUrl(event.filename) + ':' + event.lineno;
      log('error', text);
    },
    true
  );

  window.addEventListener('unhandledrejection', function (event) {
    log('error', '[promise] ' + describe(event.reason));
  });

  function forwardConsole(method, level) {
    var original = console[method];
    console[method] = function () {
      var args = Array.prototype.slice.call(arguments);
      try {
        log(level, '[console] ' + args.map(describe).join(' '));
      } catch (e) {
        // The page's own console runs whatever the forwarding makes of it.
      }
      return original.apply(console, args);
    };
  }
  forwardConsole('error', 'error');
  forwardConsole('warn', 'warn');

  // ---- Service URLs ----------------------------------------------------------
  //
  // The backend hands out root-relative "/v1/" links; in the app window they
  // would resolve against the app origin, where nothing serves them.

  var SERVICE_PATH = /^\/v1\//;
  var FILE_ASSET_PATH = /^\/v1\/file-assets\//;
  var webOrigin = new URL(info.webOrigin).origin;

  function isAppOrigin(u) {
    return u.protocol === location.protocol && u.host === location.host;
  }

  function webService(u) {
    if (!SERVICE_PATH.test(u.pathname)) return null;
    if (isAppOrigin(u)) return new URL(u.pathname + u.search + u.hash, webOrigin);
    if (u.origin === webOrigin) return u;
    return null;
  }

  function isWebFileAsset(value) {
    try {
      var u = new URL(String(value), location.href);
      return u.origin === webOrigin && FILE_ASSET_PATH.test(u.pathname);
    } catch (e) {
      return false;
    }
  }

  function serviceHref(value) {
    if (typeof value !== 'string' || value.indexOf('/v1/') === -1) return value;
    var u;
    try {
      u = new URL(value, location.href);
    } catch (e) {
      return value;
    }
    if (isAppOrigin(u) && SERVICE_PATH.test(u.pathname)) return webService(u).href;
    return value;
  }

  var URL_ATTRIBUTES = ['src', 'href', 'poster', 'data'];
  var nativeSetAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {
    if (URL_ATTRIBUTES.indexOf(String(name).toLowerCase()) !== -1) value = serviceHref(String(value));
    return nativeSetAttribute.call(this, name, value);
  };

  [
    ['HTMLImageElement', 'src'],
    ['HTMLIFrameElement', 'src'],
    ['HTMLMediaElement', 'src'],
    ['HTMLSourceElement', 'src'],
    ['HTMLEmbedElement', 'src'],
    ['HTMLAnchorElement', 'href'],
  ].forEach(function (pair) {
    var ctor = window[pair[0]];
    if (!ctor || !ctor.prototype) return;
    var descriptor = Object.getOwnPropertyDescriptor(ctor.prototype, pair[1]);
    if (!descriptor || !descriptor.set) return;
    var set = descriptor.set;
    Object.defineProperty(ctor.prototype, pair[1], {
      configurable: true,
      enumerable: descriptor.enumerable,
      get: descriptor.get,
      set: function (value) {
        set.call(this, serviceHref(String(value)));
      },
    });
  });

  var nativeXhrOpen = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url) {
    var args = Array.prototype.slice.call(arguments);
    if (args.length > 1) args[1] = serviceHref(String(url));
    return nativeXhrOpen.apply(this, args);
  };

  var nativeFetch = window.fetch;
  window.fetch = function (input, init) {
    if (typeof input === 'string') {
      input = serviceHref(input);
    } else if (input instanceof URL) {
      input = new URL(serviceHref(input.href));
    } else if (typeof Request === 'function' && input instanceof Request) {
      var moved = serviceHref(input.url);
      if (moved !== input.url) input = new Request(moved, input);
    }
    var method = (init && init.method) || (input && input.method) || 'GET';
    var url = typeof input === 'string' ? input : (input && input.url) || String(input);
    // File assets never change, and a cached copy left by an image element
    // (without cross-origin headers) would make this request fail.
    if (!(init && init.cache) && isWebFileAsset(url)) {
      init = Object.assign({}, init || {}, { cache: 'no-store' });
    }
    var pending = nativeFetch.call(this, input, init);
    // The bridge's own traffic stays out of the log, which also keeps
    // logging from feeding itself.
    if (String(url).indexOf('ipc://') === 0) return pending;
    pending.then(
      function (response) {
        var line = '[net] ' + method + ' ' + stripUrl(url) + ' -> ' + response.status;
        if (!response.ok && response.status !== 304) log('warn', line);
        else if (info.verboseLogging) log('info', line);
      },
      function (error) {
        if (error && error.name === 'AbortError') return;
        log('warn', '[net] ' + method + ' ' + stripUrl(url) + ' -> failed: ' + describe(error));
      }
    );
    return pending;
  };

  // ---- External links ----------------------------------------------------------

  function openExternal(url) {
    invoke('native_open_external', { url: url }).catch(function (error) {
      log('error', '[shell] open external failed: ' + describe(error));
    });
  }

  function isExternal(u) {
    if (u.protocol === 'mailto:' || u.protocol === 'tel:') return true;
    return (u.protocol === 'http:' || u.protocol === 'https:') && u.origin !== location.origin;
  }

  // A "new tab" inside the app stays in this window; the router picks the
  // new location up from the popstate event.
  function navigateInApp(u) {
    history.pushState(null, '', u.pathname + u.search + u.hash);
    window.dispatchEvent(new PopStateEvent('popstate', { state: null }));
  }

  // ---- Downloads from URLs -------------------------------------------------------

  function fileNameFrom(response, url) {
    var disposition = (response.headers && response.headers.get('Content-Disposition')) || '';
    var match = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(disposition) || /filename\s*=\s*"?([^";]+)"?/i.exec(disposition);
    var name;
    if (match) {
      name = match[1];
    } else {
      var segments = new URL(url, location.href).pathname.split('/');
      name = segments[segments.length - 1];
    }
    try {
      name = decodeURIComponent(name);
    } catch (e) {
      // A malformed escape keeps the raw name.
    }
    return name || 'download';
  }

  // The web view downloads only same-origin links by itself, so backend files
  // are fetched here and handed to it as blob downloads.
  function saveFromUrl(url, name, download) {
    return window
      .fetch(url)
      .then(function (response) {
        if (!response.ok) throw new Error('HTTP ' + response.status);
        var type = response.headers.get('Content-Type') || '';
        if (!download && type.indexOf('text/html') === 0) {
          openExternal(url);
          return null;
        }
        return response.blob().then(function (blob) {
          var objectUrl = URL.createObjectURL(blob);
          var anchor = document.createElement('a');
          anchor.href = objectUrl;
          anchor.download = name ? name : fileNameFrom(response, url);
          document.body.appendChild(anchor);
          anchor.click();
          anchor.remove();
          setTimeout(function () {
            URL.revokeObjectURL(objectUrl);
          }, 60000);
          return null;
        });
      })
      .catch(function (error) {
        log('warn', '[shell] download failed, opening externally: ' + describe(error));
        openExternal(url);
      });
  }

  // ---- New windows and their substitute ------------------------------------------

  function openTarget(u) {
    var service = webService(u);
    if (service && FILE_ASSET_PATH.test(service.pathname)) saveFromUrl(service.href, null, false);
    else if (service) openExternal(service.href);
    else if (isExternal(u)) openExternal(u.href);
    else if (u.protocol === location.protocol) navigateInApp(u);
  }

  function windowStub(initialUrl) {
    var current = initialUrl || 'about:blank';
    var buffer = '';
    var stub;

    function go(url) {
      if (!url || url === 'about:blank') return;
      current = String(url);
      var target;
      try {
        target = new URL(current, location.href);
      } catch (e) {
        log('warn', '[shell] cannot open ' + stripUrl(current));
        return;
      }
      openTarget(target);
    }

    var stubLocation = {
      assign: go,
      replace: go,
      reload: function () {},
      toString: function () {
        return current;
      },
    };
    Object.defineProperty(stubLocation, 'href', {
      enumerable: true,
      get: function () {
        return current;
      },
      set: go,
    });

    stub = {
      closed: false,
      opener: null,
      name: '',
      location: stubLocation,
      close: function () {
        stub.closed = true;
      },
      focus: function () {},
      blur: function () {},
      postMessage: function () {},
      document: {
        title: '',
        open: function () {
          buffer = '';
        },
        write: function (html) {
          buffer += String(html);
        },
        writeln: function (html) {
          buffer += String(html) + '\n';
        },
        close: function () {},
      },
      print: function () {
        printHtml(buffer);
      },
    };
    return stub;
  }

  // ---- Printing --------------------------------------------------------------------

  var PRINT_ID = '__ornix_native_print';
  var canPrint = Array.isArray(info.capabilities) && info.capabilities.indexOf('print') !== -1;
  var PRINT_STYLE =
    '@media screen{#' + PRINT_ID + '{display:none!important}}' +
    '@media print{' +
    'html,body{height:auto!important;min-height:0!important;overflow:visible!important}' +
    'body>*:not(#' + PRINT_ID + '){display:none!important}' +
    '#' + PRINT_ID + '{display:block!important}' +
    '}';

  // A print window's document lives in a shadow root: its html and body rules
  // must apply to the host and the content element, not to the app.
  function rescope(css) {
    return css.replace(/(^|[}\s,])(html|body)(?=[\s{,.:#[])/g, function (all, before, word) {
      return before + (word === 'html' ? ':host' : '.ornix-print-body');
    });
  }

  function clearPrintView() {
    [PRINT_ID, PRINT_ID + '-style'].forEach(function (id) {
      var element = document.getElementById(id);
      if (element) element.remove();
    });
  }

  function nativePrint() {
    invoke('native_print', {}).catch(function (error) {
      log('error', '[shell] print failed: ' + describe(error));
    });
  }

  // The view stays after printing: the native print job renders the page
  // after the command has answered.
  function printHtml(source) {
    if (!canPrint || !source || !document.body) return;
    clearPrintView();
    var parsed = new DOMParser().parseFromString(source, 'text/html');
    var host = document.createElement('div');
    host.id = PRINT_ID;
    var root = host.attachShadow({ mode: 'open' });
    Array.prototype.forEach.call(parsed.querySelectorAll('style'), function (original) {
      var style = document.createElement('style');
      style.textContent = rescope(original.textContent || '');
      root.appendChild(style);
    });
    var content = document.createElement('div');
    content.className = 'ornix-print-body';
    content.innerHTML = parsed.body ? parsed.body.innerHTML : source;
    root.appendChild(content);
    var sheet = document.createElement('style');
    sheet.id = PRINT_ID + '-style';
    sheet.textContent = PRINT_STYLE;
    (document.head || document.documentElement).appendChild(sheet);
    document.body.appendChild(host);
    nativePrint();
  }

  if (canPrint) {
    window.print = function () {
      clearPrintView();
      nativePrint();
    };
  }

  // ---- window.open and link clicks --------------------------------------------------

  window.open = function (url) {
    var href = url === null || url === undefined ? '' : String(url);
    if (!href || href === 'about:blank') return windowStub('');
    var target;
    try {
      target = new URL(href, location.href);
    } catch (e) {
      return null;
    }
    openTarget(target);
    return windowStub(target.href);
  };

  // Bubble phase: links the web client handled itself (router links,
  // handlers that called preventDefault) are left alone.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0) return;
    var origin = event.target;
    var anchor = origin && typeof origin.closest === 'function' ? origin.closest('a[href]') : null;
    if (!anchor) return;
    var raw = anchor.getAttribute('href');
    if (!raw || raw.charAt(0) === '#' || raw.indexOf('javascript:') === 0) return;
    var u;
    try {
      u = new URL(anchor.href, location.href);
    } catch (e) {
      return;
    }
    var service = webService(u);
    if (anchor.hasAttribute('download')) {
      if (service) {
        event.preventDefault();
        saveFromUrl(service.href, anchor.getAttribute('download'), true);
      }
      return;
    }
    if (service || isExternal(u)) {
      event.preventDefault();
      openTarget(u);
    } else if (anchor.getAttribute('target') === '_blank' && isAppOrigin(u)) {
      event.preventDefault();
      navigateInApp(u);
    }
  });

  // ---- The download notice -----------------------------------------------------------

  var strings = {
    de: { saved: 'Gespeichert in Downloads', failed: 'Download fehlgeschlagen', show: 'Anzeigen' },
    en: { saved: 'Saved to Downloads', failed: 'Download failed', show: 'Show' },
  };

  function t(key) {
    var lang = (document.documentElement && document.documentElement.lang) || navigator.language || 'en';
    var table = strings[String(lang).slice(0, 2)] || strings.en;
    return table[key];
  }

  var notice = null;
  var hideTimer = null;

  window.__ORNIX_NATIVE_DOWNLOAD__ = function (event) {
    if (!document.body) return;
    if (!notice) {
      notice = document.createElement('div');
      notice.setAttribute('role', 'status');
      notice.style.cssText =
        'position:fixed;left:50%;bottom:calc(24px + env(safe-area-inset-bottom));transform:translateX(-50%);' +
        'z-index:2147483647;display:flex;align-items:center;gap:12px;max-width:calc(100vw - 32px);' +
        'padding:10px 14px;border-radius:10px;box-shadow:0 6px 24px rgba(0,0,0,0.18);' +
        'background:#1f1f1f;color:#fff;font:500 13px/1.4 system-ui,sans-serif;';
      document.body.appendChild(notice);
    }
    notice.textContent = '';
    var label = document.createElement('span');
    label.textContent = t(event.success ? 'saved' : 'failed') + ': ' + event.fileName;
    label.style.cssText = 'white-space:nowrap;overflow:hidden;text-overflow:ellipsis;';
    notice.appendChild(label);
    if (event.success && event.revealable) {
      var button = document.createElement('button');
      button.type = 'button';
      button.textContent = t('show');
      button.style.cssText =
        'flex-shrink:0;border:0;border-radius:6px;padding:4px 10px;background:#fff;color:#1f1f1f;' +
        'font:inherit;cursor:pointer;';
      button.addEventListener('click', function () {
        invoke('native_reveal_download', { id: event.id }).catch(function () {});
      });
      notice.appendChild(button);
    }
    notice.style.display = 'flex';
    clearTimeout(hideTimer);
    hideTimer = setTimeout(function () {
      notice.style.display = 'none';
    }, 6000);
  };

  // ---- Boot signal -----------------------------------------------------------------------
  //
  // A freshly installed web build is kept only once it has rendered: the sign
  // is something mounted into the element with id "root".

  function watchRoot() {
    var root = document.getElementById('root');
    if (!root) return;
    var reported = false;
    function report() {
      if (reported) return;
      reported = true;
      invoke('native_web_ready', { href: location.pathname }).catch(function () {});
    }
    if (root.firstElementChild) {
      report();
      return;
    }
    var observer = new MutationObserver(function () {
      if (!root.firstElementChild) return;
      observer.disconnect();
      report();
    });
    observer.observe(root, { childList: true });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watchRoot);
  else watchRoot();

  // ---- Boot line -------------------------------------------------------------------------

  // The address without query or fragment, where sign-in tokens travel.
  log(
    'info',
    '[boot] ' + originOf(location) + redactPath(location.pathname) + ' secureContext=' + window.isSecureContext +
      ' shell=' + info.shellVersion
  );
})();
