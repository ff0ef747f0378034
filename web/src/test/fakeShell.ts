// A stand-in for the desktop shell: the native info record and a command
// bridge that records every call and answers from a table of handlers.
import { vi } from 'vitest';
import { resetShell } from '../native/shell';
import { resetLinks } from '../native/links';
import type { Capability, CommandName } from '../native/bridge';

export type Handler = (args: Record<string, unknown>) => unknown;

// Names are the shell's declared commands, so a test that waits for a command
// the shell no longer has fails the type check.
export interface FakeShell {
  calls: { cmd: CommandName; args: Record<string, unknown> }[];
  handlers: Partial<Record<CommandName, Handler>>;
  commands(): CommandName[];
}

// What this desktop shell lists at most: every capability but those only
// other platforms' shells offer.
export const ALL_CAPS: Capability[] = [
  'openExternal',
  'downloads',
  'nativeLog',
  'webBundleUpdates',
  'deepLinks',
  'systemAudio',
  'print',
  'notifications',
];

export function installShell(
  opts: {
    capabilities?: Capability[];
    appId?: string | null;
    webOrigin?: string;
    platform?: string;
    info?: boolean;
  } = {},
): FakeShell {
  const fake: FakeShell = {
    calls: [],
    handlers: {},
    commands: () => fake.calls.map((c) => c.cmd),
  };
  window.__ORNIX_IPC__ = {
    invoke: (cmd: string, args: Record<string, unknown> = {}) => {
      fake.calls.push({ cmd: cmd as CommandName, args });
      const h = fake.handlers[cmd as CommandName];
      if (!h) return Promise.resolve(null);
      try {
        return Promise.resolve(h(args));
      } catch (err) {
        return Promise.reject(err);
      }
    },
  };
  if (opts.info !== false) {
    window.__ORNIX_NATIVE__ = Object.freeze({
      platform: opts.platform ?? 'linux',
      shellVersion: '1.0.0',
      bridgeVersion: 1,
      flavor: 'prod',
      webOrigin: opts.webOrigin ?? 'https://chat.example.test',
      updateOrigin: opts.webOrigin ?? 'https://chat.example.test',
      webBuild: null,
      appId: opts.appId === undefined ? 'com.ornix.chat' : opts.appId,
      capabilities: opts.capabilities ?? ALL_CAPS,
      verboseLogging: false,
    });
  } else {
    delete window.__ORNIX_NATIVE__;
  }
  resetShell();
  resetLinks();
  return fake;
}

export function removeShell(): void {
  delete window.__ORNIX_IPC__;
  delete window.__ORNIX_NATIVE__;
  delete window.__ORNIX_NATIVE_OPEN_URL__;
  resetShell();
  resetLinks();
}

export function jsonResponse(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

// Routes fetch calls by "METHOD path" (path relative to the API base).
// What a connection that died without a reset answers: nothing, until the
// request is given up.
export function noAnswer(signal: AbortSignal | null | undefined): Promise<Response> {
  return new Promise((_resolve, reject) => {
    signal?.addEventListener('abort', () => reject(signal.reason), { once: true });
  });
}

export function mockBackend(
  routes: Record<string, (body: unknown, url: string, signal?: AbortSignal | null) => Response | Promise<Response>>,
) {
  const requests: { method: string; url: string; body: unknown; headers: Headers }[] = [];
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    const method = (init.method ?? 'GET').toUpperCase();
    const body = typeof init.body === 'string' ? JSON.parse(init.body) : undefined;
    requests.push({ method, url, body, headers: new Headers(init.headers) });
    const path = url.replace(/^.*?\/v1(?=\/)/, '');
    const route = routes[`${method} ${path}`];
    if (!route) return jsonResponse({ message: `no route ${method} ${path}` }, 404);
    return route(body, url, init.signal);
  });
  vi.stubGlobal('fetch', fetchMock);
  return { requests, fetchMock };
}
