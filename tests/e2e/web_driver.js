/* Drives the real web client from inside the page, as a user would: waits
 * for elements, clicks and types, and reports what it sees through the
 * native log ("[test] key=<json>"). Injected after the shell's own scripts;
 * the test appends its scenario, which runs once the document is ready. */
(function () {
  'use strict';
  const report = (key, value) =>
    window.__ORNIX_IPC__.invoke('native_log', {
      level: 'info',
      message: '[test] ' + key + '=' + JSON.stringify(value === undefined ? null : value),
    });

  function waitFor(selector, timeout = 15000) {
    return new Promise((resolve, reject) => {
      const start = Date.now();
      (function poll() {
        const el = document.querySelector(selector);
        if (el && !el.disabled) return resolve(el);
        if (Date.now() - start > timeout) return reject(new Error('no ' + selector));
        setTimeout(poll, 100);
      })();
    });
  }

  function waitPath(path, timeout = 15000) {
    return new Promise((resolve, reject) => {
      const start = Date.now();
      (function poll() {
        if (location.pathname === path) return resolve();
        if (Date.now() - start > timeout) return reject(new Error('never at ' + path));
        setTimeout(poll, 100);
      })();
    });
  }

  function waitUntil(predicate, timeout = 15000) {
    return new Promise((resolve, reject) => {
      const start = Date.now();
      (function poll() {
        if (predicate()) return resolve();
        if (Date.now() - start > timeout) return reject(new Error('timed out'));
        setTimeout(poll, 50);
      })();
    });
  }

  async function click(selector) {
    (await waitFor(selector)).click();
  }

  async function type(selector, text) {
    const el = await waitFor(selector);
    el.focus();
    el.value = text;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }

  // Report every route the client arrives at, including in-page navigations.
  let lastPath = null;
  setInterval(() => {
    const path = location.pathname + location.search;
    if (path !== lastPath) {
      lastPath = path;
      report('path', location.pathname);
    }
  }, 100);

  window.__drive = { report, waitFor, waitPath, waitUntil, click, type };
  window.__scenario = window.__scenario || [];
  const run = () => {
    for (const step of window.__scenario) {
      Promise.resolve()
        .then(() => step(window.__drive))
        .catch((e) => report('scenario-error', String(e && e.message ? e.message : e)));
    }
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run);
  else setTimeout(run, 0);
})();
