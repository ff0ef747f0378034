// Reading a long conversation in Debian's Chromium: from the newest of
// 2,000 messages up to the first one and down again, the rows in the page
// stay bounded and what the user reads does not move as rows come and go;
// Home reaches the first message in one step, End and "Jump to latest" the
// newest, showing just its last page. Any failure ends the run with a
// message and a non-zero status.
//
//   node scripts/reading.mjs [BUILD_DIR] [--screenshots DIR]
//
// BUILD_DIR defaults to web/dist.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { launchChromium, signedInPage, startBackend } from './browser.mjs';

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: { screenshots: { type: 'string' }, messages: { type: 'string', default: '2000' } },
});
const build = resolve(positionals[0] ?? new URL('../dist', import.meta.url).pathname);
const MESSAGES = Number(values.messages);
// The most rows the page may hold at any point of the reading.
const MOST_ROWS = 80;
// Generous: the machine running this may be busy.
const WAIT = { timeout: 60_000 };
if (values.screenshots) mkdirSync(values.screenshots, { recursive: true });

const failures = [];
const check = (ok, what, detail) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${detail === undefined ? '' : ` ${JSON.stringify(detail)}`}`);
  if (!ok) failures.push(what);
};

// In the page: the rows shown, and the first and last of them.
const state = () => {
  const m = document.getElementById('messages');
  const rows = [...m.querySelectorAll('.message-list > li[data-id]')];
  const text = (li) => li?.querySelector('.msg-body')?.textContent.slice(0, 40) ?? null;
  return {
    rows: rows.length,
    first: text(rows[0]),
    last: text(rows[rows.length - 1]),
    gap: Math.round(m.scrollHeight - m.clientHeight - m.scrollTop),
    top: Math.round(m.scrollTop),
    jump: !!document.getElementById('jump-latest'),
    focused: document.activeElement?.id ?? null,
  };
};

const backend = await startBackend(build, ['--chunk-delay', '0']);
const browser = await launchChromium();
try {
  const { id } = await backend.call('POST', '/dev/seed-conversation', { messages: MESSAGES, title: 'A long read' });
  const page = await signedInPage(browser.context, backend.origin);
  await page.setViewportSize({ width: 1280, height: 840 });
  await page.goto(`${backend.origin}/chat/${encodeURIComponent(id)}`);
  await page.waitForSelector('#messages [data-testid=message-assistant] .md', WAIT);
  await page.waitForFunction(() => {
    const m = document.getElementById('messages');
    return m.scrollHeight - m.clientHeight - m.scrollTop <= 1;
  }, null, WAIT);
  const opened = await page.evaluate(state);
  check(opened.gap <= 1 && !opened.jump && opened.rows <= MOST_ROWS, 'opens at the newest message', opened);

  // Reading up, a wheel step at a time near the top: each step brings
  // earlier rows, and the row read stays where it was on screen.
  const box = await page.locator('#messages').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  let most = opened.rows;
  const moved = [];
  let steps = 0;
  for (; steps < 400; steps += 1) {
    const before = await page.evaluate(state);
    if (before.first?.startsWith('Question 1:') && before.top === 0) break;
    // Straight to the top of the rows shown, as a scroll bar dragged there
    // would; the row then at the view's top, and where it is on screen.
    const mark = await page.evaluate(() => {
      const m = document.getElementById('messages');
      m.scrollTop = 0;
      const row = m.querySelector('.message-list > li[data-id]');
      return { id: row.dataset.id, y: row.getBoundingClientRect().top };
    });
    // The earlier rows have come (or this is the first message).
    await page.waitForFunction((first) => {
      const row = document.querySelector('#messages .message-list > li[data-id] .msg-body');
      return row && (row.textContent.slice(0, 40) !== first || first.startsWith('Question 1:'));
    }, before.first, WAIT);
    const after = await page.evaluate((m) => {
      const row = document.querySelector(`#messages li[data-id="${CSS.escape(m.id)}"]`);
      return { y: row ? row.getBoundingClientRect().top : null, rows: document.querySelectorAll('#messages .message-list > li[data-id]').length };
    }, mark);
    most = Math.max(most, after.rows);
    if (after.y === null || Math.abs(after.y - mark.y) > 1) moved.push({ step: steps, from: mark.y, to: after.y });
  }
  const atTop = await page.evaluate(state);
  check(atTop.first?.startsWith('Question 1:'), 'reading up reaches the first message', { steps, ...atTop });
  check(most <= MOST_ROWS, `the rows in the page stay bounded on the way up (most ${most})`);
  check(moved.length === 0, 'the row at the top stays where it was on screen as earlier ones come in', moved.slice(0, 5));
  if (values.screenshots) await page.screenshot({ path: join(values.screenshots, 'reading-top.png') });

  // What one step of the user's moves the content by: where the first row
  // at the view's top was against where it is once the smooth scroll ends.
  const step = async (act) => {
    const before = await page.evaluate(() => {
      const m = document.getElementById('messages');
      const top = m.getBoundingClientRect().top;
      const row = [...m.querySelectorAll('.message-list > li[data-id]')].find((li) => li.getBoundingClientRect().top >= top);
      return { id: row.dataset.id, y: row.getBoundingClientRect().top };
    });
    await act();
    await page.waitForFunction((b) => {
      const row = document.querySelector(`#messages li[data-id="${CSS.escape(b.id)}"]`);
      return !row || Math.abs(row.getBoundingClientRect().top - b.y) > 1;
    }, before, WAIT);
    // Let the smooth scroll finish: the row stops moving.
    let y = null;
    for (;;) {
      const now = await page.evaluate((b) => document.querySelector(`#messages li[data-id="${CSS.escape(b.id)}"]`)?.getBoundingClientRect().top ?? null, before);
      if (now === y) break;
      y = now;
      await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));
    }
    return y === null ? null : before.y - y;
  };
  // Reading down with the wheel through a few windows: each notch moves the
  // content by the wheel's amount, whether rows came or went meanwhile.
  let downMoves = [];
  for (let i = 0; i < 30; i += 1) downMoves.push(await step(() => page.mouse.wheel(0, 400)));
  const down = await page.evaluate(state);
  check(downMoves.every((d) => d !== null && Math.abs(d - 400) <= 2), 'reading down, each wheel notch moves what is read by its 400 px',
    { moves: downMoves.map((d) => (d === null ? null : Math.round(d))) });
  check(down.rows <= MOST_ROWS && down.jump, 'reading down keeps the rows bounded and offers the way to the newest', down);
  downMoves = [];
  for (let i = 0; i < 10; i += 1) downMoves.push(await step(() => page.mouse.wheel(0, -400)));
  check(downMoves.every((d) => d !== null && Math.abs(d + 400) <= 2), 'and back up the same', { moves: downMoves.map((d) => (d === null ? null : Math.round(d))) });

  // By keyboard: each PageUp and PageDown moves what is read by the same
  // amount, also when it reaches the edge of the rows shown.
  await page.focus('#messages');
  const keyMoves = [];
  for (let i = 0; i < 12; i += 1) keyMoves.push(await step(() => page.keyboard.press('PageDown')));
  for (let i = 0; i < 12; i += 1) keyMoves.push(-(await step(() => page.keyboard.press('PageUp'))));
  const pageStep = keyMoves[0];
  check(pageStep > 300 && keyMoves.every((d) => Math.abs(d - pageStep) <= 2), 'PageDown and PageUp move what is read by a page each',
    { moves: keyMoves.map((d) => Math.round(d)), rows: (await page.evaluate(state)).rows });

  // End from the messages: the newest at once, only its last page.
  await page.focus('#messages');
  await page.keyboard.press('End');
  await page.waitForFunction(() => !document.getElementById('jump-latest'), null, WAIT);
  await page.waitForFunction(() => {
    const m = document.getElementById('messages');
    return m.scrollHeight - m.clientHeight - m.scrollTop <= 1;
  }, null, WAIT);
  const end = await page.evaluate(state);
  check(end.last?.startsWith('Answer') || end.gap <= 1, 'End reaches the newest message', end);
  check(end.rows <= 2 * 20 && end.focused === 'messages', 'End shows the last page and leaves the focus on the messages', end);

  // Home: the first message in one step.
  await page.keyboard.press('Home');
  await page.waitForFunction(() => {
    const m = document.getElementById('messages');
    const row = m.querySelector('.message-list > li[data-id] .msg-body');
    return m.scrollTop === 0 && row?.textContent.startsWith('Question 1:');
  }, null, WAIT);
  const home = await page.evaluate(state);
  check(home.first?.startsWith('Question 1:') && home.top === 0 && home.jump && home.rows <= MOST_ROWS, 'Home shows the first message at the top', home);
  if (values.screenshots) await page.screenshot({ path: join(values.screenshots, 'reading-home.png') });

  // Jump to latest from there: the end at once, the input focused.
  await page.click('#jump-latest');
  await page.waitForFunction(() => {
    const m = document.getElementById('messages');
    return !document.getElementById('jump-latest') && m.scrollHeight - m.clientHeight - m.scrollTop <= 1;
  }, null, WAIT);
  const jumpedTo = await page.evaluate(state);
  check(jumpedTo.rows <= 2 * 20 && jumpedTo.focused === 'chat-input', 'Jump to latest shows the last page with the input focused', jumpedTo);

  // Ctrl+Home and Ctrl+End do the same from the messages; Home in the input
  // stays the input's.
  await page.fill('#chat-input', 'some text');
  await page.keyboard.press('Home');
  const inInput = await page.evaluate(() => ({ caret: document.getElementById('chat-input').selectionStart, ...(() => {
    const m = document.getElementById('messages');
    return { gap: Math.round(m.scrollHeight - m.clientHeight - m.scrollTop) };
  })() }));
  check(inInput.caret === 0 && inInput.gap <= 1, 'Home in the input moves its caret, not the conversation', inInput);
  await page.fill('#chat-input', '');
  await page.focus('#messages');
  await page.keyboard.press('Control+Home');
  await page.waitForFunction(() => document.querySelector('#messages .message-list > li[data-id] .msg-body')?.textContent.startsWith('Question 1:') &&
    document.getElementById('messages').scrollTop === 0, null, WAIT);
  await page.keyboard.press('Control+End');
  await page.waitForFunction(() => {
    const m = document.getElementById('messages');
    return !document.getElementById('jump-latest') && m.scrollHeight - m.clientHeight - m.scrollTop <= 1;
  }, null, WAIT);
  check(true, 'Ctrl+Home and Ctrl+End reach the first and the newest message');

  // An answer while the user reads at the top: the view stays there, the
  // rows stay bounded, and the answer is there after Jump.
  await page.focus('#messages');
  await page.keyboard.press('Home');
  await page.waitForFunction(() => document.getElementById('messages').scrollTop === 0 && !!document.getElementById('jump-latest'), null, WAIT);
  await page.fill('#chat-input', 'one more question');
  await page.focus('#messages');
  await page.keyboard.press('Home');
  await page.waitForFunction(() => document.querySelector('#messages .message-list > li[data-id] .msg-body')?.textContent.startsWith('Question 1:'), null, WAIT);
  await page.press('#chat-input', 'Enter');
  await page.waitForFunction(() => !document.querySelector('[data-testid=message-streaming]') && document.getElementById('chat-send'), null, WAIT);
  await page.waitForFunction(() => {
    const m = document.getElementById('messages');
    const mine = [...m.querySelectorAll('[data-testid=message-user]')].pop();
    return mine?.textContent === 'one more question' && m.scrollHeight - m.clientHeight - m.scrollTop <= 1;
  }, null, WAIT);
  const sent = await page.evaluate(state);
  check(sent.rows <= 2 * 20 + 2 && !sent.jump, 'a message sent from far up goes to the newest, with the last page', sent);
} catch (err) {
  failures.push(String(err?.stack ?? err));
  console.log(`FAIL ${err?.stack ?? err}`);
} finally {
  await browser.close();
  backend.close();
}
if (failures.length > 0) {
  console.log(`${failures.length} check(s) failed`);
  process.exit(1);
}
console.log('all checks passed');
