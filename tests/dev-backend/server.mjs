#!/usr/bin/env node
// Starts the development backend on loopback and prints its URL.
import { isIP } from 'node:net';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { DEFAULTS, createBackend } from './backend.mjs';

const USAGE = `usage: node server.mjs [options]
  --port N             port to listen on (default ${DEFAULTS.port}; 0 picks a free one)
  --host ADDR          loopback address to bind (default ${DEFAULTS.host})
  --public-url URL     address the backend is reached at (default http://HOST:PORT)
  --web-origin URL     origin of the web deployment (default: the public URL's origin)
  --web-root DIR       serve a built web client (web/dist) for paths outside /v1/
  --app-id ID          app identifier a sign-in may return to (repeatable; replaces the defaults)
  --allow-origin O     extra page origin for CORS (repeatable; ornix://localhost is always allowed)
  --chunk-delay MS     pause between streamed answer pieces (default ${DEFAULTS.chunkDelayMs})
  --answer-delay MS    pause before an answer starts (default ${DEFAULTS.answerDelayMs})
  --push-disabled      answer the push configuration with enabled false
  --auth-error CODE    end every sign-in start on the app link with error=CODE
  --dev-token TOKEN    accept TOKEN as the bearer token of a development user (it never expires)
  --access-ttl SECONDS access tokens expire after SECONDS (default 0: never); the refresh token renews them
  --state-file FILE    keep users, sessions, settings, devices and conversations in FILE across restarts
  --quiet              do not log requests`;

function fail(message) {
  console.error(`${message}\n\n${USAGE}`);
  process.exit(2);
}

let args;
try {
  args = parseArgs({
    options: {
      port: { type: 'string' },
      host: { type: 'string' },
      'public-url': { type: 'string' },
      'web-origin': { type: 'string' },
      'web-root': { type: 'string' },
      'app-id': { type: 'string', multiple: true },
      'allow-origin': { type: 'string', multiple: true },
      'chunk-delay': { type: 'string' },
      'answer-delay': { type: 'string' },
      'push-disabled': { type: 'boolean' },
      'auth-error': { type: 'string' },
      'dev-token': { type: 'string' },
      'access-ttl': { type: 'string' },
      'state-file': { type: 'string' },
      quiet: { type: 'boolean' },
      help: { type: 'boolean' },
    },
  }).values;
} catch (err) {
  fail(err.message);
}
if (args.help) {
  console.log(USAGE);
  process.exit(0);
}

function integer(name, value, fallback, max) {
  if (value === undefined) return fallback;
  if (!/^\d+$/.test(value) || Number(value) > max) fail(`--${name} must be a whole number up to ${max}`);
  return Number(value);
}

function origin(name, value) {
  if (value === undefined) return null;
  try {
    const u = new URL(value);
    if (!/^https?:$/.test(u.protocol)) throw new Error();
    return u.origin;
  } catch {
    return fail(`--${name} must be an http or https URL`);
  }
}

const host = args.host ?? DEFAULTS.host;
const loopback = host === 'localhost' || (isIP(host) === 4 && host.startsWith('127.')) || host === '::1';
if (!loopback) fail('--host must be a loopback address: the development backend has no real sign-in');
if (args['auth-error'] !== undefined && !/^[a-z0-9_]{1,64}$/.test(args['auth-error'])) {
  fail('--auth-error must be a short error code (a-z, 0-9, _)');
}
if (args['dev-token'] !== undefined && !/^[A-Za-z0-9._~-]{16,}$/.test(args['dev-token'])) {
  fail('--dev-token must be at least 16 characters of A-Z a-z 0-9 . _ ~ -');
}
for (const id of args['app-id'] ?? []) {
  if (!/^[A-Za-z][A-Za-z0-9+.-]*$/.test(id)) fail(`--app-id ${id} is not a URL scheme`);
}

let backend;
try {
  backend = createBackend({
    host,
    port: integer('port', args.port, DEFAULTS.port, 65535),
    publicUrl: origin('public-url', args['public-url']),
    webOrigin: origin('web-origin', args['web-origin']),
    webRoot: args['web-root'] ?? null,
    appIds: args['app-id'] ?? DEFAULTS.appIds,
    allowOrigins: [...DEFAULTS.allowOrigins, ...(args['allow-origin'] ?? [])],
    chunkDelayMs: integer('chunk-delay', args['chunk-delay'], DEFAULTS.chunkDelayMs, 60000),
    answerDelayMs: integer('answer-delay', args['answer-delay'], DEFAULTS.answerDelayMs, 600000),
    pushEnabled: !args['push-disabled'],
    authError: args['auth-error'] ?? null,
    devToken: args['dev-token'] ?? null,
    accessTtlMs: integer('access-ttl', args['access-ttl'], 0, 86400) * 1000,
    stateFile: args['state-file'] ? resolve(args['state-file']) : null,
    quiet: !!args.quiet,
  });
} catch (err) {
  console.error(`could not start: ${err.message}`);
  process.exit(1);
}

try {
  const url = await backend.listen();
  // First line of standard output: the URL, for scripts that start us.
  console.log(url);
} catch (err) {
  console.error(`could not listen: ${err.message}`);
  process.exit(1);
}

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    backend.close().then(() => process.exit(0));
    setTimeout(() => process.exit(0), 1000).unref();
  });
}
