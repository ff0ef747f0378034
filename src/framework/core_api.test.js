// Unit tests of the page's core API in a DOM without an engine: the bridge
// is recorded, and events arrive the way the native side sends them.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const SOURCE = fs.readFileSync(path.join(__dirname, 'core_api.js'), 'utf8');

// A page with the bridge stubbed: `answer(cmd, args)` gives the resolved value.
function page(answer = () => null) {
  const dom = new JSDOM('<!doctype html><html><body></body></html>', { runScripts: 'outside-only' });
  const window = dom.window;
  const calls = [];
  window.__ORNIX_IPC__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      return Promise.resolve(answer(cmd, args));
    },
  };
  window.eval(SOURCE);
  return { window, core: window.__ORNIX_CORE__, calls };
}

test('each area calls its command with its arguments', async () => {
  const { core, calls } = page();
  const cases = [
    [() => core.app.info(), 'plugin:app|info', {}],
    [() => core.event.emitTo('main', 'x', { a: 1 }), 'plugin:event|emit_to', { target: 'main', event: 'x', payload: { a: 1 } }],
    [() => core.image.fromPath('/a.png'), 'plugin:image|from_path', { path: '/a.png' }],
    [() => core.menu.insert(4, [{ text: 'a' }], { parent: 'p' }), 'plugin:menu|insert', { rid: 4, items: [{ text: 'a' }], parent: 'p' }],
    [() => core.menu.change(4, 'a', { enabled: false }), 'plugin:menu|change', { rid: 4, id: 'a', enabled: false }],
    [() => core.path.join('/a', 'b'), 'plugin:path|join', { paths: ['/a', 'b'] }],
    [() => core.path.baseDir('download'), 'plugin:path|base_dir', { directory: 'download' }],
    [() => core.resources.close(9), 'plugin:resources|close', { rid: 9 }],
    [() => core.tray.create({ id: 't', menu: 2, bogus: 1 }), 'plugin:tray|create', { id: 't', menu: 2 }],
    [() => core.webview.toggleDevtools(), 'plugin:webview|toggle_devtools', {}],
    [() => core.window.size('main'), 'plugin:window|size', { label: 'main' }],
    [() => core.window.toggleMaximize(), 'plugin:window|toggle_maximize', {}],
  ];
  for (const [run, cmd, args] of cases) {
    calls.length = 0;
    await run();
    assert.deepEqual(calls, [{ cmd, args }], cmd);
  }
});

test('image bytes travel as base64 both ways', async () => {
  const { window, core, calls } = page((cmd) =>
    cmd === 'plugin:image|rgba' ? { width: 1, height: 1, rgba: window.btoa('\x01\x02\xfe\xff') } : { rid: 1 }
  );
  const bytes = new Uint8Array(70000).map((_, i) => i % 256); // more than one slice
  await core.image.fromBytes(bytes.buffer);
  assert.equal(Buffer.from(calls[0].args.data, 'base64').equals(Buffer.from(bytes)), true);
  await core.image.fromBytes(new Uint8Array([9, 8, 7]).subarray(1));
  assert.equal(calls[1].args.data, Buffer.from([8, 7]).toString('base64'));
  const image = await core.image.rgba(1);
  assert.deepEqual(Array.from(image.rgba), [1, 2, 254, 255]);
  await assert.rejects(core.image.fromBytes('not bytes'), /image bytes must be/);
});

test('events reach the listener that asked, until it stops', async () => {
  let next = 40;
  const { window, core, calls } = page((cmd) => (cmd.endsWith('|listen') ? ++next : null));
  const seen = [];
  const stop = await core.event.listen('x', (e) => seen.push(['x', e.payload]));
  await core.menu.onActivated((item) => seen.push(['menu', item]));
  assert.deepEqual(calls[1].args, { event: 'menu://activated' });
  window.__ORNIX_CORE_DELIVER__({ event: 'x', ids: [41], payload: { n: 1 } });
  window.__ORNIX_CORE_DELIVER__({ event: 'menu://activated', ids: [42], payload: { id: 'open' } });
  window.__ORNIX_CORE_DELIVER__({ event: 'x', ids: [99], payload: 'nobody listens' });
  window.__ORNIX_CORE_DELIVER__({ event: 'x', ids: 41, payload: 'not a list' });
  window.__ORNIX_CORE_DELIVER__(null);
  await stop();
  assert.deepEqual(calls[2], { cmd: 'plugin:event|unlisten', args: { id: 41 } });
  window.__ORNIX_CORE_DELIVER__({ event: 'x', ids: [41], payload: 'after stop' });
  assert.deepEqual(seen, [['x', { n: 1 }], ['menu', { id: 'open' }]]);
  await assert.rejects(core.event.listen('x', 'not a function'), /must be a function/);
});

test('a throwing listener does not keep the event from the others', async () => {
  let next = 0;
  const { window, core } = page(() => ++next);
  const seen = [];
  const errors = [];
  window.setTimeout = (fn) => {
    try {
      fn();
    } catch (error) {
      errors.push(error.message);
    }
  };
  await core.event.listen('x', () => {
    throw new Error('boom');
  });
  await core.event.listen('x', (e) => seen.push(e.payload));
  window.__ORNIX_CORE_DELIVER__({ event: 'x', ids: [1, 2], payload: 2 });
  assert.deepEqual(seen, [2]);
  assert.deepEqual(errors, ['boom']);
});

test('the API cannot be replaced by page code', () => {
  const { window, core } = page();
  assert.throws(() => {
    'use strict';
    window.__ORNIX_CORE__ = {};
  });
  assert.equal(window.__ORNIX_CORE__, core);
  assert.equal(Object.isFrozen(core.menu), true);
});
