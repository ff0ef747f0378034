/* ORNIX desktop bootstrap. Native info: __ORNIX_NATIVE_INFO__ */
(function () {
  'use strict';
  if (window.__ORNIX_NATIVE__) return;
  var info = __ORNIX_NATIVE_INFO__;
  Object.defineProperty(window, '__ORNIX_NATIVE__', { value: Object.freeze(info) });
})();
