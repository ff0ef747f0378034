import { afterEach, describe, expect, it, vi } from 'vitest';
import { APP_SIGN_IN_KEY, peekAppSignIn, startAppSignIn, takeVerifier } from './appSignIn';
import { base64Url, sha256 } from './encoding';
import { installShell, removeShell } from '../test/fakeShell';

afterEach(() => {
  localStorage.clear();
  removeShell();
});

describe('starting an app sign-in', () => {
  it('stores a verifier and state and answers the S256 challenge', async () => {
    installShell();
    const params = await startAppSignIn('google');
    const rec = JSON.parse(localStorage.getItem(APP_SIGN_IN_KEY) ?? '{}');
    expect(rec.provider).toBe('google');
    expect(rec.verifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(rec.state).toMatch(/^[A-Za-z0-9_-]{32}$/);
    expect(params).toEqual({
      app: 'com.ornix.chat',
      code_challenge: base64Url(await sha256(rec.verifier)),
      app_state: rec.state,
    });
  });

  it.each([
    ['in a browser tab', () => removeShell()],
    ['without deepLinks', () => installShell({ capabilities: ['openExternal'] })],
    ['without an appId', () => installShell({ appId: null })],
    [
      'without Web Crypto',
      () => {
        installShell();
        vi.stubGlobal('crypto', undefined);
      },
    ],
  ])('answers nothing %s', async (_name, setup) => {
    setup();
    expect(await startAppSignIn('entra')).toBeNull();
    expect(localStorage.getItem(APP_SIGN_IN_KEY)).toBeNull();
  });
});

describe('reading the stored record', () => {
  const store = (rec: unknown) => localStorage.setItem(APP_SIGN_IN_KEY, typeof rec === 'string' ? rec : JSON.stringify(rec));
  const now = 1_700_000_000_000;
  const good = { provider: 'google', state: 's', verifier: 'v', createdAt: now - 1000 };

  it.each<[string, unknown, boolean, boolean]>([
    // name, record, counts as present, still stored afterwards
    ['fresh record', good, true, true],
    ['exactly 15 minutes old', { ...good, createdAt: now - 15 * 60_000 }, true, true],
    ['older than 15 minutes', { ...good, createdAt: now - 15 * 60_000 - 1 }, false, false],
    ['unreadable JSON', '{oops', false, false],
    ['no creation time', { ...good, createdAt: 'yesterday' }, false, false],
    ['another provider', { ...good, provider: 'entra' }, false, true],
    ['state not a string', { ...good, state: 5 }, false, true],
    ['verifier not a string', { ...good, verifier: null }, false, true],
  ])('%s', (_name, rec, present, kept) => {
    store(rec);
    expect(peekAppSignIn('google', now) !== null).toBe(present);
    expect(localStorage.getItem(APP_SIGN_IN_KEY) !== null).toBe(kept);
  });

  it('gives the verifier once for the matching state and leaves a mismatch untouched', () => {
    store({ ...good, createdAt: Date.now() });
    expect(takeVerifier('google', 'other')).toBeNull();
    expect(localStorage.getItem(APP_SIGN_IN_KEY)).not.toBeNull();
    expect(takeVerifier('google', 's')).toBe('v');
    expect(takeVerifier('google', 's')).toBeNull();
  });
});
