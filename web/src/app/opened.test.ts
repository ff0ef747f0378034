import { describe, expect, it } from 'vitest';
import { chooseOpened, type OpenedAction } from './opened';

const WEB = 'https://chat.example.test';
const e = (url: string | null) => ({ url, notificationId: null });

describe('choosing the opened notification to follow', () => {
  it.each<[string, ReturnType<typeof e>[], OpenedAction | null]>([
    ['nothing opened', [], null],
    ['the newer of two with an address', [e('/chat/1'), e('/chat/2')], { kind: 'navigate', path: '/chat/2' }],
    ['newest without an address is skipped', [e('/chat/1'), e(null)], { kind: 'navigate', path: '/chat/1' }],
    [
      'an address on the web origin becomes its path',
      [e(`${WEB}/chat/3?x=1#m`)],
      { kind: 'navigate', path: '/chat/3?x=1#m' },
    ],
    ['another web site opens outside', [e('HTTPS://news.example.org/a')], { kind: 'external', url: 'HTTPS://news.example.org/a' }],
    ['two slashes without a scheme is ignored', [e('//evil.example/x')], null],
    ['another scheme is ignored', [e('javascript:alert(1)')], null],
    ['an ignored newest entry drops the older ones', [e('/chat/1'), e('ftp://x.example/')], null],
  ])('%s', (_name, entries, expected) => {
    expect(chooseOpened(entries, WEB)).toEqual(expected);
  });
});
