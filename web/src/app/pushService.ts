// The push manager wired to the real backend and shell, plus the watcher
// that runs while a user is signed in.
import { apiFetch, apiJson, backendMessage, ApiError } from './api';
import { PushManager, type PushBackend } from './push';
import { chooseOpened } from './opened';
import { currentUserId } from './session';
import { language } from './i18n';
import { navigate } from './router';
import * as notifications from '../native/notifications';
import { hasCapability, nativeInfo, webOrigin } from '../native/shell';
import { openExternal } from '../native/links';

export const PRIVACY_EVENT = 'ornix:privacy-settings-changed';

export const backend: PushBackend = {
  getPrivacySettings: () => apiJson('/user/privacy-settings'),
  async putPrivacySettings(settings) {
    const answer = await apiJson<unknown>(
      '/user/privacy-settings',
      { method: 'PUT', json: { settings } },
      'Failed to save the push notification setting',
    );
    const saved =
      answer && typeof answer === 'object' ? (answer as Record<string, unknown>).settings ?? settings : settings;
    window.dispatchEvent(new CustomEvent(PRIVACY_EVENT, { detail: saved }));
    return answer;
  },
  getPushConfig: () => apiJson('/notifications/native-push/config'),
  registerDevice: (body) => apiJson('/notifications/native-push/devices', { method: 'POST', json: body }),
  async deleteDevice(id) {
    const res = await apiFetch(`/notifications/native-push/devices/${encodeURIComponent(id)}`, { method: 'DELETE' });
    if (!res.ok && res.status !== 404) {
      throw new ApiError((await backendMessage(res)) ?? `Request failed (${res.status})`, res.status);
    }
  },
};

export const push = new PushManager({
  backend,
  notificationsAvailable: () => hasCapability('notifications'),
  currentUserId,
  permission: notifications.permission,
  requestPermission: notifications.requestPermission,
  pushToken: notifications.pushToken,
  nativeInfo,
  locale: () => language(),
  warn: (message, err) => console.warn(message, err),
});

export async function followOpenedNotifications(): Promise<void> {
  const action = chooseOpened(await notifications.takeOpened(), webOrigin());
  if (!action) return;
  if (action.kind === 'navigate') navigate(action.path);
  else await openExternal(action.url).catch((err: unknown) => console.warn('Opening the notification failed:', err));
}

// One watcher for the signed-in user's life in this page.
export function startNotificationWatcher(): () => void {
  if (!hasCapability('notifications')) return () => {};
  const onOpened = () => void followOpenedNotifications();
  const onOnline = () => void push.refresh();
  const onVisible = () => {
    if (document.visibilityState === 'visible') void push.refresh();
  };
  const onSettings = (e: Event) => push.onSettingsChanged((e as CustomEvent).detail);
  window.addEventListener('ornix-native-notification-opened', onOpened);
  window.addEventListener('online', onOnline);
  document.addEventListener('visibilitychange', onVisible);
  window.addEventListener(PRIVACY_EVENT, onSettings);
  void followOpenedNotifications();
  void push.refresh();
  return () => {
    window.removeEventListener('ornix-native-notification-opened', onOpened);
    window.removeEventListener('online', onOnline);
    document.removeEventListener('visibilitychange', onVisible);
    window.removeEventListener(PRIVACY_EVENT, onSettings);
  };
}
