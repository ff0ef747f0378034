// Backend requests. Every request carries the signed-in user's bearer token.
import { apiBase } from '../native/shell';

export const ACCESS_TOKEN_KEY = 'access_token';
export const REFRESH_TOKEN_KEY = 'refresh_token';

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export function accessToken(): string | null {
  try {
    return localStorage.getItem(ACCESS_TOKEN_KEY) || null;
  } catch {
    return null;
  }
}

export interface RequestOptions {
  method?: string;
  json?: unknown;
  signal?: AbortSignal;
  headers?: Record<string, string>;
}

export async function apiFetch(path: string, opts: RequestOptions = {}): Promise<Response> {
  const headers: Record<string, string> = { Accept: 'application/json', ...opts.headers };
  const token = accessToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  let body: string | undefined;
  if (opts.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(opts.json);
  }
  return fetch(apiBase() + path, { method: opts.method ?? 'GET', headers, body, signal: opts.signal });
}

// The backend's own explanation of a failure, when it gave one.
export async function backendMessage(res: Response): Promise<string | null> {
  try {
    const data: unknown = await res.json();
    if (data && typeof data === 'object') {
      for (const key of ['message', 'detail', 'error_description', 'error']) {
        const v = (data as Record<string, unknown>)[key];
        if (typeof v === 'string' && v.trim()) return v.trim().slice(0, 300);
      }
    }
  } catch {
    // not JSON: no message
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
    const msg = (await backendMessage(res)) ?? failure ?? `Request failed (${res.status})`;
    throw new ApiError(msg, res.status);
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
