import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  POST_LOGIN_REDIRECT_KEY,
  beginSignup,
  completeAppSignIn,
  discoverEntraSignIn,
  startGoogleSignIn,
  type ReturnOutcome,
} from './signIn';
import { APP_SIGN_IN_KEY } from '../native/appSignIn';
import { installShell, jsonResponse, mockBackend, removeShell } from '../test/fakeShell';

const VERIFIER = 'x'.repeat(43);

function storeRecord(provider: string, state: string, ageMs = 0) {
  localStorage.setItem(
    APP_SIGN_IN_KEY,
    JSON.stringify({ provider, state, verifier: VERIFIER, createdAt: Date.now() - ageMs }),
  );
}

beforeEach(() => installShell());
afterEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  removeShell();
});

describe('completing an app sign-in', () => {
  const expired: ReturnOutcome = { kind: 'message', key: 'auth.appSignIn.sessionExpired', loginLink: true };

  it.each<[string, unknown, boolean, ReturnOutcome]>([
    ['no navigation state, signed out', null, false, expired],
    ['no navigation state, signed in', null, true, { kind: 'navigate', to: '/chat' }],
    ['stale state', { provider: 'google', state: 'stale', code: 'c' }, false, expired],
    ['unknown provider', { provider: 'github', state: 'good', code: 'c' }, false, expired],
    [
      'google account exists',
      { provider: 'google', state: 'good', error: 'google_account_exists' },
      false,
      { kind: 'navigate', to: '/login?oauth_error=google_account_exists' },
    ],
    [
      'provider error',
      { provider: 'google', state: 'good', error: 'access_denied' },
      false,
      { kind: 'message', key: 'auth.entraErrors.access_denied', fallback: 'auth.entraErrors.login_failed', loginLink: true },
    ],
    [
      'no code',
      { provider: 'google', state: 'good', code: '' },
      false,
      { kind: 'message', key: 'auth.entraErrors.missing_code', fallback: 'auth.entraErrors.login_failed', loginLink: true },
    ],
  ])('%s', async (_name, navState, signedIn, expected) => {
    storeRecord('google', 'good');
    const backend = mockBackend({});
    expect(await completeAppSignIn(navState, signedIn)).toEqual(expected);
    expect(backend.requests).toEqual([]);
  });

  it('shows the expired message after 15 minutes and leaves a mismatched record alone', async () => {
    storeRecord('entra', 'good', 15 * 60_000 + 1);
    expect(await completeAppSignIn({ provider: 'entra', state: 'good', code: 'c' }, false)).toEqual(expired);
    storeRecord('entra', 'good');
    await completeAppSignIn({ provider: 'entra', state: 'other', code: 'c' }, false);
    expect(localStorage.getItem(APP_SIGN_IN_KEY)).not.toBeNull();
  });

  it.each([
    ['google', '/user/auth/google/exchange'],
    ['entra', '/auth/entra/exchange'],
  ])('exchanges the %s code with the verifier and stores the tokens', async (provider, path) => {
    storeRecord(provider, 'good');
    const backend = mockBackend({
      [`POST ${path}`]: () => jsonResponse({ access_token: 'at', refresh_token: 'rt', user: { email: 'a@b.c' } }),
    });
    const changed = vi.fn();
    window.addEventListener('auth:changed', changed);
    const outcome = await completeAppSignIn({ provider, state: 'good', code: 'the-code' }, false);
    window.removeEventListener('auth:changed', changed);
    expect(outcome).toEqual({ kind: 'navigate', to: '/chat' });
    expect(backend.requests[0].url).toBe(`https://chat.example.test/v1${path}`);
    expect(backend.requests[0].body).toEqual({ code: 'the-code', code_verifier: VERIFIER });
    expect(localStorage.getItem('access_token')).toBe('at');
    expect(localStorage.getItem('refresh_token')).toBe('rt');
    expect(localStorage.getItem(APP_SIGN_IN_KEY)).toBeNull();
    expect(changed).toHaveBeenCalledTimes(1);
  });

  it.each<[string, () => void, string]>([
    ['a pending sign-up', () => beginSignup('business'), '/register/name?type=business&email=a%40b.c'],
    ['a stored target', () => sessionStorage.setItem(POST_LOGIN_REDIRECT_KEY, '/settings?x=1'), '/settings?x=1'],
    ['a target on another site', () => sessionStorage.setItem(POST_LOGIN_REDIRECT_KEY, '//evil.example'), '/chat'],
    ['a backslash target', () => sessionStorage.setItem(POST_LOGIN_REDIRECT_KEY, '/\\evil.example'), '/chat'],
  ])('goes on to %s', async (_name, setup, target) => {
    storeRecord('google', 'good');
    setup();
    mockBackend({ 'POST /user/auth/google/exchange': () => jsonResponse({ access_token: 'at', email: 'a@b.c' }) });
    expect(await completeAppSignIn({ provider: 'google', state: 'good', code: 'c' }, false)).toEqual({
      kind: 'navigate',
      to: target,
    });
    expect(sessionStorage.getItem(POST_LOGIN_REDIRECT_KEY)).toBeNull();
  });

  it.each([
    ['a failed exchange', () => jsonResponse({ message: 'bad code' }, 400)],
    ['an answer without a token', () => jsonResponse({ refresh_token: 'rt' })],
    ['an answer that is not JSON', () => new Response('<html>', { status: 200 })],
  ])('fails with login_failed on %s', async (_name, answer) => {
    storeRecord('google', 'good');
    mockBackend({ 'POST /user/auth/google/exchange': answer });
    expect(await completeAppSignIn({ provider: 'google', state: 'good', code: 'c' }, false)).toEqual({
      kind: 'message',
      key: 'auth.entraErrors.login_failed',
      loginLink: true,
    });
    expect(localStorage.getItem('access_token')).toBeNull();
  });
});

describe('starting sign-ins', () => {
  it('sends the Google start to the system browser with the app parameters', async () => {
    const shell = installShell();
    expect(await startGoogleSignIn('login')).toBe('opened-externally');
    await Promise.resolve();
    const url = new URL(shell.calls[0].args.url as string);
    const state = JSON.parse(localStorage.getItem(APP_SIGN_IN_KEY) ?? '{}').state;
    expect(url.origin + url.pathname).toBe('https://chat.example.test/v1/user/auth/google/start');
    expect(url.searchParams.get('flow')).toBe('login');
    expect(url.searchParams.get('app')).toBe('com.ornix.chat');
    expect(url.searchParams.get('app_state')).toBe(state);
    expect(url.searchParams.get('code_challenge')).toMatch(/^[A-Za-z0-9_-]{43}$/);
  });

  it('refuses a discovery answer that is not a web address', async () => {
    const shell = installShell();
    const backend = mockBackend({
      'POST /auth/entra/discover': () => jsonResponse({ authorize_url: 'javascript:alert(1)' }),
    });
    await expect(discoverEntraSignIn('a@contoso.test')).rejects.toThrow('no usable address');
    expect(backend.requests[0].body).toMatchObject({ email: 'a@contoso.test', app: 'com.ornix.chat' });
    expect(shell.commands()).toEqual([]);
  });
});
