import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PushManager, type PushBackend, type PushDeps } from './push';
import { ACCOUNT_ENABLED_KEY, DEVICE_KEY, OWNER_KEY } from './pushPrefs';
import type { Permission } from '../native/notifications';
import type { NativeInfo } from '../native/shell';

interface World {
  user: string | null;
  permission: Permission;
  account: boolean | 'fail';
  config: boolean | 'fail';
  register: 'ok' | 'fail';
  remove: 200 | 404 | 500;
  put: 'ok' | 'fail';
}

function setup(over: Partial<World> = {}) {
  const world: World = {
    user: 'u1',
    permission: 'granted',
    account: true,
    config: true,
    register: 'ok',
    remove: 200,
    put: 'ok',
    ...over,
  };
  const log: string[] = [];
  const backend: PushBackend = {
    getPrivacySettings: vi.fn(async () => {
      log.push('GET settings');
      if (world.account === 'fail') throw new Error('offline');
      return { settings: { pushNotifications: world.account } };
    }),
    putPrivacySettings: vi.fn(async (s) => {
      log.push(`PUT settings ${JSON.stringify(s)}`);
      if (world.put === 'fail') throw new Error('');
      return { settings: s };
    }),
    getPushConfig: vi.fn(async () => {
      log.push('GET config');
      if (world.config === 'fail') throw new Error('500');
      return { enabled: world.config };
    }),
    registerDevice: vi.fn(async (body) => {
      log.push(`POST device ${body.device_name}`);
      if (world.register === 'fail') throw new Error('500');
      return { id: 'dev-1' };
    }),
    deleteDevice: vi.fn(async (id) => {
      log.push(`DELETE ${id}`);
      if (world.remove === 500) throw new Error('500');
    }),
  };
  const warnings: string[] = [];
  const deps: PushDeps = {
    backend,
    notificationsAvailable: () => true,
    currentUserId: () => world.user,
    permission: async () => world.permission,
    requestPermission: async () => world.permission,
    pushToken: async () => ({ token: 'ab'.repeat(32), topic: 'com.ornix.chat', environment: 'production', platform: 'linux' }),
    nativeInfo: () => ({ platform: 'linux', shellVersion: '1.0.0' }) as NativeInfo,
    locale: () => 'de',
    warn: (m) => warnings.push(m),
  };
  return { world, log, warnings, backend, push: new PushManager(deps), deps };
}

const own = (user = 'u1') => localStorage.setItem(OWNER_KEY, user);

beforeEach(() => localStorage.clear());
afterEach(() => localStorage.clear());

describe('start-up rule', () => {
  it.each<[string, Partial<World>, boolean, boolean, string[]]>([
    // name, world, owned, done, requests
    ['not owned', {}, false, true, []],
    ['permission not granted', { permission: 'default' }, true, true, []],
    ['account setting off', { account: false }, true, true, ['GET settings']],
    ['account setting cannot load', { account: 'fail' }, true, false, ['GET settings']],
    ['account setting on', {}, true, true, ['GET settings', 'GET config', 'POST device ORNIX Chat macOS']],
    ['backend push disabled', { config: false }, true, true, ['GET settings', 'GET config']],
    ['registration fails', { register: 'fail' }, true, true, ['GET settings', 'GET config', 'POST device ORNIX Chat macOS']],
    ['push configuration cannot load', { config: 'fail' }, true, true, ['GET settings', 'GET config']],
  ])('%s', async (_name, world, owned, done, requests) => {
    const t = setup(world);
    if (owned) own();
    expect(await t.push.startupRule()).toBe(done);
    expect(t.log).toEqual(requests);
  });

  it('stores the device id and sends the registration fields', async () => {
    const t = setup();
    own();
    await t.push.startupRule();
    expect(localStorage.getItem(DEVICE_KEY)).toBe('dev-1');
    expect(t.backend.registerDevice).toHaveBeenCalledWith({
      token: 'ab'.repeat(32),
      topic: 'com.ornix.chat',
      environment: 'production',
      platform: 'linux',
      appVersion: '1.0.0',
      device_name: 'ORNIX Chat macOS',
      locale: 'de',
    });
  });

  it('abandons a registration when the user changes while the token is requested', async () => {
    const t = setup();
    own();
    t.deps.pushToken = async () => {
      t.world.user = 'u2';
      return { token: 'ab'.repeat(32), topic: '', environment: '', platform: 'linux' };
    };
    expect(await t.push.register()).toBeNull();
    expect(t.log).not.toContain('POST device ORNIX Chat macOS');
  });
});

describe('upkeep rule', () => {
  it.each<[string, string | null, Partial<World>, boolean, boolean]>([
    // name, local flag before, world, retry mark set first, registers
    ['setting stayed on', 'true', {}, false, false],
    ['setting turned on elsewhere', 'false', {}, false, true],
    ['retry after a failed registration', 'true', {}, true, true],
    ['turned on but permission withdrawn', 'false', { permission: 'denied' }, false, false],
    ['setting off', 'false', { account: false }, false, false],
  ])('%s', async (_name, flag, world, retry, registers) => {
    const t = setup(world);
    own();
    if (retry) {
      t.world.register = 'fail';
      localStorage.setItem(ACCOUNT_ENABLED_KEY, 'false');
      await t.push.upkeepRule().catch(() => undefined);
      t.world.register = 'ok';
      t.log.length = 0;
    }
    if (flag !== null) localStorage.setItem(ACCOUNT_ENABLED_KEY, flag);
    await t.push.upkeepRule();
    expect(t.log.includes('POST device ORNIX Chat macOS')).toBe(registers);
  });

  it('does nothing for a device owned by another user', async () => {
    const t = setup();
    own('u2');
    await t.push.upkeepRule();
    expect(t.log).toEqual([]);
  });

  it('runs the start-up rule until one completes, then the upkeep rule', async () => {
    const t = setup({ account: 'fail' });
    own();
    await t.push.refresh();
    expect(t.warnings).toEqual(['Loading the account push setting failed:']);
    t.world.account = true;
    await t.push.refresh();
    expect(t.log.filter((l) => l.startsWith('POST'))).toHaveLength(1);
    localStorage.setItem(ACCOUNT_ENABLED_KEY, 'true');
    await t.push.refresh();
    expect(t.log.filter((l) => l.startsWith('POST'))).toHaveLength(1);
  });

  it('does not repeat a failed start-up registration on every return to the window', async () => {
    const t = setup();
    own();
    t.deps.pushToken = async () => {
      throw new Error('Push notifications are not available on this system');
    };
    await t.push.refresh();
    expect(t.warnings).toEqual(['Refreshing app notifications failed:']);
    for (let i = 0; i < 3; i += 1) await t.push.refresh();
    // Each later refresh only reads the account setting.
    expect(t.log).toEqual(['GET settings', 'GET config', 'GET settings', 'GET settings', 'GET settings']);
    expect(t.warnings).toHaveLength(1);
  });

  it('does not start a refresh twice', async () => {
    const t = setup();
    own();
    await Promise.all([t.push.refresh(), t.push.refresh()]);
    expect(t.log.filter((l) => l === 'GET settings')).toHaveLength(1);
  });

  it('logs a failed refresh as a warning', async () => {
    const t = setup({ config: 'fail' });
    own();
    await t.push.refresh();
    expect(t.warnings).toEqual(['Refreshing app notifications failed:']);
  });
});

describe('account setting', () => {
  it('answers the local flag when the page changed the setting meanwhile', async () => {
    const t = setup({ account: true });
    t.backend.getPrivacySettings = async () => {
      t.push.onSettingsChanged({ pushNotifications: false });
      return { settings: { pushNotifications: true } };
    };
    expect(await t.push.loadAccountSetting()).toBe(false);
    expect(localStorage.getItem(ACCOUNT_ENABLED_KEY)).toBe('false');
  });

  it('answers nothing when the user changed meanwhile', async () => {
    const t = setup();
    t.backend.getPrivacySettings = async () => {
      t.world.user = 'u2';
      return { settings: { push_notifications: false } };
    };
    expect(await t.push.loadAccountSetting()).toBeNull();
    expect(localStorage.getItem(ACCOUNT_ENABLED_KEY)).toBeNull();
  });

  it('reads the snake case key and ignores events without a boolean', async () => {
    const t = setup();
    t.backend.getPrivacySettings = async () => ({ settings: { push_notifications: false } });
    t.push.onSettingsChanged({ pushNotifications: 'yes' });
    expect(await t.push.loadAccountSetting()).toBe(false);
  });
});

describe('switching app notifications', () => {
  it('fails with the permission text and changes nothing when permission is denied', async () => {
    const t = setup({ permission: 'denied' });
    await expect(t.push.switchOn()).rejects.toThrow('Notification permission was not granted');
    expect(localStorage.length).toBe(0);
    expect(t.log).toEqual([]);
  });

  it('owns the device, registers it and saves the account setting', async () => {
    const t = setup();
    expect(await t.push.switchOn()).toBe('dev-1');
    expect(localStorage.getItem(OWNER_KEY)).toBe('u1');
    expect(localStorage.getItem(ACCOUNT_ENABLED_KEY)).toBe('true');
    expect(t.log.at(-1)).toBe('PUT settings {"pushNotifications":true}');
    expect(await t.push.switchState()).toBe('on');
  });

  it('stays on locally when the registration fails', async () => {
    const t = setup({ register: 'fail' });
    expect(await t.push.switchOn()).toBe('local');
    expect(t.warnings).toEqual(['App push registration failed:']);
    expect(localStorage.getItem(OWNER_KEY)).toBe('u1');
  });

  it('cleans up locally when the account setting cannot be saved', async () => {
    const t = setup({ put: 'fail', remove: 500 });
    await expect(t.push.switchOn()).rejects.toThrow('Failed to save the push notification setting');
    expect(localStorage.getItem(OWNER_KEY)).toBeNull();
    expect(localStorage.getItem(DEVICE_KEY)).toBeNull();
  });

  it.each<[string, 200 | 404 | 500, string | null]>([
    ['device removed', 200, null],
    ['device already gone (404)', 404, null],
    ['backend failure', 500, 'Failed to turn off app push notifications'],
  ])('switching off: %s', async (_name, status, failure) => {
    const t = setup({ remove: status });
    own();
    localStorage.setItem(DEVICE_KEY, 'dev-9');
    const result = t.push.switchOff();
    if (failure) await expect(result).rejects.toThrow(failure);
    else await result;
    expect(t.log).toEqual(['DELETE dev-9']);
    expect(localStorage.getItem(OWNER_KEY)).toBeNull();
    expect(localStorage.getItem(DEVICE_KEY)).toBeNull();
  });

  it.each<[string, Partial<World>, boolean, string]>([
    ['denied', { permission: 'denied' }, true, 'blocked'],
    ['not asked yet', { permission: 'default' }, true, 'off'],
    ['not owned', {}, false, 'off'],
    ['owned, account on', {}, true, 'on'],
    ['owned, account off', { account: false }, true, 'off'],
  ])('state shown: %s', async (_name, world, owned, state) => {
    const t = setup(world);
    if (owned) own();
    expect(await t.push.switchState()).toBe(state);
  });

  it('runs registration work one operation after the other', async () => {
    const t = setup();
    own();
    localStorage.setItem(DEVICE_KEY, 'dev-0');
    let release!: () => void;
    t.backend.getPushConfig = () =>
      new Promise((resolve) => {
        release = () => resolve({ enabled: true });
        t.log.push('GET config');
      });
    const reg = t.push.register();
    const off = t.push.switchOff();
    await new Promise((r) => setTimeout(r, 0));
    expect(t.log).toEqual(['GET config']);
    release();
    await reg;
    await off;
    expect(t.log).toEqual(['GET config', 'POST device ORNIX Chat macOS', 'DELETE dev-1']);
  });
});
