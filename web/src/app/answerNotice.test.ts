import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { notifyAnswerReady, summarizeAnswer } from './answerNotice';
import { ACCOUNT_ENABLED_KEY, OWNER_KEY } from './pushPrefs';
import { installShell, removeShell, type FakeShell } from '../test/fakeShell';

describe('answer summary', () => {
  const plain300 = 'abcdefghij'.repeat(30);
  it.each<[string, string, string]>([
    ['300 plain characters', plain300, plain300.slice(0, 179) + '…'],
    ['exactly 180 characters', 'a'.repeat(180), 'a'.repeat(180)],
    ['trailing space before the cut is trimmed', 'a'.repeat(178) + '  ' + 'b'.repeat(10), 'a'.repeat(178) + '…'],
    ['a fenced block only', '```js\nconst x = 1;\n```', ''],
    ['an unclosed fence runs to the end', 'Intro\n```\ncode without end', 'Intro'],
    ['links keep their text', 'See [the docs](https://x.test/a) now', 'See the docs now'],
    ['images are removed', 'Look ![diagram](https://x.test/d.png) here', 'Look here'],
    ['markup characters and white space', '# Title\n\n> **bold** _it_ `c` ~s~ | t', 'Title bold it c s t'],
  ])('%s', (_name, text, expected) => {
    expect(summarizeAnswer(text)).toBe(expected);
  });
});

describe('answer-ready notification', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installShell();
    shell.handlers.native_notifications_permission = () => 'granted';
    localStorage.setItem(OWNER_KEY, 'u1');
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
  });
  afterEach(() => {
    localStorage.clear();
    removeShell();
  });

  const done = { conversationId: 'c7', answerStart: '```\nonly code\n```', userId: 'u1' };

  it('shows "Answer ready" with the default body while the window is in the background', async () => {
    expect(await notifyAnswerReady(done)).toBe(true);
    const show = shell.calls.find((c) => c.cmd === 'native_notifications_show');
    expect(show?.args).toEqual({
      id: 'answer-c7',
      title: 'Answer ready',
      body: 'Your chat answer is ready.',
      url: '/chat/c7',
      thread: 'c7',
    });
    expect(shell.calls.filter((c) => c.cmd === 'native_notifications_set_busy').map((c) => c.args.busy)).toEqual([
      true,
      false,
    ]);
  });

  it.each<[string, () => void]>([
    [
      'the window is visible and focused',
      () => {
        vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('visible');
        vi.spyOn(document, 'hasFocus').mockReturnValue(true);
      },
    ],
    ['another user owns the device', () => localStorage.setItem(OWNER_KEY, 'u2')],
    ['the account setting is off', () => localStorage.setItem(ACCOUNT_ENABLED_KEY, 'false')],
    ['the permission is not granted', () => (shell.handlers.native_notifications_permission = () => 'default')],
    ['notifications are absent', () => (shell = installShell({ capabilities: ['deepLinks'] }))],
  ])('shows nothing when %s', async (_name, setup) => {
    setup();
    expect(await notifyAnswerReady(done)).toBe(false);
    expect(shell.commands()).not.toContain('native_notifications_show');
  });

  it('leads back to a conversation whose id holds characters of an address', async () => {
    await notifyAnswerReady({ ...done, conversationId: 'a/b?c#d%e' });
    const show = shell.calls.find((c) => c.cmd === 'native_notifications_show');
    expect(show?.args).toMatchObject({ id: 'answer-a/b?c#d%e', url: '/chat/a%2Fb%3Fc%23d%25e', thread: 'a/b?c#d%e' });
  });

  it('ignores a failed show', async () => {
    shell.handlers.native_notifications_show = () => {
      throw 'could not show';
    };
    expect(await notifyAnswerReady({ ...done, answerStart: 'Hello' })).toBe(false);
    expect(shell.calls.at(-1)).toEqual({ cmd: 'native_notifications_set_busy', args: { busy: false } });
  });
});
