// Backend requests. Every request carries the signed-in user's bearer token;
// a token the backend no longer accepts is renewed once with the refresh
// token, and only a refused renewal ends the session.
import { apiBase } from '../native/shell';

export const ACCESS_TOKEN_KEY = 'access_token';
export const REFRESH_TOKEN_KEY = 'refresh_token';
export const REFRESH_PATH = '/user/auth/refresh';
// Changes with every sign-in and sign-out, never with a renewal: other pages
// of the app watch it.
export const SESSION_KEY = 'ornix.session';
// Sign-ins, sign-outs and refused renewals; a renewal keeps the same user
// and says nothing.
export const AUTH_CHANGED_EVENT = 'auth:changed';

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    // The backend's code for the failure ("invalid_email"), when it gave one.
    readonly code: string | null = null,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key) || null;
  } catch {
    return null;
  }
}

export function accessToken(): string | null {
  return stored(ACCESS_TOKEN_KEY);
}

export function refreshToken(): string | null {
  return stored(REFRESH_TOKEN_KEY);
}

// Without a new refresh token the stored one is removed: keeping a token
// from an earlier session would renew into the wrong account.
export function setTokens(access: string, refresh: unknown): void {
  localStorage.setItem(ACCESS_TOKEN_KEY, access);
  if (typeof refresh === 'string' && refresh) localStorage.setItem(REFRESH_TOKEN_KEY, refresh);
  else localStorage.removeItem(REFRESH_TOKEN_KEY);
}

export function clearTokens(): void {
  localStorage.removeItem(ACCESS_TOKEN_KEY);
  localStorage.removeItem(REFRESH_TOKEN_KEY);
  localStorage.removeItem(SESSION_KEY);
}

export interface RequestOptions {
  method?: string;
  json?: unknown;
  signal?: AbortSignal;
  headers?: Record<string, string>;
  // Gives up, as on a network failure, when the whole answer has not come
  // by then (each attempt of a request repeated after a renewal on its own).
  timeoutMs?: number;
}

// A connection that died without a reset (after a suspend, on a network that
// changed) leaves a request without an answer for as long as the page lives;
// the engine sets no limit. What the session waits for gives up after this
// long: the renewal, which every request with an expired token joins, and
// the user record, whose retries wait for the attempt under way.
export const GIVE_UP_MS = 30_000;

function timeLimited(signal: AbortSignal | undefined, ms: number | undefined): AbortSignal | undefined {
  if (ms === undefined) return signal;
  const limit = new AbortController();
  const timer = setTimeout(() => limit.abort(new DOMException('The server did not answer in time', 'TimeoutError')), ms);
  if (signal) {
    const follow = () => {
      clearTimeout(timer);
      limit.abort(signal.reason);
    };
    if (signal.aborted) follow();
    else signal.addEventListener('abort', follow, { once: true });
  }
  return limit.signal;
}

function send(path: string, opts: RequestOptions, token: string | null): Promise<Response> {
  const headers: Record<string, string> = { Accept: 'application/json', ...opts.headers };
  if (token) headers.Authorization = `Bearer ${token}`;
  let body: string | undefined;
  if (opts.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(opts.json);
  }
  const signal = timeLimited(opts.signal, opts.timeoutMs);
  return fetch(apiBase() + path, { method: opts.method ?? 'GET', headers, body, signal });
}

export type Renewal = 'renewed' | 'refused' | 'failed';

let renewing: Promise<Renewal> | null = null;

function readTokens(v: unknown): { access: string; refresh: unknown } | null {
  if (!isObject(v) || typeof v.access_token !== 'string' || !v.access_token) return null;
  return { access: v.access_token, refresh: v.refresh_token };
}

async function renew(rejected: string): Promise<Renewal> {
  const refresh = refreshToken();
  if (refresh) {
    let res: Response;
    try {
      res = await fetch(apiBase() + REFRESH_PATH, {
        method: 'POST',
        headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
        body: JSON.stringify({ refresh_token: refresh }),
        signal: timeLimited(undefined, GIVE_UP_MS),
      });
    } catch {
      return 'failed';
    }
    if (res.ok) {
      let tokens: ReturnType<typeof readTokens> = null;
      try {
        tokens = readTokens(await res.json());
      } catch {
        // an unreadable answer renews nothing
      }
      if (!tokens) return 'failed';
      // A sign-in or sign-out while we waited owns the session now.
      if (accessToken() !== rejected) return 'failed';
      setTokens(tokens.access, tokens.refresh ?? refresh);
      return 'renewed';
    }
    // Anything but a refusal (a restarting backend) leaves the session alone.
    if (res.status !== 400 && res.status !== 401 && res.status !== 403) return 'failed';
  }
  // Refused, or nothing to renew with: this session is over.
  if (accessToken() === rejected) {
    clearTokens();
    window.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
  }
  return 'refused';
}

// One renewal at a time: refresh tokens are used once, so a second renewal
// with the same token would be refused and sign the user out.
export function renewSession(rejected: string): Promise<Renewal> {
  const now = accessToken();
  if (now !== rejected) return Promise.resolve(now ? 'renewed' : 'refused');
  if (!renewing) {
    renewing = renew(rejected).finally(() => {
      renewing = null;
    });
  }
  return renewing;
}

export async function apiFetch(path: string, opts: RequestOptions = {}): Promise<Response> {
  const token = accessToken();
  const res = await send(path, opts, token);
  if (res.status !== 401 || !token) return res;
  if ((await renewSession(token)) !== 'renewed') return res;
  return send(path, opts, accessToken());
}

// The backend's own explanation of a failure, when it gave one.
export async function backendMessage(res: Response): Promise<string | null> {
  try {
    return messageOf(await res.json());
  } catch {
    // not JSON: no message
  }
  return null;
}

function messageOf(data: unknown): string | null {
  if (data && typeof data === 'object') {
    for (const key of ['message', 'detail', 'error_description', 'error']) {
      const v = (data as Record<string, unknown>)[key];
      if (typeof v === 'string' && v.trim()) return v.trim().slice(0, 300);
    }
  }
  return null;
}

export async function apiJson<T = unknown>(path: string, opts: RequestOptions = {}, failure?: string): Promise<T> {
  let res: Response;
  try {
    res = await apiFetch(path, opts);
  } catch (err) {
    throw new ApiError(failure ?? (err instanceof Error ? err.message : 'Network error'), 0);
  }
  if (!res.ok) {
    let data: unknown = null;
    try {
      data = await res.json();
    } catch {
      // not JSON: no message
    }
    const msg = messageOf(data) ?? failure ?? `Request failed (${res.status})`;
    const code = isObject(data) && typeof data.error === 'string' && /^[a-z0-9_]{1,64}$/.test(data.error) ? data.error : null;
    throw new ApiError(msg, res.status, code);
  }
  if (res.status === 204) return null as T;
  try {
    return (await res.json()) as T;
  } catch {
    throw new ApiError(failure ?? 'The server sent an unreadable answer', res.status);
  }
}

export function isObject(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}
