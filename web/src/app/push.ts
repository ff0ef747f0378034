// Keeps this installation's push registration in step with the account's
// setting, and switches app notifications on and off.
import type { Permission, PushToken } from '../native/notifications';
import type { NativeInfo } from '../native/shell';
import { pushPrefs } from './pushPrefs';

export interface PushBackend {
  getPrivacySettings(): Promise<unknown>;
  putPrivacySettings(settings: Record<string, unknown>): Promise<unknown>;
  getPushConfig(): Promise<unknown>;
  registerDevice(body: Record<string, unknown>): Promise<unknown>;
  // Resolves also when the backend no longer knows the device (404).
  deleteDevice(id: string): Promise<void>;
}

export interface PushDeps {
  backend: PushBackend;
  notificationsAvailable(): boolean;
  currentUserId(): string | null;
  permission(): Promise<Permission>;
  requestPermission(): Promise<Permission>;
  pushToken(): Promise<PushToken>;
  nativeInfo(): NativeInfo | null;
  locale(): string | null;
  warn(message: string, err?: unknown): void;
}

export type SwitchState = 'on' | 'off' | 'blocked';

export function readPushSetting(settings: unknown): boolean | null {
  if (!settings || typeof settings !== 'object') return null;
  const s = settings as Record<string, unknown>;
  if (typeof s.pushNotifications === 'boolean') return s.pushNotifications;
  if (typeof s.push_notifications === 'boolean') return s.push_notifications;
  return null;
}

function settingsOf(answer: unknown): unknown {
  return answer && typeof answer === 'object' ? (answer as Record<string, unknown>).settings : undefined;
}

export class PushManager {
  lastPermission: Permission = 'default';
  private localChanges = 0;
  private queue: Promise<unknown> = Promise.resolve();
  private retryMark = false;
  private startedUp = false;
  private refreshing: Promise<void> | null = null;

  constructor(private readonly deps: PushDeps) {}

  private owned(user = this.deps.currentUserId()): boolean {
    return pushPrefs.ownedBy(user);
  }

  // Each operation starts after the previous one ended, whatever its outcome.
  private serial<T>(op: () => Promise<T>): Promise<T> {
    const run = this.queue.then(op, op);
    this.queue = run.catch(() => undefined);
    return run;
  }

  onSettingsChanged(detail: unknown): void {
    if (!detail || typeof detail !== 'object') return;
    const v = (detail as Record<string, unknown>).pushNotifications;
    if (typeof v !== 'boolean') return;
    this.localChanges += 1;
    pushPrefs.setAccountEnabled(v);
  }

  async loadAccountSetting(): Promise<boolean | null> {
    const user = this.deps.currentUserId();
    const changes = this.localChanges;
    let value: boolean | null;
    try {
      value = readPushSetting(settingsOf(await this.deps.backend.getPrivacySettings()));
      if (value === null) throw new Error('the privacy settings have no push notification setting');
    } catch (err) {
      this.deps.warn('Loading the account push setting failed:', err);
      return null;
    }
    if (this.deps.currentUserId() !== user) return null;
    if (this.localChanges !== changes) return pushPrefs.accountEnabled();
    pushPrefs.setAccountEnabled(value);
    return value;
  }

  private async registerNow(): Promise<string | null> {
    const user = this.deps.currentUserId();
    if (!this.owned(user)) return null;
    let config: unknown;
    try {
      config = await this.deps.backend.getPushConfig();
    } catch {
      throw new Error('Failed to load the app push configuration');
    }
    if (!config || typeof config !== 'object' || (config as Record<string, unknown>).enabled !== true) return null;
    const token = await this.deps.pushToken();
    if (this.deps.currentUserId() !== user || !this.owned(user)) return null;
    const info = this.deps.nativeInfo();
    const body = {
      token: token.token,
      topic: token.topic,
      environment: token.environment,
      platform: token.platform,
      appVersion: info?.shellVersion ?? null,
      device_name: info?.platform === 'ios' ? 'ORNIX Chat iOS' : 'ORNIX Chat macOS',
      locale: this.deps.locale(),
    };
    let answer: unknown;
    try {
      answer = await this.deps.backend.registerDevice(body);
    } catch {
      throw new Error('Failed to register the app for push notifications');
    }
    const id = answer && typeof answer === 'object' ? (answer as Record<string, unknown>).id : undefined;
    if (typeof id !== 'string' && typeof id !== 'number') {
      throw new Error('Failed to register the app for push notifications');
    }
    pushPrefs.setDeviceId(String(id));
    return String(id);
  }

  register(): Promise<string | null> {
    return this.serial(() => this.registerNow());
  }

  async startupRule(): Promise<boolean> {
    if (!this.deps.notificationsAvailable() || !this.owned()) return true;
    this.lastPermission = await this.deps.permission();
    if (this.lastPermission !== 'granted') return true;
    const on = await this.loadAccountSetting();
    if (on === null) return false;
    // Done even when registering fails (always so on a shell without a push
    // service): repeating it on every return to the window would only fail
    // again. The upkeep rule registers once the account setting turns on.
    if (on) {
      try {
        await this.register();
      } catch (err) {
        this.deps.warn('Refreshing app notifications failed:', err);
      }
    }
    return true;
  }

  async upkeepRule(): Promise<void> {
    if (!this.owned()) return;
    const wasOn = pushPrefs.accountEnabled();
    const on = await this.loadAccountSetting();
    if (on === false) {
      this.retryMark = false;
      return;
    }
    if (on !== true || (wasOn && !this.retryMark)) return;
    this.lastPermission = await this.deps.permission();
    if (this.lastPermission !== 'granted') return;
    this.retryMark = true;
    await this.register();
    this.retryMark = false;
  }

  refresh(): Promise<void> {
    if (this.refreshing) return this.refreshing;
    const run = async () => {
      if (!this.startedUp) {
        if (await this.startupRule()) this.startedUp = true;
      } else {
        await this.upkeepRule();
      }
    };
    this.refreshing = run()
      .catch((err: unknown) => this.deps.warn('Refreshing app notifications failed:', err))
      .finally(() => {
        this.refreshing = null;
      });
    return this.refreshing;
  }

  async switchState(): Promise<SwitchState> {
    this.lastPermission = await this.deps.permission();
    if (this.lastPermission === 'denied') return 'blocked';
    if (this.lastPermission !== 'granted' || !this.owned()) return 'off';
    const on = await this.loadAccountSetting();
    return (on ?? pushPrefs.accountEnabled()) ? 'on' : 'off';
  }

  async switchOn(): Promise<string> {
    this.lastPermission = await this.deps.requestPermission();
    if (this.lastPermission !== 'granted') throw new Error('Notification permission was not granted');
    const result = await this.serial(async () => {
      const user = this.deps.currentUserId();
      if (!user) throw new Error('Sign in to switch on app notifications');
      pushPrefs.setOwner(user);
      this.localChanges += 1;
      pushPrefs.setAccountEnabled(true);
      try {
        return (await this.registerNow()) ?? 'local';
      } catch (err) {
        this.deps.warn('App push registration failed:', err);
        return 'local';
      }
    });
    try {
      await this.deps.backend.putPrivacySettings({ pushNotifications: true });
    } catch (err) {
      await this.switchOff({ forceLocalCleanup: true }).catch(() => undefined);
      const message = err instanceof Error && err.message ? err.message : 'Failed to save the push notification setting';
      throw new Error(message, { cause: err });
    }
    return result;
  }

  switchOff(opts: { forceLocalCleanup?: boolean } = {}): Promise<void> {
    return this.serial(async () => {
      let failure: Error | null = null;
      const id = pushPrefs.deviceId();
      if (this.owned() && id) {
        try {
          await this.deps.backend.deleteDevice(id);
        } catch {
          if (!opts.forceLocalCleanup) failure = new Error('Failed to turn off app push notifications');
        }
      }
      pushPrefs.clearDevice();
      if (failure) throw failure;
    });
  }
}
