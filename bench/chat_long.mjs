#!/usr/bin/env node
// A long conversation in the web client, in Debian's Chromium with the CPU
// slowed down four times (a modest laptop on battery): a 2,000-message
// conversation is opened, the user types into the input, and an answer
// streams in.
//
//   input to next frame   from a key press to the end of the next frame
//                         that shows it (median and worst of 40 keys)
//   long tasks            the longest main-thread task while the answer
//                         streams (tasks over 50 ms make the window stutter),
//                         as wall time and as the main thread's own CPU time
//                         in that task (from a DevTools trace): on a busy
//                         machine the wall time also holds the time other
//                         programs had the CPU, the CPU time does not, so it
//                         is the figure to compare between runs
//
// Targets: median input to next frame <= 16 ms, no long task over 50 ms.
//
//   node bench/chat_long.mjs [--build web/dist] [--baseline OTHER_BUILD] [--messages 2000] [--runs N]
//
// With --baseline (another build of the client, say main's) both are
// measured in one run and the ratios printed; --runs repeats the rounds
// and prints medians (ratios are taken within each round).
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { launchChromium, signedInPage, startBackend, REPO } from '../web/scripts/browser.mjs';

const { values } = parseArgs({
  options: {
    build: { type: 'string', default: resolve(REPO, 'web/dist') },
    baseline: { type: 'string' },
    messages: { type: 'string', default: '2000' },
    keys: { type: 'string', default: '40' },
    runs: { type: 'string', default: '1' },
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

// Polls from here, a few times a second: the page runs nothing for it but
// one short evaluation.
async function waitInPage(page, predicate, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (!(await page.evaluate(predicate))) {
    if (Date.now() > end) throw new Error('timed out waiting for the page');
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A DevTools trace of the page's main thread; stop() gives the longest task
// by the thread's own CPU time (the throttled time included, the time the
// machine gave other programs not) and how many were over 50 ms.
async function startTrace(cdp) {
  const events = [];
  const onData = (e) => events.push(...e.value);
  cdp.on('Tracing.dataCollected', onData);
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] },
  });
  return {
    async stop() {
      const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
      await cdp.send('Tracing.end');
      await done;
      cdp.off('Tracing.dataCollected', onData);
      const main = new Set(events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
        .map((e) => `${e.pid}:${e.tid}`));
      const cpu = events.filter((e) => e.ph === 'X' && e.name === 'RunTask' && main.has(`${e.pid}:${e.tid}`))
        .map((e) => (e.tdur ?? 0) / 1000);
      return { longest: cpu.reduce((m, x) => Math.max(m, x), 0), over50: cpu.filter((x) => x > 50).length };
    },
  };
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
    await page.fill('#chat-input', 'a long answer please');
    const streamStart = await page.evaluate(() => performance.now());
    const trace = await startTrace(cdp);
    await page.keyboard.press('Enter');
    // Waits in the test's own process: a selector polled inside the page
    // would run in the tasks being measured.
    await waitInPage(page, () => !!document.querySelector('[data-testid=message-streaming]'), 60_000);
    await waitInPage(page, () => !document.querySelector('[data-testid=message-streaming]'), 300_000);
    await page.waitForTimeout(300);
    const cpu = await trace.stop();
    const tasks = (await page.evaluate(() => window.__bench.longTasks)).filter((t) => t.start >= streamStart);
    return {
      openMs,
      keyMedian: median(keys),
      keyWorst: Math.max(...keys),
      keys: keys.length,
      longest: tasks.reduce((m, t) => Math.max(m, t.ms), 0),
      over50: tasks.filter((t) => t.ms > 50).length,
      longestCpu: cpu.longest,
      cpuOver50: cpu.over50,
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
  `${r.over50} over 50 ms; by CPU time ${r.longestCpu.toFixed(0).padStart(4)} ms, ${r.cpuOver50} over 50 ms`;

// Each round measures the builds and the floor one after another, so a
// change in the machine's load touches them alike; with several rounds the
// medians of each figure are printed.
const builds = [['this', resolve(values.build)], ...(values.baseline ? [['baseline', resolve(values.baseline)]] : [])];
const rounds = Math.max(1, Number(values.runs));
console.log(`long conversation: ${MESSAGES} messages, Chromium with 4x CPU slowdown, ${rounds} round(s)`);
const all = Object.fromEntries(builds.map(([label]) => [label, []]));
const floors = [];
for (let i = 0; i < rounds; i++) {
  // Which build goes first alternates: the first measurement of a round
  // ran slower on a busy machine.
  for (const [label, dir] of i % 2 ? [...builds].reverse() : builds) all[label].push(await measure(dir));
  floors.push(await measureFloor());
  if (rounds > 1) {
    for (const [label] of builds) console.log(row(`${label} #${i + 1}`, all[label][i]));
    console.log(`  floor #${i + 1}   ${floors[i].toFixed(1)} ms`);
  }
}
const medianOf = (runs) => Object.fromEntries(Object.keys(runs[0]).map((k) => [k, median(runs.map((r) => r[k]))]));
const results = builds.map(([label]) => [label, medianOf(all[label])]);
const floor = median(floors);
if (rounds > 1) console.log('  medians:');
for (const [label, r] of results) console.log(row(label, r));
const mine = results[0][1];
console.log(`  bare text field (the machine's floor): input to next frame median ${floor.toFixed(1)} ms; ` +
  `this/floor ${median(all.this.map((r, i) => r.keyMedian / floors[i])).toFixed(2)}`);
if (values.baseline) {
  const ratio = (k) => median(all.this.map((r, i) => r[k] / Math.max(1, all.baseline[i][k]))).toFixed(2);
  console.log(`  ratio this/baseline: input median ${ratio('keyMedian')}, worst ${ratio('keyWorst')}, ` +
    `longest streaming task ${ratio('longest')} (by CPU time ${ratio('longestCpu')})`);
}
console.log(`  targets: median <= 16 ms ${mine.keyMedian <= 16 ? 'met' : 'MISSED'}; ` +
  `no long task over 50 ms while streaming ${mine.over50 === 0 ? 'met' : 'MISSED'} ` +
  `(by CPU time ${mine.cpuOver50 === 0 ? 'met' : 'MISSED'})`);
