// The signed-in user: tokens in localStorage, the user record from the
// backend. A user record that cannot be loaded (backend restarting, network
// down at launch) keeps the session and is asked for again with a growing
// pause, at once when the network comes back or the window is looked at.
import {
  ACCESS_TOKEN_KEY,
  AUTH_CHANGED_EVENT,
  GIVE_UP_MS,
  SESSION_KEY,
  accessToken,
  apiJson,
  clearTokens,
  isObject,
  setTokens,
} from './api';

// The user signed out here (detail: their id, or null when unknown).
export const SIGNED_OUT_EVENT = 'ornix:signed-out';

export interface User {
  id: string;
  email: string | null;
  name: string | null;
}

// "offline": signed in, but the user record could not be loaded yet.
export type SessionStatus = 'signed-out' | 'loading' | 'ready' | 'offline';

type Listener = () => void;
const listeners = new Set<Listener>();
let user: User | null = null;
let status: SessionStatus = accessToken() ? 'loading' : 'signed-out';
// Changes with every sign-in and sign-out (not with a renewed token): an
// answer for an earlier session is not our user.
let epoch = 0;
let loading: Promise<User | null> | null = null;
let loadingEpoch = -1;
let failures = 0;
let retryTimer: ReturnType<typeof setTimeout> | null = null;

export function currentUser(): User | null {
  return user;
}

export function currentUserId(): string | null {
  return user?.id ?? null;
}

export function signedIn(): boolean {
  return accessToken() !== null;
}

export function sessionStatus(): SessionStatus {
  return status;
}

export function subscribeSession(fn: Listener): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function emit(): void {
  for (const fn of listeners) fn();
}

// A sign-in writes a new session mark, which other pages of the app see
// change (a renewal keeps it: the same user stays signed in).
export function storeTokens(access: string, refresh: unknown): void {
  // The mark first: a page that sees the new token then sees one change.
  try {
    localStorage.setItem(SESSION_KEY, `${Date.now().toString(36)}.${Math.random().toString(36).slice(2)}`);
  } catch {
    // other pages learn of it at their next request
  }
  setTokens(access, refresh);
  window.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
}

export function signOut(): void {
  const id = user?.id ?? null;
  clearTokens();
  window.dispatchEvent(new CustomEvent(SIGNED_OUT_EVENT, { detail: id }));
  window.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
}

// The session as this page last saw it: the access token and the mark.
function sessionSeen(): string {
  try {
    return accessToken() === null ? 'out' : `in:${localStorage.getItem(SESSION_KEY) ?? ''}`;
  } catch {
    return '';
  }
}

// Another page of the app signed in or out (or a renewal there was refused):
// this page follows at once. A renewal changes only the token and is not seen.
export function watchOtherPages(win: Window = window): () => void {
  let last = sessionSeen();
  const onAuth = () => {
    last = sessionSeen();
  };
  const onStorage = (e: StorageEvent) => {
    if (e.key !== null && e.key !== SESSION_KEY && e.key !== ACCESS_TOKEN_KEY) return;
    // A sign-out elsewhere removes several keys; this page follows once.
    if (sessionSeen() === last) return;
    win.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
  };
  // A page kept in the back/forward cache heard nothing while it slept; it is
  // hidden as it goes (so it comes back hidden) and shown again once it has
  // checked the session.
  let seen = '';
  const onHide = (e: PageTransitionEvent) => {
    if (!e.persisted) return;
    seen = sessionSeen();
    win.document.documentElement.classList.add('suspended');
  };
  const onShow = (e: PageTransitionEvent) => {
    if (!e.persisted) return;
    if (sessionSeen() !== seen) win.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
    // The screens follow the session on their next render; show them after it.
    win.requestAnimationFrame(() => win.document.documentElement.classList.remove('suspended'));
  };
  win.addEventListener(AUTH_CHANGED_EVENT, onAuth);
  win.addEventListener('storage', onStorage);
  win.addEventListener('pagehide', onHide);
  win.addEventListener('pageshow', onShow);
  return () => {
    win.removeEventListener(AUTH_CHANGED_EVENT, onAuth);
    win.removeEventListener('storage', onStorage);
    win.removeEventListener('pagehide', onHide);
    win.removeEventListener('pageshow', onShow);
  };
}

export function readUser(v: unknown): User | null {
  if (!isObject(v)) return null;
  const id = typeof v.id === 'string' || typeof v.id === 'number' ? String(v.id) : '';
  if (!id) return null;
  return {
    id,
    email: typeof v.email === 'string' ? v.email : null,
    name: typeof v.name === 'string' ? v.name : null,
  };
}

export const RETRY_FIRST_MS = 1000;
export const RETRY_MAX_MS = 30_000;

// The pause before attempt `failures` + 1: doubling from one second up to
// thirty, spread by a quarter either way so that many clients coming back
// after a backend restart do not arrive in step.
export function retryDelay(failures: number, random: number = Math.random()): number {
  const base = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** Math.min(failures - 1, 10));
  return Math.round(base * (0.75 + 0.5 * random));
}

function cancelRetry(): void {
  if (retryTimer !== null) clearTimeout(retryTimer);
  retryTimer = null;
}

function scheduleRetry(): void {
  cancelRetry();
  retryTimer = setTimeout(() => {
    retryTimer = null;
    void loadUser();
  }, retryDelay(failures));
}

async function fetchUser(mine: number): Promise<User | null> {
  let loaded: User | null = null;
  try {
    const data = await apiJson('/user/me', { timeoutMs: GIVE_UP_MS });
    loaded = readUser(isObject(data) && 'user' in data ? data.user : data);
  } catch {
    // handled below with the unreadable answer
  }
  if (epoch !== mine) return user;
  if (loaded) {
    user = loaded;
    status = 'ready';
    failures = 0;
  } else if (!signedIn()) {
    // The backend refused to renew the session (see apiFetch).
    user = null;
    status = 'signed-out';
  } else if (!user) {
    // A user we already know stays; only a session without one waits here.
    failures += 1;
    status = 'offline';
    scheduleRetry();
  }
  return user;
}

export function loadUser(): Promise<User | null> {
  if (!signedIn()) {
    cancelRetry();
    user = null;
    status = 'signed-out';
    emit();
    return Promise.resolve(null);
  }
  if (loading && loadingEpoch === epoch) return loading;
  cancelRetry();
  if (status === 'signed-out') status = 'loading';
  const run = fetchUser(epoch).finally(() => {
    if (loading === run) loading = null;
    emit();
  });
  loading = run;
  loadingEpoch = epoch;
  return run;
}

// Asks again now when the session is waiting for the backend.
export function retrySession(): void {
  if (status === 'offline' && !(loading && loadingEpoch === epoch)) void loadUser();
}

window.addEventListener(AUTH_CHANGED_EVENT, () => {
  epoch += 1;
  user = null;
  failures = 0;
  status = signedIn() ? 'loading' : 'signed-out';
  void loadUser();
});
window.addEventListener('online', retrySession);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') retrySession();
});
