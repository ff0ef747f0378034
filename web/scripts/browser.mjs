// What the accessibility pass and the long-conversation benchmark share: the
// development backend serving a built client, and Debian's Chromium driven
// over the DevTools protocol (playwright-core, with the browser the machine
// has: nothing is downloaded).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = dirname(fileURLToPath(import.meta.url));
export const REPO = resolve(HERE, '../..');
export const DEV_TOKEN = 'dev-token-browser-checks-0123456789';

export function chromiumPath() {
  for (const candidate of [process.env.ORNIX_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (candidate && existsSync(candidate)) return candidate;
  }
  throw new Error('Chromium is not installed: scripts/deps.sh installs Debian\'s chromium package');
}

// The development backend with a development user, serving `webRoot`.
export async function startBackend(webRoot, extra = []) {
  const proc = spawn(
    process.execPath,
    [join(REPO, 'tests/dev-backend/server.mjs'), '--port', '0', '--quiet', '--dev-token', DEV_TOKEN,
      '--web-root', webRoot, ...extra],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const origin = await new Promise((resolveUrl, reject) => {
    createInterface({ input: proc.stdout }).once('line', resolveUrl);
    proc.once('exit', (code) => reject(new Error(`the development backend ended (${code})`)));
  });
  const call = async (method, path, body) => {
    const res = await fetch(`${origin}/v1${path}`, {
      method,
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${DEV_TOKEN}` },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status}`);
    return res.status === 204 ? null : res.json();
  };
  return { origin, call, close: () => proc.kill() };
}

// Chromium as this machine runs it: headless, no sandbox as root, no
// background traffic, a fresh profile.
export async function launchChromium() {
  const profile = mkdtempSync(join(tmpdir(), 'ornix-chromium-'));
  const args = [
    '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-first-run', '--disable-quic', '--disable-dev-shm-usage',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Starts a page signed in as the development user (or signed out).
export async function signedInPage(context, origin, { signedIn = true, lang = 'en' } = {}) {
  const page = await context.newPage();
  await page.addInitScript(
    ([token, signed, language]) => {
      try {
        if (!signed) localStorage.removeItem('access_token');
        else if (!localStorage.getItem('access_token')) localStorage.setItem('access_token', token);
        localStorage.setItem('ornix.lang', language);
      } catch {
        // a page without storage (about:blank)
      }
    },
    [DEV_TOKEN, signedIn, lang],
  );
  await page.goto(`${origin}/index.html`);
  return page;
}
