import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from './api';
import { StreamError, errorKind, failureText } from './errors';
import { setLanguage } from './i18n';

afterEach(() => setLanguage('en'));

describe('failures by kind', () => {
  it.each<[string, unknown, string]>([
    ['fetch without an answer', new TypeError('Failed to fetch'), 'offline'],
    ['a request given up after its time', new DOMException('The server did not answer in time', 'TimeoutError'), 'offline'],
    ['a request that failed before an answer', new ApiError('Network error', 0), 'offline'],
    ['a 502 of a proxy', new ApiError('Bad gateway', 502), 'server'],
    ['a session the backend no longer knows', new ApiError('Sign in required', 401), 'signedOut'],
    ['a conversation that is gone', new ApiError('No such conversation', 404), 'notFound'],
    ['rate limited', new ApiError('Slow down', 429), 'tooMany'],
    ['a refusal of another kind', new ApiError('The message is empty', 400), 'other'],
    ['an error event in an answer', new StreamError('model overloaded', 'server'), 'server'],
    ['something else', new Error('odd'), 'other'],
  ])('%s is %s', (_name, err, kind) => {
    expect(errorKind(err)).toBe(kind);
  });

  it('shows the translated text and keeps the raw one for the log', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    setLanguage('de');
    expect(failureText(new TypeError('Failed to fetch'), 'chat.sendFailed')).toBe(
      'Die Nachricht konnte nicht gesendet werden. ORNIX Chat erreicht seinen Server nicht. Prüfen Sie die Verbindung und versuchen Sie es erneut.',
    );
    expect(failureText(new ApiError('No such conversation', 404), 'chat.loadFailed')).not.toContain('No such');
    expect(failureText(new ApiError('The message is empty', 400), 'chat.sendFailed')).toBe(
      'Die Nachricht konnte nicht gesendet werden.',
    );
    expect(failureText(new ApiError('Enter a valid work e-mail address', 400, 'invalid_email'), 'login.failed')).toBe(
      'Geben Sie eine gültige geschäftliche E-Mail-Adresse ein.',
    );
    // An unknown code is no key of ours.
    expect(failureText(new ApiError('x', 400, 'toString'), 'login.failed')).toBe('Die Anmeldung konnte nicht gestartet werden.');
    expect(warn.mock.calls.map((c) => c[0])).toContain('[chat.sendFailed] offline: Failed to fetch');
  });
});
