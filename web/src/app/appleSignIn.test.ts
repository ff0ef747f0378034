import { afterEach, describe, expect, it } from 'vitest';
import { signInWithApple } from './appleSignIn';
import { hex, sha256 } from '../native/encoding';
import { ALL_CAPS, installShell, jsonResponse, mockBackend, removeShell } from '../test/fakeShell';

afterEach(() => {
  localStorage.clear();
  removeShell();
});

const withApple = (platform = 'linux') => installShell({ capabilities: [...ALL_CAPS, 'appleSignIn'], platform });

describe('Sign in with Apple', () => {
  it('is refused without the capability and calls nothing', async () => {
    const shell = installShell();
    const backend = mockBackend({});
    await expect(signInWithApple()).rejects.toThrow('Sign in with Apple is not available on this platform');
    expect(shell.calls).toEqual([]);
    expect(backend.requests).toEqual([]);
  });

  it('sends the digest to the shell and the nonce in clear to the backend', async () => {
    const shell = withApple();
    shell.handlers.native_apple_sign_in = () => ({
      cancelled: false,
      identityToken: 'id-token',
      authorizationCode: 'auth-code',
      user: 'u',
      email: null,
      firstName: 'Ann',
      lastName: null,
    });
    const backend = mockBackend({
      'POST /user/auth/apple/native': () => jsonResponse({ access_token: 'at', refresh_token: 'rt' }),
    });
    expect(await signInWithApple()).toBe(true);
    const body = backend.requests[0].body as Record<string, string>;
    expect(body.nonce).toMatch(/^[0-9a-f]{64}$/);
    expect(shell.calls[0].args).toEqual({ nonceSha256: hex(await sha256(body.nonce)) });
    expect(body).toEqual({
      identity_token: 'id-token',
      nonce: body.nonce,
      authorization_code: 'auth-code',
      first_name: 'Ann',
      signup_channel: 'macos',
    });
    expect(localStorage.getItem('access_token')).toBe('at');
  });

  it.each([
    ['a cancelled sheet', { cancelled: true, identityToken: null }],
    ['a result without a token', { cancelled: false, identityToken: null }],
  ])('ends silently on %s', async (_name, result) => {
    const shell = withApple();
    shell.handlers.native_apple_sign_in = () => result;
    const backend = mockBackend({});
    expect(await signInWithApple()).toBe(false);
    expect(backend.requests).toEqual([]);
  });

  it.each([
    ['the backend message', () => jsonResponse({ message: 'Apple account is blocked' }, 403), 'Apple account is blocked'],
    ['the default text', () => new Response('', { status: 502 }), 'Sign in with Apple failed'],
    ['no access token', () => jsonResponse({ refresh_token: 'rt' }), 'Sign in with Apple returned no access token'],
  ])('fails with %s', async (_name, answer, message) => {
    const shell = withApple('ios');
    shell.handlers.native_apple_sign_in = () => ({ identityToken: 't' });
    const backend = mockBackend({ 'POST /user/auth/apple/native': answer });
    await expect(signInWithApple()).rejects.toThrow(message);
    expect((backend.requests[0].body as Record<string, string>).signup_channel).toBe('ios');
    expect(localStorage.getItem('access_token')).toBeNull();
  });
});
