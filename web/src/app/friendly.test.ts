import { afterEach, describe, expect, it, vi } from 'vitest';
import { friendlyError, reportNativeFailure, type NativeService } from './friendly';
import { setLanguage } from './i18n';

afterEach(() => setLanguage('en'));

describe('friendly texts', () => {
  const cases: [NativeService, string, string, RegExp][] = [
    // What today's shells say.
    ['systemAudio', 'linux', 'system audio tap failed to start (OSStatus -3)', /^no sound server is running\. Start PulseAudio or PipeWire/],
    ['systemAudio', 'linux', 'system audio tap failed to start (OSStatus -5)', /^the sound server has no output device/],
    ['systemAudio', 'linux', 'system audio tap failed to start (OSStatus -8)', /^the sound server did not answer in time/],
    ['systemAudio', 'linux', 'system audio tap failed to start (OSStatus -9)', /^the sound server refused access/],
    ['systemAudio', 'linux', 'system audio tap failed to start (OSStatus -13)', /^the sound server reported a problem/],
    // Reworded by a newer shell, or from the page's own bridge.
    ['systemAudio', 'linux', 'No sound server could be reached', /^no sound server is running/],
    ['systemAudio', 'linux', 'the default sink has no monitor: No such entity', /^the sound server has no output device/],
    ['systemAudio', 'linux', 'native bridge unavailable', /^this computer offers no system audio capture/],
    // -30 is not -3.
    ['systemAudio', 'linux', 'system audio tap failed to start (OSStatus -30)', /^the sound server reported a problem/],
    ['browser', 'linux', 'Failed to find default application for content type ‘x-scheme-handler/http’', /^no web browser is set up/],
    ['browser', 'linux', 'Failed to execute child process “chromium” (No such file or directory)', /^the browser did not start/],
    ['browser', 'linux', 'something odd', /^copy the address below into a browser/],
    ['notifications', 'linux', 'Notification permission was not granted', /^No notification service is running on this desktop/],
    // Elsewhere "denied" is the person's own choice: the shell's text says it.
    ['notifications', 'macos', 'Notification permission was not granted', /^Notification permission was not granted$/],
    ['notifications', 'linux', 'Failed to save the push notification setting', /^Failed to save the push notification setting$/],
  ];
  it.each(cases)('%s on %s: %s', (service, platform, raw, expected) => {
    const text = friendlyError(service, raw, platform);
    expect(text).toMatch(expected);
    expect(text).not.toMatch(/OSStatus|x-scheme-handler|child process/);
  });

  it('speaks the page language', () => {
    setLanguage('de');
    expect(friendlyError('systemAudio', 'system audio tap failed to start (OSStatus -3)', 'linux')).toMatch(
      /^es läuft kein Soundserver/,
    );
  });

  it('writes the shell text to the log and answers the friendly one', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const text = reportNativeFailure('systemAudio', 'system audio tap failed to start (OSStatus -3)', 'linux');
    expect(warn).toHaveBeenCalledWith('systemAudio failed: system audio tap failed to start (OSStatus -3)');
    expect(text).toMatch(/^no sound server/);
  });
});
