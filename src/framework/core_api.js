/* The framework's core commands for pages, one promise API per area, over
 * window.__ORNIX_IPC__.invoke: window.__ORNIX_CORE__.app, .event, .image,
 * .menu, .path, .resources, .tray, .webview and .window. Events that the
 * native side sends to this page's listeners arrive through
 * window.__ORNIX_CORE_DELIVER__. */
(function () {
  'use strict';
  if (window.__ORNIX_CORE__ || !window.__ORNIX_IPC__) return;
  var ipc = window.__ORNIX_IPC__;
  var handlers = new Map(); // listener id -> handler

  function invoke(area, command, args) {
    return ipc.invoke('plugin:' + area + '|' + command, args || {});
  }

  // Resolves with a function that stops the listener.
  function listen(area, command, args, handler) {
    if (typeof handler !== 'function') return Promise.reject('the handler must be a function');
    return invoke(area, command, args).then(function (id) {
      handlers.set(id, handler);
      return function unlisten() {
        handlers.delete(id);
        return invoke('event', 'unlisten', { id: id });
      };
    });
  }

  // message: {event, ids: the page's listeners of it, payload}.
  function deliver(message) {
    if (!message || typeof message !== 'object' || !Array.isArray(message.ids)) return;
    message.ids.forEach(function (id) {
      var handler = handlers.get(id);
      if (!handler) return;
      try {
        handler({ event: message.event, id: id, payload: message.payload });
      } catch (error) {
        // Reported as any uncaught error is, without keeping the event from
        // the page's other listeners.
        setTimeout(function () {
          throw error;
        });
      }
    });
  }

  function toBase64(bytes) {
    var view;
    if (Object.prototype.toString.call(bytes) === '[object ArrayBuffer]') view = new Uint8Array(bytes);
    else if (ArrayBuffer.isView(bytes)) view = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    else if (Array.isArray(bytes)) view = Uint8Array.from(bytes);
    else throw new TypeError('image bytes must be an ArrayBuffer, a typed array or an array of bytes');
    var text = '';
    // In slices: one call with millions of arguments overflows the stack.
    for (var i = 0; i < view.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function fromBase64(text) {
    var binary = atob(text);
    var out = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  }

  function query(area, command) {
    return function (label) {
      return invoke(area, command, { label: label });
    };
  }

  var api = {
    app: {
      info: function () {
        return invoke('app', 'info');
      },
      // event: "activated" or "theme-changed".
      listen: function (event, handler) {
        return listen('app', 'listen', { event: event }, handler);
      },
    },
    event: {
      emit: function (event, payload) {
        return invoke('event', 'emit', { event: event, payload: payload });
      },
      emitTo: function (target, event, payload) {
        return invoke('event', 'emit_to', { target: target, event: event, payload: payload });
      },
      listen: function (event, handler) {
        return listen('event', 'listen', { event: event }, handler);
      },
    },
    image: {
      // Resolves with {rid, width, height}.
      fromBytes: function (bytes) {
        var data;
        try {
          data = toBase64(bytes);
        } catch (error) {
          return Promise.reject(error.message);
        }
        return invoke('image', 'from_bytes', { data: data });
      },
      fromPath: function (path) {
        return invoke('image', 'from_path', { path: path });
      },
      size: function (rid) {
        return invoke('image', 'size', { rid: rid });
      },
      // Resolves with {width, height, rgba: Uint8Array}.
      rgba: function (rid) {
        return invoke('image', 'rgba', { rid: rid }).then(function (image) {
          return { width: image.width, height: image.height, rgba: fromBase64(image.rgba) };
        });
      },
    },
    menu: {
      create: function (items) {
        return invoke('menu', 'create', { items: items });
      },
      // options: {parent: an item id, position: an index}.
      insert: function (rid, items, options) {
        var o = options || {};
        return invoke('menu', 'insert', { rid: rid, items: items, parent: o.parent, position: o.position });
      },
      remove: function (rid, id) {
        return invoke('menu', 'remove', { rid: rid, id: id });
      },
      // changes: {text, enabled, checked}.
      change: function (rid, id, changes) {
        var c = changes || {};
        return invoke('menu', 'change', { rid: rid, id: id, text: c.text, enabled: c.enabled, checked: c.checked });
      },
      items: function (rid) {
        return invoke('menu', 'items', { rid: rid });
      },
      popup: function (rid, x, y) {
        return invoke('menu', 'popup', { rid: rid, x: x, y: y });
      },
      // null takes the menu away.
      setAppMenu: function (rid) {
        return invoke('menu', 'set_app_menu', { rid: rid });
      },
      setHelpMenu: function (rid) {
        return invoke('menu', 'set_help_menu', { rid: rid });
      },
      setWindowMenu: function (rid) {
        return invoke('menu', 'set_window_menu', { rid: rid });
      },
      // The handler gets {menu, id, checked} of the chosen item.
      onActivated: function (handler) {
        return listen('event', 'listen', { event: 'menu://activated' }, function (e) {
          handler(e.payload);
        });
      },
    },
    path: {
      // name: "home", "data", "config", "cache", "state", "runtime", "temp",
      // "app_data", "app_config", "app_cache", "app_log", "desktop",
      // "document", "download", "music", "picture", "public", "template", "video".
      baseDir: function (name) {
        return invoke('path', 'base_dir', { directory: name });
      },
      join: function () {
        return invoke('path', 'join', { paths: Array.prototype.slice.call(arguments) });
      },
      normalize: function (path) {
        return invoke('path', 'normalize', { path: path });
      },
      // Resolves with {dir, name, stem, extension}.
      split: function (path) {
        return invoke('path', 'split', { path: path });
      },
      isAbsolute: function (path) {
        return invoke('path', 'is_absolute', { path: path });
      },
    },
    resources: {
      close: function (rid) {
        return invoke('resources', 'close', { rid: rid });
      },
    },
    tray: {
      // options: {id, icon (an image rid), menu (a menu rid), title, tooltip, visible}.
      create: function (options) {
        var o = options || {};
        return invoke('tray', 'create', {
          id: o.id,
          icon: o.icon,
          menu: o.menu,
          title: o.title,
          tooltip: o.tooltip,
          visible: o.visible,
        });
      },
      find: function (id) {
        return invoke('tray', 'find', { id: id });
      },
      remove: function (rid) {
        return invoke('tray', 'remove', { rid: rid });
      },
      setIcon: function (rid, icon) {
        return invoke('tray', 'set_icon', { rid: rid, icon: icon });
      },
      setMenu: function (rid, menu) {
        return invoke('tray', 'set_menu', { rid: rid, menu: menu });
      },
      setTitle: function (rid, title) {
        return invoke('tray', 'set_title', { rid: rid, title: title });
      },
      setTooltip: function (rid, tooltip) {
        return invoke('tray', 'set_tooltip', { rid: rid, tooltip: tooltip });
      },
      setVisible: function (rid, visible) {
        return invoke('tray', 'set_visible', { rid: rid, visible: visible });
      },
      // The handler gets {tray, id, action, x, y} (or delta and orientation
      // for "scroll").
      onActivated: function (handler) {
        return listen('event', 'listen', { event: 'tray://activated' }, function (e) {
          handler(e.payload);
        });
      },
    },
    webview: {
      list: function () {
        return invoke('webview', 'list');
      },
      position: query('webview', 'position'),
      size: query('webview', 'size'),
      toggleDevtools: query('webview', 'toggle_devtools'),
    },
    window: {
      list: function () {
        return invoke('window', 'list');
      },
      title: query('window', 'title'),
      theme: query('window', 'theme'),
      scaleFactor: query('window', 'scale_factor'),
      position: query('window', 'position'),
      size: query('window', 'size'),
      state: query('window', 'state'),
      monitors: query('window', 'monitors'),
      cursorPosition: query('window', 'cursor_position'),
      toggleMaximize: query('window', 'toggle_maximize'),
    },
  };

  Object.keys(api).forEach(function (area) {
    Object.freeze(api[area]);
  });
  Object.defineProperty(window, '__ORNIX_CORE__', { value: Object.freeze(api) });
  Object.defineProperty(window, '__ORNIX_CORE_DELIVER__', { value: deliver });
})();
