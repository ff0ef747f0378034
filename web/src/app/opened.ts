// Which notification the user opened, and where it leads.
import type { OpenedNotification } from '../native/notifications';
import { isLocalPath } from './signIn';

export type OpenedAction = { kind: 'navigate'; path: string } | { kind: 'external'; url: string };

export function chooseOpened(entries: readonly OpenedNotification[], webOrigin: string): OpenedAction | null {
  let url: string | null = null;
  for (let i = entries.length - 1; i >= 0; i -= 1) {
    const candidate = entries[i].url;
    if (candidate) {
      url = candidate;
      break;
    }
  }
  if (url === null) return null;
  if (url.startsWith('/') && !url.startsWith('//')) {
    return isLocalPath(url) ? { kind: 'navigate', path: url } : null;
  }
  let parsed: URL | null = null;
  let web: URL | null = null;
  try {
    parsed = new URL(url);
    web = new URL(webOrigin);
  } catch {
    // neither a path nor an address we can read
  }
  if (parsed && web && parsed.protocol === web.protocol && parsed.host === web.host) {
    return { kind: 'navigate', path: parsed.pathname + parsed.search + parsed.hash };
  }
  if (/^https?:\/\//i.test(url)) return { kind: 'external', url };
  return null;
}
