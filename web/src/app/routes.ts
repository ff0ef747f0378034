// The page's addresses: reading a location path into a route, and building
// the paths that name a conversation. Paths come from the address bar, deep
// links and opened notifications, so reading one never throws.
import { CONNECTOR_CALLBACK_PATH } from '../native/shell';

export type Route =
  | { name: 'root' }
  | { name: 'login' }
  | { name: 'app-return' }
  | { name: 'connector-callback' }
  | { name: 'chat'; conversationId: string | null }
  | { name: 'settings' }
  | { name: 'record' }
  | { name: 'register-name' }
  | { name: 'not-found' };

const FIXED: Readonly<Record<string, Route>> = {
  '/': { name: 'root' },
  '/index.html': { name: 'root' },
  '/login': { name: 'login' },
  '/login/app-return': { name: 'app-return' },
  [CONNECTOR_CALLBACK_PATH]: { name: 'connector-callback' },
  '/settings': { name: 'settings' },
  '/record': { name: 'record' },
  '/register/name': { name: 'register-name' },
};

// One path segment with its percent escapes undone, or null when they are
// broken ("%E0%A4%A") or decode to nothing.
export function decodeSegment(segment: string): string | null {
  try {
    const text = decodeURIComponent(segment);
    return text === '' ? null : text;
  } catch {
    return null;
  }
}

export function parseRoute(path: string): Route {
  if (Object.prototype.hasOwnProperty.call(FIXED, path)) return FIXED[path];
  const chat = /^\/chat(?:\/([^/]+))?\/?$/.exec(path);
  if (!chat) return { name: 'not-found' };
  if (chat[1] === undefined) return { name: 'chat', conversationId: null };
  const id = decodeSegment(chat[1]);
  return id === null ? { name: 'not-found' } : { name: 'chat', conversationId: id };
}

// Conversation ids are the backend's: they may hold "/", "?", "#" or "%".
export function chatPath(conversationId: string): string {
  return `/chat/${encodeURIComponent(conversationId)}`;
}
