#!/usr/bin/env node
// A long conversation in the web client, in Debian's Chromium with the CPU
// slowed down four times (a modest laptop on battery): a 2,000-message
// conversation is opened, the user types into the input, and an answer
// streams in.
//
//   input to next frame   from a key press to the end of the next frame
//                         that shows it (median and worst of 40 keys)
//   long tasks            the longest main-thread task while the answer
//                         streams (tasks over 50 ms make the window stutter)
//
// Targets: median input to next frame <= 16 ms, no long task over 50 ms.
//
//   node bench/chat_long.mjs [--build web/dist] [--baseline OTHER_BUILD] [--messages 2000]
//
// With --baseline (another build of the client, say main's) both are
// measured in one run and the ratios printed.
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { launchChromium, signedInPage, startBackend, REPO } from '../web/scripts/browser.mjs';

const { values } = parseArgs({
  options: {
    build: { type: 'string', default: resolve(REPO, 'web/dist') },
    baseline: { type: 'string' },
    messages: { type: 'string', default: '2000' },
    keys: { type: 'string', default: '40' },
  },
});
const MESSAGES = Number(values.messages);
const KEYS = Number(values.keys);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2 : NaN;
};

// Runs in the page: the time from each key's event to the end of the frame
// after it (a task posted from the next animation frame runs once that
// frame is done), and every long task.
function instrument() {
  window.__bench = { keys: [], longTasks: [] };
  document.addEventListener(
    'keydown',
    (e) => {
      const at = e.timeStamp;
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => window.__bench.keys.push(performance.now() - at);
        channel.port2.postMessage(0);
      });
    },
    true,
  );
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__bench.longTasks.push({ start: entry.startTime, ms: entry.duration });
  }).observe({ type: 'longtask' });
}

async function measure(build) {
  const backend = await startBackend(build, ['--chunk-delay', '30']);
  const browser = await launchChromium();
  try {
    const { id } = await backend.call('POST', '/dev/seed-conversation', { messages: MESSAGES });
    const page = await signedInPage(browser.context, backend.origin);
    await page.setViewportSize({ width: 1280, height: 840 });
    await page.addInitScript(instrument);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    const opened = Date.now();
    await page.goto(`${backend.origin}/chat/${encodeURIComponent(id)}`);
    await page.waitForSelector('#messages [data-testid=message-assistant]', { timeout: 120_000 });
    const openMs = Date.now() - opened;
    await page.waitForTimeout(3000);

    await page.click('#chat-input');
    await page.evaluate(() => {
      window.__bench.keys = [];
    });
    await page.keyboard.type('how does the long conversation feel now'.padEnd(KEYS, '.').slice(0, KEYS), { delay: 150 });
    await page.waitForTimeout(1000);
    const keys = await page.evaluate(() => window.__bench.keys);

    await page.evaluate(() => {
      window.__bench.longTasks = [];
    });
    const streamStart = await page.evaluate(() => performance.now());
    await page.fill('#chat-input', 'a long answer please');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=message-streaming]', { timeout: 60_000 });
    await page.waitForSelector('[data-testid=message-streaming]', { state: 'detached', timeout: 300_000 });
    const tasks = (await page.evaluate(() => window.__bench.longTasks)).filter((t) => t.start >= streamStart);
    return {
      openMs,
      keyMedian: median(keys),
      keyWorst: Math.max(...keys),
      keys: keys.length,
      longest: tasks.reduce((m, t) => Math.max(m, t.ms), 0),
      over50: tasks.filter((t) => t.ms > 50).length,
    };
  } finally {
    await browser.close();
    backend.close();
  }
}

// What the machine itself allows: the same keys into a bare text field under
// the same slowdown. No page can beat this figure, so the chat's own cost is
// what lies above it.
async function measureFloor() {
  const browser = await launchChromium();
  try {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 840 });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    await page.setContent('<textarea id="floor" aria-label="floor"></textarea>');
    await page.evaluate(instrument);
    await page.click('#floor');
    await page.keyboard.type('.'.repeat(KEYS), { delay: 150 });
    await page.waitForTimeout(1000);
    return median(await page.evaluate(() => window.__bench.keys));
  } finally {
    await browser.close();
  }
}

const row = (label, r) =>
  `  ${label.padEnd(10)} open ${String(r.openMs).padStart(6)} ms   input to next frame median ${r.keyMedian.toFixed(1).padStart(6)} ms, ` +
  `worst ${r.keyWorst.toFixed(1).padStart(6)} ms (${r.keys} keys)   while streaming: longest task ${r.longest.toFixed(0).padStart(4)} ms, ` +
  `${r.over50} over 50 ms`;

console.log(`long conversation: ${MESSAGES} messages, Chromium with 4x CPU slowdown`);
const results = [['this', await measure(resolve(values.build))]];
if (values.baseline) results.push(['baseline', await measure(resolve(values.baseline))]);
const floor = await measureFloor();
for (const [label, r] of results) console.log(row(label, r));
const mine = results[0][1];
console.log(`  bare text field (the machine's floor): input to next frame median ${floor.toFixed(1)} ms; ` +
  `this/floor ${(mine.keyMedian / floor).toFixed(2)}`);
if (values.baseline) {
  const base = results[1][1];
  console.log(`  ratio this/baseline: input median ${(mine.keyMedian / base.keyMedian).toFixed(2)}, ` +
    `worst ${(mine.keyWorst / base.keyWorst).toFixed(2)}, longest streaming task ${(mine.longest / Math.max(1, base.longest)).toFixed(2)}`);
}
console.log(`  targets: median <= 16 ms ${mine.keyMedian <= 16 ? 'met' : 'MISSED'}; ` +
  `no long task over 50 ms while streaming ${mine.over50 === 0 ? 'met' : 'MISSED'}`);
