import { afterEach, describe, expect, it } from 'vitest';
import { capabilitiesFromEvent, hasCapability, resetShell, watchCapabilities } from './shell';

const info = {
  platform: 'linux',
  shellVersion: '1.0.0',
  bridgeVersion: 1,
  flavor: 'test',
  webOrigin: 'https://chat.example',
  appId: 'com.ornix.chat',
  capabilities: ['openExternal', 'print'],
  webBuild: null,
};

function changed(detail: unknown): Event {
  return new CustomEvent('ornix:capabilities-changed', { detail });
}

describe('capabilities that change while the page is open', () => {
  afterEach(() => {
    delete (window as { __ORNIX_NATIVE__?: unknown }).__ORNIX_NATIVE__;
    resetShell();
  });

  it('follows the shell and tells who listens', () => {
    window.__ORNIX_NATIVE__ = info;
    resetShell();
    let heard = 0;
    const stop = watchCapabilities(() => (heard += 1));
    expect(hasCapability('notifications')).toBe(false);
    window.dispatchEvent(changed({ capabilities: [...info.capabilities, 'notifications'] }));
    expect(hasCapability('notifications')).toBe(true);
    window.dispatchEvent(changed({ capabilities: info.capabilities }));
    expect(hasCapability('notifications')).toBe(false);
    expect(heard).toBe(2);
    stop();
    window.dispatchEvent(changed({ capabilities: ['notifications'] }));
    expect(heard).toBe(2);
  });

  it.each([
    [null, null],
    [{}, null],
    [{ capabilities: 'notifications' }, null],
    [{ capabilities: ['notifications', 5, null] }, ['notifications']],
  ])('reads %j as %j', (detail, expected) => {
    expect(capabilitiesFromEvent(changed(detail))).toEqual(expected);
  });

  it('changes nothing outside a shell', () => {
    resetShell();
    window.dispatchEvent(changed({ capabilities: ['notifications'] }));
    expect(hasCapability('notifications')).toBe(false);
  });
});
