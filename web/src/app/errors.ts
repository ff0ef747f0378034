// What a person reads when something fails. A failure is put into one of a
// few kinds, each with a translated text; the failure's own words (a
// browser's "Failed to fetch", a backend's "No such conversation") are for
// the log, never the screen.
import { ApiError } from './api';
import { hasText, t } from './i18n';
import { errorMessage } from '../native/bridge';

export type ErrorKind = 'offline' | 'server' | 'signedOut' | 'notFound' | 'tooMany' | 'other';

// A streamed answer that failed on the way, with what it failed of.
export class StreamError extends Error {
  constructor(
    message: string,
    readonly kind: ErrorKind,
  ) {
    super(message);
    this.name = 'StreamError';
  }
}

function statusKind(status: number): ErrorKind {
  if (status === 0 || status === 408) return 'offline';
  if (status === 401) return 'signedOut';
  if (status === 404 || status === 410) return 'notFound';
  if (status === 429) return 'tooMany';
  if (status >= 500) return 'server';
  return 'other';
}

export function errorKind(err: unknown): ErrorKind {
  if (err instanceof StreamError) return err.kind;
  if (err instanceof ApiError) return statusKind(err.status);
  if (err instanceof Response) return statusKind(err.status);
  // fetch rejects with a TypeError when no answer came at all; a request
  // given up after its time limit is a DOMException.
  if (err instanceof TypeError) return 'offline';
  if (err instanceof DOMException && (err.name === 'TimeoutError' || err.name === 'NetworkError')) return 'offline';
  if (typeof navigator !== 'undefined' && navigator.onLine === false) return 'offline';
  return 'other';
}

// The person's text: what did not happen (`action`, a locale key), then why
// and what to do, by kind. The raw text goes to the log (the shell forwards
// console warnings to its log).
export function failureText(err: unknown, action: string): string {
  const kind = errorKind(err);
  const raw = errorMessage(err, String(err));
  console.warn(`[${action}] ${kind}: ${raw}`);
  // A refusal the backend named, and that we have words for (a mistyped
  // e-mail address), says what to change.
  const code = err instanceof ApiError && err.code ? `errors.codes.${err.code}` : null;
  if (code && hasText(code)) return t(code);
  return kind === 'other' ? t(action) : `${t(action)} ${t(`errors.${kind}`)}`;
}
