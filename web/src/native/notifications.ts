// The shell's notification commands. Without the "notifications" capability
// nothing is called and the neutral answers below are given.
import { invoke } from './bridge';
import { hasCapability } from './shell';

export type Permission = 'default' | 'denied' | 'granted';

export interface OpenedNotification {
  url: string | null;
  notificationId: string | null;
}

export interface PushToken {
  token: string;
  topic: string;
  environment: string;
  platform: string;
}

export interface ShowRequest {
  id: string;
  title: string;
  body?: string | null;
  url?: string | null;
  thread?: string | null;
}

const available = () => hasCapability('notifications');

function readPermission(v: unknown): Permission {
  return v === 'granted' || v === 'default' || v === 'denied' ? v : 'denied';
}

export async function permission(): Promise<Permission> {
  if (!available()) return 'denied';
  return readPermission(await invoke('native_notifications_permission'));
}

export async function requestPermission(): Promise<Permission> {
  if (!available()) return 'denied';
  return readPermission(await invoke('native_notifications_request_permission'));
}

export async function show(req: ShowRequest): Promise<void> {
  if (!available()) return;
  await invoke('native_notifications_show', {
    id: req.id,
    title: req.title,
    body: req.body ?? null,
    url: req.url ?? null,
    thread: req.thread ?? null,
  });
}

export async function takeOpened(): Promise<OpenedNotification[]> {
  if (!available()) return [];
  let list: unknown;
  try {
    list = await invoke('native_notifications_take_opened');
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list
    .filter((e): e is Record<string, unknown> => !!e && typeof e === 'object')
    .map((e) => ({
      url: typeof e.url === 'string' ? e.url : null,
      notificationId: typeof e.notificationId === 'string' ? e.notificationId : null,
    }));
}

export async function pushToken(): Promise<PushToken> {
  if (!available()) throw new Error('Notifications are not available in this app');
  const v: unknown = await invoke('native_notifications_push_token');
  const r = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  if (typeof r.token !== 'string' || !r.token) throw new Error('The app returned no push token');
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  return { token: r.token, topic: text(r.topic), environment: text(r.environment), platform: text(r.platform) };
}

export async function setBusy(busy: boolean): Promise<void> {
  if (!available()) return;
  await invoke('native_notifications_set_busy', { busy });
}

let busyHolders = 0;

// Hand out a release function; the shell hears only the first hold and the
// last release.
export function holdBusy(): () => void {
  busyHolders += 1;
  if (busyHolders === 1) setBusy(true).catch(() => {});
  let released = false;
  return () => {
    if (released) return;
    released = true;
    busyHolders -= 1;
    if (busyHolders === 0) setBusy(false).catch(() => {});
  };
}
