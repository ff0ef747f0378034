// The shell's command groups are loaded on first use: a page that never
// shows a notification or leaves the window never loads their code.
import { hasCapability } from '../native/shell';

export const notificationCommands = () => import('../native/notifications');
export const linkCommands = () => import('../native/links');

// The busy marking for a stream that starts now; the release may come before
// the commands have loaded, and then nothing is marked at all.
export function holdBusy(): () => void {
  if (!hasCapability('notifications')) return () => {};
  let release: (() => void) | null = null;
  let released = false;
  notificationCommands()
    .then((m) => {
      if (!released) release = m.holdBusy();
    })
    .catch(() => undefined);
  return () => {
    released = true;
    release?.();
    release = null;
  };
}
