/* Helpers for test pages: results reach the test through the native log. */
'use strict';

window.report = function report(key, value) {
  return window.__ORNIX_IPC__.invoke('native_log', {
    level: 'info',
    message: '[test] ' + key + '=' + JSON.stringify(value === undefined ? null : value),
  });
};

window.call = async function call(cmd, args) {
  try {
    return { ok: await window.__ORNIX_IPC__.invoke(cmd, args) };
  } catch (error) {
    return { err: error };
  }
};

window.sleep = function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
};
