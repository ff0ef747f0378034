// Unit tests of the bootstrap script's helpers, run in a DOM without an
// engine: the page bridge, fetch and the object URLs are recorded, and every
// case goes through the hooks a page would use.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM, VirtualConsole } = require('jsdom');

const SOURCE = fs.readFileSync(path.join(__dirname, 'bootstrap.js'), 'utf8');
const WEB = 'https://web.example';

function nativeInfo(overrides) {
  return Object.assign(
    {
      platform: 'linux',
      shellVersion: '1.0.0',
      bridgeVersion: 1,
      flavor: 'test',
      webOrigin: WEB,
      updateOrigin: WEB,
      webBuild: null,
      appId: 'com.ornix.chat',
      capabilities: ['openExternal', 'downloads', 'nativeLog', 'webBundleUpdates', 'deepLinks', 'systemAudio', 'print'],
      verboseLogging: false,
    },
    overrides
  );
}

// Closing a window clears its timers (the object URLs live for a minute).
const openWindows = [];
test.afterEach(() => {
  while (openWindows.length) openWindows.pop().close();
});

// A page at the app origin with the bootstrap script run in it. `respond`
// answers the page's fetches: (url, init) => {status, headers, body} or throws.
function page({ info = nativeInfo(), respond = () => ({ status: 200 }), html, before, url = 'ornix://localhost/chat' } = {}) {
  const dom = new JSDOM(html || '<!doctype html><html lang="en"><head></head><body></body></html>', {
    url,
    runScripts: 'outside-only',
    virtualConsole: new VirtualConsole(),
  });
  const window = dom.window;
  openWindows.push(window);
  const calls = [];
  const fetches = [];
  const saved = [];
  window.__ORNIX_IPC__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      return Promise.resolve(null);
    },
  };
  window.fetch = function (input, init) {
    fetches.push({ input, init });
    return new Promise((resolve, reject) => {
      let answer;
      try {
        answer = respond(String(typeof input === 'string' ? input : input.url || input), init, window);
      } catch (error) {
        reject(error);
        return;
      }
      const headers = new Map(Object.entries(answer.headers || {}).map(([k, v]) => [k.toLowerCase(), v]));
      resolve({
        ok: answer.status >= 200 && answer.status < 300,
        status: answer.status,
        headers: { get: (name) => (headers.has(name.toLowerCase()) ? headers.get(name.toLowerCase()) : null) },
        blob: () => Promise.resolve(new window.Blob([answer.body || ''])),
      });
    });
  };
  window.URL.createObjectURL = () => 'blob:ornix://localhost/1';
  window.URL.revokeObjectURL = () => {};
  // The shell's saves end in a click on a blob link; record its name instead.
  window.HTMLAnchorElement.prototype.click = function () {
    saved.push({ href: this.href, download: this.download });
  };
  if (before) before(window);
  window.eval(SOURCE.split('__ORNIX_NATIVE_INFO__').join(JSON.stringify(info)));
  const logs = () => calls.filter((c) => c.cmd === 'native_log').map((c) => c.args.message);
  return { window, calls, fetches, saved, logs };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

test('a repeated text is logged 3 times, then every hundredth time, cut to 4000 characters', () => {
  const p = page();
  for (let i = 0; i < 250; i += 1) p.window.console.warn('same');
  const same = p.logs().filter((m) => m.startsWith('[console] same'));
  assert.deepEqual(same, [
    '[console] same',
    '[console] same',
    '[console] same',
    '[console] same (x100)',
    '[console] same (x200)',
  ]);

  const long = 'a'.repeat(5000);
  p.window.console.error(long);
  p.window.console.error(long.slice(0, 3990) + 'b'.repeat(100)); // differs past the cut: counts as the same text
  const cut = p.logs().filter((m) => m.startsWith('[console] aaa'));
  assert.equal(cut.length, 2);
  assert.equal(cut[0].length, 4000);
  assert.equal(cut[1], cut[0]);
});

test('only recent texts are counted: a long day of distinct lines holds no more than 256 of them', () => {
  const p = page();
  const sent = (text) => p.logs().filter((m) => m === '[console] ' + text || m.startsWith('[console] ' + text + ' (x')).length;
  const distinct = (from, n) => {
    for (let i = from; i < from + n; i += 1) p.window.console.warn('line ' + i);
  };

  // A text repeated with fewer than 256 others in between keeps its count,
  // however many distinct texts pass over the whole run (an LRU, not a FIFO).
  for (let round = 0; round < 5; round += 1) {
    p.window.console.warn('hot');
    distinct(round * 200, 200);
  }
  assert.equal(sent('hot'), 3);

  // One that 256 others pushed out starts over: it goes through again.
  for (let i = 0; i < 4; i += 1) p.window.console.warn('old');
  assert.equal(sent('old'), 3);
  distinct(1000, 255);
  p.window.console.warn('old'); // 255 others since: still counted (5th)
  assert.equal(sent('old'), 3);
  distinct(2000, 256);
  p.window.console.warn('old'); // 256 others since: forgotten
  assert.equal(sent('old'), 4);
});

test('describe renders errors, strings and other values', () => {
  const p = page();
  const circular = {};
  circular.self = circular;
  const cases = [
    [[new p.window.TypeError('bad thing')], '[console] TypeError: bad thing'],
    [['plain', 2, { a: [1] }, null, true], '[console] plain 2 {"a":[1]} null true'],
    [[circular], '[console] [object Object]'],
  ];
  for (const [args, expected] of cases) {
    p.window.console.error(...args);
    assert.equal(p.logs().at(-1), expected);
  }
});

test('a cut never splits a surrogate pair', () => {
  const p = page();
  const face = '\u{1F600}';
  const cases = [
    ['a'.repeat(3989) + face, 3999], // '[console] ' is 10 units: the pair would straddle the cut
    ['a'.repeat(3988) + face, 4000], // the pair ends at the cut
    ['a'.repeat(3990) + face, 4000],
  ];
  for (const [text, length] of cases) {
    p.window.console.warn(text);
    const sent = p.logs().at(-1);
    assert.equal(sent.length, length);
    assert.doesNotMatch(sent, /[\uD800-\uDBFF](?![\uDC00-\uDFFF])/);
  }
});

test('the console hooks never throw into the page, and the page console is still called', () => {
  const seen = [];
  const p = page({
    before(window) {
      window.console.error = (...args) => seen.push(args.length);
    },
  });
  const w = p.window;
  const revocable = w.Proxy.revocable({}, {});
  revocable.revoke();
  const bare = Object.create(null);
  bare.big = BigInt(1);
  const getter = Object.defineProperty({}, 'x', { enumerable: true, get: () => { throw new Error('no'); } });
  const noText = Object.create(null);
  noText.toJSON = () => { throw new Error('no'); };
  const cases = [
    [revocable.proxy, '[console] [unprintable object] and more'],
    [bare, '[console] [unprintable object] and more'],
    [getter, '[console] [object Object] and more'],
    [noText, '[console] [unprintable object] and more'],
    [Symbol('s'), '[console]  and more'], // JSON has no text for a symbol
  ];
  for (const [value, line] of cases) {
    assert.doesNotThrow(() => w.console.error(value, 'and more'));
    assert.equal(p.logs().at(-1), line);
  }
  assert.deepEqual(seen, cases.map(() => 2));
  // The same values as rejections and as log messages.
  assert.doesNotThrow(() => w.dispatchEvent(Object.assign(new w.Event('unhandledrejection'), { reason: bare })));
  assert.equal(p.logs().at(-1), '[promise] [unprintable object]');
});

test('addresses in log lines show no query, fragment or user information, even when they do not parse', async () => {
  const cases = [
    ['https://user:pw@exa mple.com/x?q=1#frag', 'https://exa mple.com/x'],
    ['https://user:pw@exa mple.com#frag@x', 'https://exa mple.com'],
    ['//a@b@exa mple.com/v1/file-assets/tok/report.pdf', '//exa mple.com/v1/file-assets/\u2026'],
    ['https://user@exa mple.com\\path@x', 'https://exa mple.com\\path@x'],
    ['http://[::1]:8080/a?b', 'http://[::1]:8080/a'],
    ['https://user:pw@example.com:8443/a#f', 'https://example.com:8443/a'],
    // A web scheme's authority follows any number of slashes, none included.
    ['https:user:pw@exa mple.com/x#f', 'https:exa mple.com/x'],
    ['HTTP:\\user:pw@exa mple.com', 'HTTP:\\exa mple.com'],
    ['wss:///user:pw@exa mple.com/x', 'wss:///exa mple.com/x'],
  ];
  for (const [address, shown] of cases) {
    const p = page({
      respond: (_url, _init, window) => {
        throw new window.TypeError('Load failed');
      },
    });
    p.window.fetch(address).catch(() => {});
    await settle();
    await settle();
    assert.deepEqual(p.logs().filter((m) => m.startsWith('[net]')), ['[net] GET ' + shown + ' -> failed: TypeError: Load failed'], address);
  }
  const p = page();
  p.window.open('about:blank').location.href = 'https://user:pw@exa mple.com/x#token';
  assert.equal(p.logs().at(-1), '[shell] cannot open https://exa mple.com/x');
});

test('the boot line shows the page address without query, fragment or user information', () => {
  const cases = [
    ['ornix://localhost/chat?x=1', 'ornix://localhost/chat'],
    ['ornix://localhost/chat#token=SECRET', 'ornix://localhost/chat'],
    ['https://user:pw@example.com:8443/p/file-assets/t/x?q#f', 'https://example.com:8443/p/file-assets/\u2026'],
    ['http://[::1]:8080/x#y', 'http://[::1]:8080/x'],
    ['about:blank', 'about:blank'],
  ];
  for (const [url, shown] of cases) {
    const p = page({ url });
    const boot = p.logs().find((m) => m.startsWith('[boot] '));
    assert.match(boot, /^\[boot\] (.*) secureContext=(true|false|undefined) shell=1\.0\.0$/, url);
    assert.equal(boot.split(' secureContext=')[0], '[boot] ' + shown, url);
  }
});

test('service links of the app origin go to the web deployment, nothing else moves', () => {
  const opened = [];
  const p = page({
    before(window) {
      window.XMLHttpRequest.prototype.open = function (...args) {
        opened.push(args);
      };
    },
  });
  const cases = [
    ['/v1/files/1?page=2', WEB + '/v1/files/1?page=2'],
    ['/v1/files/1#part', WEB + '/v1/files/1#part'],
    ['v1/files/2', 'v1/files/2'], // no "/v1/" in the text: the cheap test lets it pass
    ['ornix://localhost/v1/x', WEB + '/v1/x'],
    ['/api/x', '/api/x'],
    ['https://other.example/v1/x', 'https://other.example/v1/x'],
    [WEB + '/v1/x', WEB + '/v1/x'],
    ['//elsewhere.example/v1/x', '//elsewhere.example/v1/x'], // another host on the app's scheme
    ['/assets/v1/x', '/assets/v1/x'],
  ];
  for (const [input, expected] of cases) {
    p.window.fetch(input);
    assert.equal(p.fetches.at(-1).input, expected, input);
  }
  p.window.fetch(new p.window.URL('ornix://localhost/v1/y'));
  assert.equal(String(p.fetches.at(-1).input), WEB + '/v1/y');

  const img = p.window.document.createElement('img');
  img.src = '/v1/file-assets/abc/pic.png?sig=1';
  assert.equal(img.getAttribute('src'), WEB + '/v1/file-assets/abc/pic.png?sig=1');
  const video = p.window.document.createElement('video');
  video.setAttribute('POSTER', '/v1/p.png');
  assert.equal(video.getAttribute('poster'), WEB + '/v1/p.png');
  const div = p.window.document.createElement('div');
  div.setAttribute('title', '/v1/not-a-link');
  assert.equal(div.getAttribute('title'), '/v1/not-a-link');
  const a = p.window.document.createElement('a');
  a.href = '/v1/doc';
  assert.equal(a.href, WEB + '/v1/doc');

  const xhr = new p.window.XMLHttpRequest();
  xhr.open('GET', '/v1/files/3', false, 'user', 'pw');
  xhr.open('POST', '/upload');
  assert.deepEqual(opened, [
    ['GET', WEB + '/v1/files/3', false, 'user', 'pw'],
    ['POST', '/upload'],
  ]);
});

test('file assets at the web deployment are fetched without the cache unless the caller chose a mode', () => {
  const p = page();
  const cases = [
    [WEB + '/v1/file-assets/a/report.pdf?sig=1', undefined, 'no-store'],
    ['/v1/file-assets/a/report.pdf', { method: 'GET' }, 'no-store'],
    [WEB + '/v1/file-assets/a/report.pdf', { cache: 'reload' }, 'reload'],
    [WEB + '/v1/files/1', undefined, undefined],
    ['/assets/app.js', undefined, undefined],
  ];
  for (const [input, init, expected] of cases) {
    p.window.fetch(input, init);
    const sent = p.fetches.at(-1).init;
    assert.equal(sent && sent.cache, expected, input);
  }
  // The caller's object is not changed.
  const init = { method: 'GET' };
  p.window.fetch(WEB + '/v1/file-assets/b', init);
  assert.deepEqual(init, { method: 'GET' });
});

test('failed requests log one [net] line with a stripped address; aborts and 304 stay quiet', async () => {
  const cases = [
    ['/assets/app.js?v=3', { status: 404 }, '[net] GET /assets/app.js -> 404'],
    [WEB + '/v1/file-assets/abc/report.pdf?sig=secret', { status: 403 }, '[net] GET ' + WEB + '/v1/file-assets/\u2026 -> 403'],
    ['https://user:pw@other.example:8443/a/b?q#f', { status: 500 }, '[net] GET https://other.example:8443/a/b -> 500'],
    ['/gone', { fails: 'Load failed' }, '[net] GET /gone -> failed: TypeError: Load failed'],
    ['/cached', { status: 304 }, null],
    ['/ok', { status: 200 }, null],
  ];
  for (const [url, answer, expected] of cases) {
    const p = page({
      respond: (_url, _init, window) => {
        if (answer.fails) throw new window.TypeError(answer.fails);
        return answer;
      },
    });
    p.window.fetch(url).catch(() => {});
    await settle();
    await settle();
    assert.deepEqual(p.logs().filter((m) => m.startsWith('[net]')), expected ? [expected] : [], url);
  }

  const aborted = page({
    respond: () => {
      const error = new Error('The operation was aborted.');
      error.name = 'AbortError';
      throw error;
    },
  });
  aborted.window.fetch('/slow').catch(() => {});
  await settle();
  assert.deepEqual(aborted.logs().filter((m) => m.startsWith('[net]')), []);

  const verbose = page({ info: nativeInfo({ verboseLogging: true }), respond: () => ({ status: 304 }) });
  verbose.window.fetch('/cached', { method: 'post' });
  await settle();
  assert.deepEqual(verbose.logs().filter((m) => m.startsWith('[net]')), ['[net] post /cached -> 304']);
});

test('saved backend files take their name from the response or the address', async () => {
  const asset = WEB + '/v1/file-assets/tok/';
  const cases = [
    ['report.pdf', {}, 'report.pdf'],
    ['x', { 'Content-Disposition': "attachment; filename*=UTF-8''Gr%C3%BC%C3%9Fe%20Liste.pdf" }, 'Grüße Liste.pdf'],
    ['x', { 'Content-Disposition': "attachment; FILENAME*=utf-8''klein.txt" }, 'klein.txt'],
    ['x', { 'Content-Disposition': 'attachment; filename="quoted name.txt"' }, 'quoted name.txt'],
    ['x', { 'Content-Disposition': 'attachment; filename=bare.txt; size=3' }, 'bare.txt'],
    ['x', { 'Content-Disposition': 'attachment; filename="plain.pdf"; filename*=UTF-8\'\'star.pdf' }, 'star.pdf'],
    ['from-url.pdf', { 'Content-Disposition': "attachment; filename*=iso-8859-1''latin.pdf" }, 'from-url.pdf'],
    ['report%20v2.pdf', {}, 'report v2.pdf'],
    ['bad%E0%A4%A.txt', {}, 'bad%E0%A4%A.txt'], // a broken escape keeps the raw name
    ['', {}, 'download'],
  ];
  for (const [name, headers, expected] of cases) {
    const p = page({ respond: () => ({ status: 200, headers: Object.assign({ 'Content-Type': 'application/pdf' }, headers) }) });
    p.window.open(asset + name + '?sig=1');
    await settle();
    await settle();
    await settle();
    assert.deepEqual(p.saved, [{ href: 'blob:ornix://localhost/1', download: expected }], name);
  }
});

test('a backend page opens in the browser and a failed save falls back to it', async () => {
  const html = page({ respond: () => ({ status: 200, headers: { 'Content-Type': 'text/html; charset=utf-8' } }) });
  html.window.open('/v1/file-assets/tok/view');
  await settle();
  await settle();
  assert.deepEqual(html.saved, []);
  assert.deepEqual(html.calls.filter((c) => c.cmd === 'native_open_external').map((c) => c.args.url), [
    WEB + '/v1/file-assets/tok/view',
  ]);

  const missing = page({ respond: () => ({ status: 404 }) });
  missing.window.open('/v1/file-assets/tok/gone.pdf');
  for (let i = 0; i < 4; i += 1) await settle();
  assert.ok(missing.logs().includes('[shell] download failed, opening externally: Error: HTTP 404'));
  assert.deepEqual(missing.calls.filter((c) => c.cmd === 'native_open_external').map((c) => c.args.url), [
    WEB + '/v1/file-assets/tok/gone.pdf',
  ]);
});

test('print windows rescope html and body selectors into the shadow root', () => {
  const cases = [
    ['html,body{margin:0}', ':host,.ornix-print-body{margin:0}'],
    ['body { margin: 2cm } html { font: 12pt serif }', '.ornix-print-body { margin: 2cm } :host { font: 12pt serif }'],
    ['body.dark p{} body#x{} body:hover{} body[data-x]{}', '.ornix-print-body.dark p{} .ornix-print-body#x{} .ornix-print-body:hover{} .ornix-print-body[data-x]{}'],
    ['.tbody-row{} html-table{} .body{}', '.tbody-row{} html-table{} .body{}'],
    ['body>p{}', 'body>p{}'],
    ['body > p{}', '.ornix-print-body > p{}'],
    ['p{}\nbody\n{}', 'p{}\n.ornix-print-body\n{}'],
    ['a{}body', 'a{}body'], // at the very end
  ];
  const p = page();
  for (const [css, expected] of cases) {
    const win = p.window.open('');
    win.document.write('<html><head><style>' + css + '</style></head><body><p>handout</p></body></html>');
    win.print();
    const host = p.window.document.getElementById('__ornix_native_print');
    assert.equal(host.shadowRoot.querySelector('style').textContent, expected, css);
  }
});

test('print view: one at a time, the app again after window.print, nothing for an empty buffer', () => {
  const p = page();
  const doc = p.window.document;
  const prints = () => p.calls.filter((c) => c.cmd === 'native_print').length;

  const first = p.window.open('');
  first.document.write('<style>h1{color:red}</style><h1>First</h1>');
  first.document.writeln('<p>line</p>');
  first.print();
  const second = p.window.open('about:blank');
  second.document.open();
  second.document.write('<body><h1>Second</h1></body>');
  second.print();
  assert.equal(doc.querySelectorAll('#__ornix_native_print').length, 1);
  assert.equal(doc.querySelectorAll('#__ornix_native_print-style').length, 1);
  const content = doc.getElementById('__ornix_native_print').shadowRoot.querySelector('.ornix-print-body');
  assert.equal(content.textContent, 'Second');
  assert.equal(doc.body.lastElementChild.id, '__ornix_native_print');
  assert.equal(prints(), 2);

  p.window.open('').print(); // empty buffer: no dialog
  assert.equal(prints(), 2);

  p.window.print();
  assert.equal(doc.getElementById('__ornix_native_print'), null);
  assert.equal(doc.getElementById('__ornix_native_print-style'), null);
  assert.equal(prints(), 3);

  const noPrint = page({ info: nativeInfo({ capabilities: ['openExternal'] }) });
  const win = noPrint.window.open('');
  win.document.write('<p>x</p>');
  win.print();
  assert.equal(noPrint.calls.filter((c) => c.cmd === 'native_print').length, 0);
});

test('the script installs once, and a bad web origin stops it after the logging hooks', () => {
  const p = page();
  const fetchAfterFirst = p.window.fetch;
  const info = JSON.stringify(nativeInfo({ flavor: 'second' }));
  p.window.eval(SOURCE.split('__ORNIX_NATIVE_INFO__').join(info));
  assert.equal(p.window.fetch, fetchAfterFirst);
  assert.equal(p.window.__ORNIX_NATIVE__.flavor, 'test');
  assert.ok(Object.isFrozen(p.window.__ORNIX_NATIVE__));

  const dom = new JSDOM('<!doctype html><body></body>', {
    url: 'ornix://localhost/',
    runScripts: 'outside-only',
    virtualConsole: new VirtualConsole(),
  });
  openWindows.push(dom.window);
  const calls = [];
  dom.window.__ORNIX_IPC__ = { invoke: (cmd, args) => (calls.push(args.message), Promise.resolve(null)) };
  const openBefore = dom.window.open;
  const bad = SOURCE.split('__ORNIX_NATIVE_INFO__').join(JSON.stringify(nativeInfo({ webOrigin: 'not a url' })));
  assert.throws(() => dom.window.eval(bad));
  dom.window.console.warn('still forwarded');
  assert.deepEqual(calls, ['[console] still forwarded']);
  assert.equal(dom.window.open, openBefore);
  assert.ok(dom.window.__ORNIX_NATIVE__);
});

test('the download notice: texts by page language, the Show button, one notice that hides after 6 seconds', () => {
  const cases = [
    ['en', undefined, 'Saved to Downloads: report.pdf', 'Show'],
    ['de-AT', undefined, 'Gespeichert in Downloads: report.pdf', 'Anzeigen'],
    ['DE', undefined, 'Saved to Downloads: report.pdf', 'Show'], // the prefix is compared as written
    ['fr', undefined, 'Saved to Downloads: report.pdf', 'Show'],
    ['', 'de-DE', 'Gespeichert in Downloads: report.pdf', 'Anzeigen'], // no document language: the browser's
  ];
  for (const [lang, browser, text, show] of cases) {
    const p = page({
      html: `<!doctype html><html lang="${lang}"><body></body></html>`,
      before(window) {
        if (browser) Object.defineProperty(window.navigator, 'language', { value: browser });
      },
    });
    p.window.__ORNIX_NATIVE_DOWNLOAD__({ fileName: 'report.pdf', id: 3, location: 'downloads', revealable: true, success: true });
    const notice = p.window.document.querySelector('[role="status"]');
    assert.equal(notice.querySelector('span').textContent, text, lang);
    assert.equal(notice.querySelector('button').textContent, show, lang);
  }

  let now = 0;
  const timers = new Map();
  let nextId = 1;
  const p = page({
    before(window) {
      window.setTimeout = (fn, ms) => (timers.set(nextId, { fn, at: now + ms }), nextId++);
      window.clearTimeout = (id) => timers.delete(id);
    },
  });
  const advance = (ms) => {
    now += ms;
    for (const [id, timer] of [...timers]) {
      if (timer.at <= now) {
        timers.delete(id);
        timer.fn();
      }
    }
  };
  const doc = p.window.document;
  p.window.__ORNIX_NATIVE_DOWNLOAD__({ fileName: 'a.pdf', id: 0, location: 'downloads', revealable: true, success: true });
  doc.querySelector('[role="status"] button').click();
  assert.deepEqual(p.calls.filter((c) => c.cmd === 'native_reveal_download').map((c) => c.args.id), [0]);
  advance(5000);
  p.window.__ORNIX_NATIVE_DOWNLOAD__({ fileName: 'b.pdf', id: null, location: 'downloads', revealable: false, success: false });
  const notices = doc.querySelectorAll('[role="status"]');
  assert.equal(notices.length, 1);
  assert.equal(notices[0].textContent, 'Download failed: b.pdf'); // and no button
  advance(5000); // 10 s after the first, 5 s after the second: still shown
  assert.equal(notices[0].style.display, 'flex');
  advance(1000);
  assert.equal(notices[0].style.display, 'none');

  // A page that removed the notice does not get it back.
  notices[0].remove();
  p.window.__ORNIX_NATIVE_DOWNLOAD__({ fileName: 'c.pdf', id: 1, location: 'downloads', revealable: true, success: true });
  assert.equal(doc.querySelectorAll('[role="status"]').length, 0);
});
