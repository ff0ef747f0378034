// A small history router: the current location, navigation state and a key
// that changes on every arrival (so a screen can act once per arrival).
import { useEffect, useState } from 'preact/hooks';

export interface Location {
  path: string;
  search: string;
  state: unknown;
  key: number;
}

let key = 0;
const listeners = new Set<() => void>();

function read(): Location {
  return { path: window.location.pathname, search: window.location.search, state: window.history.state, key };
}

function notify(): void {
  key += 1;
  for (const fn of listeners) fn();
}

export function navigate(to: string, opts: { replace?: boolean; state?: unknown } = {}): void {
  const state = opts.state ?? null;
  if (opts.replace) window.history.replaceState(state, '', to);
  else window.history.pushState(state, '', to);
  notify();
}

// Drops the navigation state of the current entry without a new arrival.
export function clearNavigationState(): void {
  window.history.replaceState(null, '', window.location.href);
}

if (typeof window !== 'undefined') window.addEventListener('popstate', notify);

export function useLocation(): Location {
  const [loc, setLoc] = useState(read);
  useEffect(() => {
    const update = () => setLoc(read());
    listeners.add(update);
    // Child effects run before this one: a child that navigated on its first
    // render (a redirect) did so before this listener existed.
    setLoc((current) => (current.key === key && current.path === window.location.pathname &&
      current.search === window.location.search ? current : read()));
    return () => {
      listeners.delete(update);
    };
  }, []);
  return loc;
}
