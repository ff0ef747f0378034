// What a person reads when a native service fails. The shell's texts are
// written for the log ("system audio tap failed to start (OSStatus -3)"); the
// page writes them there unchanged and tells the person what happened and
// what to do. The rules match what the page receives loosely (a status, or
// the words of a newer shell), so a reworded failure still finds its advice.
import { t } from './i18n';

export type NativeService = 'systemAudio' | 'browser' | 'notifications';

interface Rule {
  test: RegExp;
  key: string;
  // Only on this platform of the shell ("linux", …); any when absent.
  platform?: string;
}

const RULES: Record<NativeService, Rule[]> = {
  systemAudio: [
    { test: /\(OSStatus -3\)|no sound server|connection refused|could not connect/i, key: 'friendly.audio.noSoundServer' },
    { test: /\(OSStatus -5\)|no (default )?(output|sink)|no such entity/i, key: 'friendly.audio.noOutput' },
    { test: /\(OSStatus -(8|11)\)|timed? ?out|terminated/i, key: 'friendly.audio.noAnswer' },
    { test: /\(OSStatus -9\)|access|denied|not permitted|permission/i, key: 'friendly.audio.denied' },
    { test: /not (available|supported)|bridge unavailable/i, key: 'friendly.audio.unavailable' },
    { test: /./, key: 'friendly.audio.other' },
  ],
  browser: [
    {
      test: /default application|no application|not registered|no handler|handling this/i,
      key: 'friendly.browser.none',
    },
    { test: /failed to execute|no such file|not found|permission denied|refused/i, key: 'friendly.browser.didNotStart' },
    { test: /./, key: 'friendly.browser.other' },
  ],
  notifications: [
    // The Linux shell answers "denied" exactly when no notification service runs.
    { test: /not granted|denied|not available/i, key: 'friendly.notifications.noServer', platform: 'linux' },
  ],
};

// The text to show for a failure of `service`, given the shell's text; the
// shell's text itself when no rule knows better.
export function friendlyError(service: NativeService, raw: string, platform = ''): string {
  for (const rule of RULES[service]) {
    if (rule.platform !== undefined && rule.platform !== platform) continue;
    if (rule.test.test(raw)) return t(rule.key);
  }
  return raw;
}

// Logs the shell's own text (the native log receives page warnings) and
// answers the person's text.
export function reportNativeFailure(service: NativeService, raw: string, platform = ''): string {
  console.warn(`${service} failed: ${raw}`);
  return friendlyError(service, raw, platform);
}
