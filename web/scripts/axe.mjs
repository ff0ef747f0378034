// The accessibility pass: every screen of the built client in Debian's
// Chromium, light and dark, wide and 400 px narrow, checked with axe-core's
// default rules (best practices included). Any violation fails the pass.
//
//   node scripts/axe.mjs [BUILD_DIR] [--screenshots DIR] [--lang de]
//
// BUILD_DIR defaults to web/dist. With --screenshots every checked screen is
// also saved as a PNG, for a person's eyes.
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { launchChromium, signedInPage, startBackend } from './browser.mjs';

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: { screenshots: { type: 'string' }, lang: { type: 'string', default: 'en' }, only: { type: 'string' } },
});
const build = resolve(positionals[0] ?? new URL('../dist', import.meta.url).pathname);
const axeSource = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
if (values.screenshots) mkdirSync(values.screenshots, { recursive: true });

const backend = await startBackend(build, ['--chunk-delay', '0']);
const seeded = (await backend.call('POST', '/dev/seed-conversation', { messages: 6, title: 'A guide to the options' })).id;
const long = (await backend.call('POST', '/dev/seed-conversation', { messages: 60, title: 'A long one' })).id;
// A conversation whose last answer broke off: its marks and Retry are screens too.
const broken = (await backend.call('POST', '/chat/conversations', { title: 'Broken answer' })).id;
await fetch(`${backend.origin}/v1/chat/conversations/${broken}/messages`, {
  method: 'POST',
  headers: { Authorization: 'Bearer dev-token-browser-checks-0123456789', 'Content-Type': 'application/json' },
  body: JSON.stringify({ content: 'a long answer please [fail-midway]', client_id: 'axe-cut-off' }),
}).then((r) => r.text()).catch(() => '');

const ready = (selector) => async (page) => {
  await page.waitForSelector(selector, { timeout: 20_000 });
};

// Each screen: its address, whether signed in, and what to wait for or do.
const SCREENS = [
  { name: 'login', path: '/login', signedIn: false, setup: ready('#login-google') },
  { name: 'chat-new', path: '/chat', setup: ready('#chat-input') },
  { name: 'chat-thread', path: `/chat/${seeded}`, setup: ready('[data-testid=message-assistant] .md') },
  { name: 'chat-cut-off', path: `/chat/${broken}`, setup: ready('[data-state=cutOff] .retry') },
  {
    name: 'chat-scrolled-up',
    path: `/chat/${seeded}`,
    setup: async (page) => {
      await page.waitForSelector('[data-testid=message-assistant] .md');
      await page.evaluate(() => {
        document.getElementById('messages').scrollTop = 0;
      });
      await page.waitForSelector('#jump-latest');
    },
  },
  {
    // A long conversation carried on: the view stays at the end, and only
    // the last page of messages is on screen however many answers come.
    name: 'chat-long-carried-on',
    path: `/chat/${long}`,
    setup: async (page) => {
      await page.waitForSelector('[data-testid=message-assistant] .md');
      const before = await page.evaluate(() => document.querySelectorAll('#messages .msg').length);
      for (let i = 0; i < 3; i += 1) {
        await page.fill('#chat-input', `one more question ${i}`);
        await page.press('#chat-input', 'Enter');
        await page.waitForFunction(() => !document.querySelector('.streaming') && document.querySelector('#chat-send'), null,
          { timeout: 20_000 });
      }
      // Rows above the window are dropped once the conversation is idle.
      await page.waitForFunction((n) => document.querySelectorAll('#messages .msg').length <= n, before, { timeout: 10_000 })
        .catch(() => undefined);
      const shown = await page.evaluate(() => ({
        rows: document.querySelectorAll('#messages .msg').length,
        jump: !!document.getElementById('jump-latest'),
      }));
      if (shown.rows > before || shown.jump) {
        throw new Error(`after three answers: ${shown.rows} rows shown (${before} before), jump ${shown.jump}`);
      }
    },
  },
  {
    name: 'chat-rename-and-undo',
    path: '/chat',
    setup: async (page) => {
      const scratch = await backend.call('POST', '/chat/conversations', { title: 'Scratch' });
      await page.reload();
      if ((page.viewportSize()?.width ?? 1280) <= 760) await page.click('#drawer-toggle');
      await page.waitForSelector(`.conversations a[href="/chat/${scratch.id}"]`);
      await page.click(`.conversations li:has(a[href="/chat/${scratch.id}"]) .delete-button`, { force: true });
      await page.waitForSelector('#chat-undo');
      await page.locator('.conversations li .rename-button').first().click({ force: true });
      await page.waitForSelector('#rename-input');
    },
  },
  { name: 'drawer', path: '/chat', narrowOnly: true, setup: async (page) => {
    await page.click('#drawer-toggle');
    await page.waitForSelector('.drawer-open');
    await page.waitForTimeout(300);
    // The keyboard goes round the drawer and its toggle, never into the
    // content behind it.
    for (let i = 0; i < 30; i += 1) {
      await page.keyboard.press('Tab');
      const behind = await page.evaluate(() => document.activeElement?.closest('#main')?.id ?? null);
      if (behind) throw new Error(`Tab left the open drawer for the content behind it (${i + 1} presses)`);
    }
  } },
  { name: 'settings', path: '/settings', setup: ready('#account-email:not(:empty)') },
  { name: 'recording', path: '/record', setup: ready('#recording-unavailable') },
  { name: 'not-found', path: '/no/such/page', setup: ready('.centered h1') },
  { name: 'sign-in-return', path: '/login/app-return', signedIn: false, setup: ready('#app-return-message') },
  { name: 'connector-callback', path: '/integrations/mcp/callback?state=unknown&code=x', setup: ready('#connector-result') },
  { name: 'register-name', path: '/register/name?type=personal', setup: ready('#register-name') },
];

const failures = [];
let checked = 0;
try {
  for (const scheme of ['light', 'dark']) {
    for (const width of [1280, 400]) {
      // A browser of its own for each theme and width: nothing carries over.
      const browser = await launchChromium();
      for (const screen of SCREENS) {
        if (screen.narrowOnly && width > 400) continue;
        if (values.only && !screen.name.includes(values.only)) continue;
        const page = await signedInPage(browser.context, backend.origin, { signedIn: screen.signedIn !== false, lang: values.lang });
        await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
        await page.setViewportSize({ width, height: width > 400 ? 800 : 760 });
        const label = `${screen.name} (${scheme}, ${width}px)`;
        try {
          await page.goto(backend.origin + screen.path);
          await screen.setup(page);
          await page.addScriptTag({ path: axeSource });
          const result = await page.evaluate(async () => {
            // eslint-disable-next-line no-undef
            const r = await axe.run(document, { resultTypes: ['violations'] });
            return r.violations.map((v) => ({
              id: v.id,
              help: v.help,
              nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary?.split('\n').slice(1).join(' ')}`),
            }));
          });
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
          if (overflow) result.push({ id: 'horizontal-scroll', help: 'the page scrolls sideways', nodes: [] });
          if (values.screenshots) {
            await page.screenshot({ path: join(values.screenshots, `${screen.name}-${scheme}-${width}.png`) });
          }
          checked += 1;
          for (const v of result) failures.push({ label, ...v });
          console.log(`${result.length ? 'FAIL' : 'ok  '} ${label}${result.length ? `: ${result.map((v) => v.id).join(', ')}` : ''}`);
        } catch (err) {
          failures.push({ label, id: 'setup', help: String(err.message ?? err).split('\n')[0], nodes: [] });
          console.log(`FAIL ${label}: ${String(err.message ?? err).split('\n')[0]}`);
        } finally {
          await page.close();
        }
      }
      await browser.close();
    }
  }
} finally {
  backend.close();
}

for (const f of failures) {
  console.log(`\n${f.label}: ${f.id} — ${f.help}`);
  for (const n of f.nodes.slice(0, 5)) console.log(`  ${n}`);
}
console.log(`\n${checked} screens checked, ${failures.length} violations`);
process.exit(failures.length ? 1 : 0);
