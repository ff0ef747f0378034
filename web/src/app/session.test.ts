import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { jsonResponse, mockBackend, noAnswer, removeShell } from '../test/fakeShell';

// The session module keeps its state for the page's life: each test gets a
// fresh copy.
async function fresh() {
  vi.resetModules();
  const api = await import('./api');
  const session = await import('./session');
  return { api, session };
}

const USER = { id: 'u1', email: 'ann@example.test' };

beforeEach(() => {
  removeShell();
  localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

function signIn(access = 'at-old', refresh: string | null = 'rt-old') {
  localStorage.setItem('access_token', access);
  if (refresh) localStorage.setItem('refresh_token', refresh);
}

describe('token renewal', () => {
  it.each<[string, () => Response | Promise<Response>, string | null, string | null, number, boolean]>([
    // name, refresh answer, access and refresh token after, status seen, signed out
    ['renews and repeats the request', () => jsonResponse({ access_token: 'at-new', refresh_token: 'rt-new' }), 'at-new', 'rt-new', 200, false],
    ['keeps the refresh token the answer did not replace', () => jsonResponse({ access_token: 'at-new' }), 'at-new', 'rt-old', 200, false],
    ['signs out when the renewal is refused', () => jsonResponse({ error: 'invalid_grant' }, 401), null, null, 401, true],
    ['signs out on a refusal as 400', () => jsonResponse({ error: 'invalid_grant' }, 400), null, null, 401, true],
    ['stays signed in while the backend restarts', () => jsonResponse({}, 503), 'at-old', 'rt-old', 401, false],
    ['stays signed in when the network is down', () => Promise.reject(new TypeError('Failed to fetch')), 'at-old', 'rt-old', 401, false],
    ['stays signed in on an unreadable answer', () => new Response('<html>'), 'at-old', 'rt-old', 401, false],
  ])('%s', async (_name, refreshAnswer, access, refresh, status, signedOut) => {
    const { api } = await fresh();
    signIn();
    // The repeated request carries the new token and passes.
    const { requests } = mockBackend({
      'GET /user/privacy-settings': () =>
        localStorage.getItem('access_token') === 'at-new' ? jsonResponse({ settings: {} }) : jsonResponse({}, 401),
      'POST /user/auth/refresh': refreshAnswer,
    });
    const events = vi.fn();
    window.addEventListener('auth:changed', events);
    const res = await api.apiFetch('/user/privacy-settings');
    window.removeEventListener('auth:changed', events);

    expect(res.status).toBe(status);
    expect(localStorage.getItem('access_token')).toBe(access);
    expect(localStorage.getItem('refresh_token')).toBe(refresh);
    expect(events).toHaveBeenCalledTimes(signedOut ? 1 : 0);
    const renewal = requests.find((r) => r.url.endsWith('/user/auth/refresh'));
    expect(renewal?.body).toEqual({ refresh_token: 'rt-old' });
  });

  it('renews once for requests that fail together, and not at all without a token', async () => {
    const { api } = await fresh();
    signIn();
    let renewals = 0;
    const { requests } = mockBackend({
      'GET /a': () => jsonResponse({}, 401),
      'GET /b': () => jsonResponse({}, 401),
      'POST /user/auth/refresh': async () => {
        renewals += 1;
        await new Promise((r) => setTimeout(r, 5));
        return jsonResponse({ access_token: `at-${renewals}`, refresh_token: `rt-${renewals}` });
      },
    });
    await Promise.all([api.apiFetch('/a'), api.apiFetch('/b')]);
    expect(renewals).toBe(1);
    const repeated = requests.filter((r) => r.headers.get('Authorization') === 'Bearer at-1').map((r) => r.url);
    expect(repeated.map((u) => u.replace(/^.*\/v1/, ''))).toEqual(['/a', '/b']);

    localStorage.clear();
    await api.apiFetch('/a');
    expect(renewals).toBe(1);
  });

  it('gives up on a renewal that never answers and renews with the next request', async () => {
    vi.useFakeTimers();
    const { api } = await fresh();
    signIn();
    let stalled = true;
    mockBackend({
      'GET /a': () =>
        localStorage.getItem('access_token') === 'at-new' ? jsonResponse({ ok: true }) : jsonResponse({}, 401),
      'POST /user/auth/refresh': (_body, _url, signal) =>
        stalled ? noAnswer(signal) : jsonResponse({ access_token: 'at-new', refresh_token: 'rt-new' }),
    });
    const first = api.apiFetch('/a');
    // A second request with the expired token joins the renewal under way.
    const joined = api.apiFetch('/a');
    await vi.advanceTimersByTimeAsync(api.GIVE_UP_MS);
    expect([(await first).status, (await joined).status]).toEqual([401, 401]);
    expect(localStorage.getItem('refresh_token')).toBe('rt-old');

    stalled = false;
    expect((await api.apiFetch('/a')).status).toBe(200);
    expect(localStorage.getItem('access_token')).toBe('at-new');
  });

  it('leaves a sign-in that happened during the renewal alone', async () => {
    const { api } = await fresh();
    signIn();
    mockBackend({
      'GET /a': () => jsonResponse({}, 401),
      'POST /user/auth/refresh': async () => {
        signIn('at-other-user', 'rt-other-user');
        return jsonResponse({ access_token: 'at-new', refresh_token: 'rt-new' });
      },
    });
    expect((await api.apiFetch('/a')).status).toBe(401);
    expect(localStorage.getItem('access_token')).toBe('at-other-user');
    expect(localStorage.getItem('refresh_token')).toBe('rt-other-user');
  });
});

describe('loading the user', () => {
  it.each<[number, number, number]>([
    // failures so far, random, delay
    [1, 0.5, 1000],
    [2, 0.5, 2000],
    [4, 0.5, 8000],
    [5, 0.5, 16000],
    [6, 0.5, 30000],
    [60, 0.5, 30000],
    [1, 0, 750],
    [6, 1, 37500],
  ])('waits after %i failures (random %f) %i ms', async (failures, random, delay) => {
    const { session } = await fresh();
    expect(session.retryDelay(failures, random)).toBe(delay);
  });

  it('waits for the backend at launch and comes back by itself', async () => {
    vi.useFakeTimers();
    signIn('dev-token', null);
    const { session } = await fresh();
    let up = false;
    const { requests } = mockBackend({
      'GET /user/me': () => (up ? jsonResponse(USER) : jsonResponse({ message: 'restarting' }, 503)),
    });
    await session.loadUser();
    expect(session.sessionStatus()).toBe('offline');
    expect(session.currentUser()).toBeNull();
    expect(localStorage.getItem('access_token')).toBe('dev-token');

    await vi.advanceTimersByTimeAsync(1250);
    expect(requests).toHaveLength(2);
    expect(session.sessionStatus()).toBe('offline');

    up = true;
    await vi.advanceTimersByTimeAsync(2500);
    expect(requests).toHaveLength(3);
    expect(session.sessionStatus()).toBe('ready');
    expect(session.currentUser()).toEqual({ id: 'u1', email: 'ann@example.test', name: null });

    // Nothing more is asked once the user is there.
    await vi.advanceTimersByTimeAsync(120_000);
    expect(requests).toHaveLength(3);
  });

  it('asks again at once when the network comes back or the window is looked at', async () => {
    vi.useFakeTimers();
    signIn('dev-token', null);
    const { session } = await fresh();
    let answers = [() => Promise.reject(new TypeError('Failed to fetch'))] as (() => Promise<Response> | Response)[];
    const { requests } = mockBackend({ 'GET /user/me': () => answers.shift()!() });
    await session.loadUser();
    expect(session.sessionStatus()).toBe('offline');

    answers = [() => jsonResponse({}, 502), () => jsonResponse(USER)];
    window.dispatchEvent(new Event('online'));
    await vi.advanceTimersByTimeAsync(0);
    expect(requests).toHaveLength(2);
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(0);
    expect(requests).toHaveLength(3);
    expect(session.sessionStatus()).toBe('ready');

    // Online again while ready: no request.
    window.dispatchEvent(new Event('online'));
    await vi.advanceTimersByTimeAsync(0);
    expect(requests).toHaveLength(3);
  });

  it.each<[string, boolean]>([
    // name, the user record itself stalls (else the renewal does)
    ['a user record that never comes', true],
    ['a renewal that never answers', false],
  ])('counts %s as offline and comes back by itself', async (_name, recordStalls) => {
    vi.useFakeTimers();
    signIn('at-old', 'rt-old');
    const { api, session } = await fresh();
    let stalled = true;
    const { requests } = mockBackend({
      'GET /user/me': (_body, _url, signal) => {
        if (stalled && recordStalls) return noAnswer(signal);
        return localStorage.getItem('access_token') === 'at-new' ? jsonResponse(USER) : jsonResponse({}, 401);
      },
      'POST /user/auth/refresh': (_body, _url, signal) =>
        stalled && !recordStalls ? noAnswer(signal) : jsonResponse({ access_token: 'at-new', refresh_token: 'rt-new' }),
    });
    if (recordStalls) localStorage.setItem('access_token', 'at-new');
    void session.loadUser();
    await vi.advanceTimersByTimeAsync(api.GIVE_UP_MS);
    expect(session.sessionStatus()).toBe('offline');
    expect(localStorage.getItem('refresh_token')).not.toBeNull();

    stalled = false;
    await vi.advanceTimersByTimeAsync(api.GIVE_UP_MS);
    expect(session.sessionStatus()).toBe('ready');
    expect(session.currentUser()).toMatchObject({ id: 'u1' });
    expect(requests.filter((r) => r.url.endsWith('/user/me')).length).toBeGreaterThan(1);
  });

  it('signs out only when the backend refuses to renew the session', async () => {
    signIn('at-old', 'rt-old');
    const { session } = await fresh();
    mockBackend({
      'GET /user/me': () => jsonResponse({}, 401),
      'POST /user/auth/refresh': () => jsonResponse({ error: 'invalid_grant' }, 401),
    });
    await session.loadUser();
    await new Promise((r) => setTimeout(r, 0));
    expect(session.sessionStatus()).toBe('signed-out');
    expect(localStorage.getItem('access_token')).toBeNull();
  });

  it('keeps the user of a renewed token', async () => {
    signIn('at-old', 'rt-old');
    const { session } = await fresh();
    mockBackend({
      'GET /user/me': () =>
        localStorage.getItem('access_token') === 'at-new' ? jsonResponse(USER) : jsonResponse({}, 401),
      'POST /user/auth/refresh': () => jsonResponse({ access_token: 'at-new', refresh_token: 'rt-new' }),
    });
    expect(await session.loadUser()).toMatchObject({ id: 'u1' });
    expect(session.sessionStatus()).toBe('ready');
  });
});

describe('one session across the pages of the app', () => {
  // What another page of the app does to the shared storage, as this page hears it.
  function elsewhere(key: string, newValue: string | null) {
    const oldValue = localStorage.getItem(key);
    if (newValue === null) localStorage.removeItem(key);
    else localStorage.setItem(key, newValue);
    window.dispatchEvent(new StorageEvent('storage', { key, oldValue, newValue }));
  }

  it.each<[string, () => void, number]>([
    ['a sign-out there signs this page out, once for its several keys', () => {
      elsewhere('refresh_token', null);
      elsewhere('access_token', null);
      elsewhere('ornix.session', null);
    }, 1],
    ['a sign-in there as another user follows here', () => {
      elsewhere('access_token', 'at-other');
      elsewhere('ornix.session', 'mark-2');
    }, 1],
    ['a renewal there changes nothing here', () => {
      elsewhere('access_token', 'at-renewed');
      elsewhere('refresh_token', 'rt-renewed');
    }, 0],
    ['storage cleared there signs this page out', () => {
      localStorage.clear();
      window.dispatchEvent(new StorageEvent('storage', { key: null }));
    }, 1],
    ['other keys change nothing', () => elsewhere('ornix.lang', 'de'), 0],
  ])('%s', async (_name, happen, changes) => {
    const { session } = await fresh();
    signIn();
    localStorage.setItem('ornix.session', 'mark-1');
    const stop = session.watchOtherPages();
    const seen = vi.fn();
    window.addEventListener('auth:changed', seen);
    happen();
    window.removeEventListener('auth:changed', seen);
    stop();
    expect(seen).toHaveBeenCalledTimes(changes);
  });

  it.each<[string, () => void, boolean]>([
    ['signed out while it slept', () => localStorage.removeItem('access_token'), true],
    ['nothing changed', () => undefined, false],
  ])('a page back from the back/forward cache stays hidden until it checked the session: %s', async (_name, meanwhile, changed) => {
    const { session } = await fresh();
    signIn();
    const stop = session.watchOtherPages();
    const seen = vi.fn();
    window.addEventListener('auth:changed', seen);
    window.dispatchEvent(Object.assign(new Event('pagehide'), { persisted: true }));
    expect(document.documentElement.classList.contains('suspended')).toBe(true);
    meanwhile();
    window.dispatchEvent(Object.assign(new Event('pageshow'), { persisted: true }));
    expect(seen).toHaveBeenCalledTimes(changed ? 1 : 0);
    await vi.waitFor(() => expect(document.documentElement.classList.contains('suspended')).toBe(false));
    window.removeEventListener('auth:changed', seen);
    stop();
  });

  it('marks sign-ins for other pages, and clears the mark at sign-out', async () => {
    const { session } = await fresh();
    session.storeTokens('at-1', 'rt-1');
    const mark = localStorage.getItem('ornix.session');
    expect(mark).toBeTruthy();
    session.storeTokens('at-2', 'rt-2');
    expect(localStorage.getItem('ornix.session')).not.toBe(mark);
    const signedOut = vi.fn();
    window.addEventListener('ornix:signed-out', signedOut);
    session.signOut();
    window.removeEventListener('ornix:signed-out', signedOut);
    expect(localStorage.getItem('ornix.session')).toBeNull();
    expect(signedOut).toHaveBeenCalledTimes(1);
  });
});
