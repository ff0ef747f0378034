#!/usr/bin/env node
// A browser's part of the development backend's sign-ins and connectors, for
// sessions where no browser opens (a root session, a machine without one):
// follows the backend's redirects from the address the window offered and
// prints the app link it ends on. A connector ends on the web deployment's
// callback page, which in a browser hands the result to the app; that page's
// rule is applied here. Only loopback addresses are followed.
import { isIP } from 'node:net';

const MAX_HOPS = 10;
const SCHEME_RE = /^[A-Za-z][A-Za-z0-9+.-]*$/;
// The connector callback's state names the app that started it: "<app id>~<token>".
const APP_STATE_RE = /^([A-Za-z][A-Za-z0-9.-]*)~[A-Za-z0-9_-]+$/;

function fail(message) {
  console.error(`[dev] ${message}`);
  process.exit(1);
}

function loopback(url) {
  const host = url.hostname.replace(/^\[|\]$/g, '');
  return host === 'localhost' || host === '::1' || (isIP(host) === 4 && host.startsWith('127.'));
}

function webAddress(text, base) {
  let url;
  try {
    url = new URL(text, base);
  } catch {
    return null;
  }
  return url;
}

const start = process.argv[2];
if (process.argv.length !== 3 || !start) fail('usage: node scripts/dev-follow.mjs URL');
let url = webAddress(start);
if (!url || !/^https?:$/.test(url.protocol)) fail('the address must be an http address');

for (let hop = 0; hop < MAX_HOPS; hop += 1) {
  if (!loopback(url)) fail(`not following ${url.origin}: only the development backend on this machine`);
  let res;
  try {
    res = await fetch(url, { redirect: 'manual' });
  } catch (err) {
    fail(`${url.origin} does not answer (${err.cause?.code ?? err.cause?.message ?? err.message}); is scripts/dev.sh running?`);
  }
  const location = res.headers.get('location');
  if (res.status >= 300 && res.status < 400 && location) {
    const next = webAddress(location, url);
    if (!next) fail('the backend redirected to an address that does not parse');
    const scheme = next.protocol.slice(0, -1);
    if (scheme !== 'http' && scheme !== 'https') {
      if (!SCHEME_RE.test(scheme)) fail('the backend redirected to an address that does not parse');
      console.log(next.href);
      process.exit(0);
    }
    url = next;
    continue;
  }
  if (res.ok && url.pathname === '/integrations/mcp/callback') {
    const app = APP_STATE_RE.exec(url.searchParams.get('state') ?? '');
    if (!app) fail('the connector did not start in an app (its state names none)');
    const query = new URLSearchParams();
    for (const key of ['code', 'state', 'error', 'error_description']) {
      const value = url.searchParams.get(key);
      if (value) query.set(key, value);
    }
    console.log(`${app[1]}://mcp/callback?${query}`);
    process.exit(0);
  }
  let detail = '';
  try {
    const body = await res.json();
    if (typeof body?.message === 'string') detail = `: ${body.message}`;
  } catch {
    // not JSON
  }
  fail(`the backend answered ${res.status} at ${url.pathname}${detail}, with no link into the app`);
}
fail(`more than ${MAX_HOPS} redirects`);
