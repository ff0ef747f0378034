// The whole client against the real development backend, with only the shell
// replaced: a sign-in that leaves for the browser and comes back as a deep
// link, a streamed answer that ends in a notification, and app notifications
// switched on.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';
import { resolve } from 'node:path';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { App } from './App';
import { installShell, type FakeShell } from './test/fakeShell';
import { chatPath } from './app/routes';

// The backend is a real process on a machine that may be busy: waits are generous.
const WAIT = { timeout: 15_000 };
const SERVER = resolve(__dirname, '../../tests/dev-backend/server.mjs');
let server: ChildProcess;
let base = '';

beforeAll(async () => {
  server = spawn(
    process.execPath,
    [SERVER, '--port', '0', '--quiet', '--chunk-delay', '0', '--allow-origin', window.location.origin],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const lines = createInterface({ input: server.stdout! });
  base = await new Promise<string>((resolve) => lines.once('line', resolve));
}, 20_000);

afterAll(() => {
  server?.kill();
});

// The development backend's test controls.
const control = (path: string) =>
  fetch(`${base}/v1/dev/${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });

function click(root: HTMLElement, selector: string) {
  const el = root.querySelector<HTMLElement>(selector);
  if (!el) throw new Error(`no ${selector} in ${root.innerHTML.slice(0, 400)}`);
  el.click();
}

function type(root: HTMLElement, selector: string, value: string) {
  const el = root.querySelector<HTMLInputElement | HTMLTextAreaElement>(selector);
  if (!el) throw new Error(`no ${selector}`);
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
}

describe('client against the development backend', () => {
  let shell: FakeShell;
  let root: HTMLElement;
  let pendingLinks: string[] = [];

  // The browser's part of a sign-in: the start address ends on the app link.
  async function signInAgain() {
    const opened = shell.calls.length;
    await act(() => click(root, '#login-google'));
    await vi.waitFor(() => expect(shell.commands().slice(opened)).toContain('native_open_external'), WAIT);
    const startUrl = shell.calls.slice(opened).find((c) => c.cmd === 'native_open_external')!.args.url as string;
    pendingLinks = [(await fetch(startUrl, { redirect: 'manual' })).headers.get('location') ?? ''];
    await act(() => window.__ORNIX_NATIVE_OPEN_URL__?.());
    await vi.waitFor(() => expect(root.querySelector('#sign-out')).not.toBeNull(), { timeout: 5000 });
  }

  it('signs in through the browser and the deep link, then lands in /chat', async () => {
    window.history.replaceState(null, '', '/login');
    shell = installShell({ webOrigin: base });
    shell.handlers.native_take_open_urls = () => {
      const out = pendingLinks;
      pendingLinks = [];
      return out;
    };
    root = document.createElement('div');
    document.body.appendChild(root);
    await act(() => render(<App />, root));

    await act(() => click(root, '#login-google'));
    await vi.waitFor(() => expect(shell.commands()).toContain('native_open_external'), WAIT);
    const startUrl = shell.calls.find((c) => c.cmd === 'native_open_external')!.args.url as string;
    expect(startUrl.startsWith(`${base}/v1/user/auth/google/start?flow=login&app=com.ornix.chat`)).toBe(true);
    expect(root.querySelector('#login-status')?.textContent).toContain('Continue in your browser');

    // The system browser follows the start address and the backend ends it on the app link.
    const res = await fetch(startUrl, { redirect: 'manual' });
    const link = res.headers.get('location') ?? '';
    expect(link.startsWith('com.ornix.chat://auth/google?code=')).toBe(true);

    // A stale link from an earlier attempt arrives in the same take.
    pendingLinks = ['com.ornix.chat://auth/google?code=old&state=stale', link];
    await act(() => window.__ORNIX_NATIVE_OPEN_URL__?.());
    await vi.waitFor(() => expect(window.location.pathname).toBe('/chat'), { timeout: 5000 });
    expect(localStorage.getItem('access_token')).toMatch(/^at_/);
    await vi.waitFor(() => expect(root.querySelector('#chat-input')).not.toBeNull(), WAIT);
    await vi.waitFor(() => expect(root.querySelector('[data-testid="current-user"]')?.textContent).toMatch(/@google\./), WAIT);
  });

  it('streams an answer and notifies when the window is in the background', { timeout: 20_000 }, async () => {
    shell.handlers.native_notifications_permission = () => 'granted';
    shell.handlers.native_notifications_request_permission = () => 'granted';
    shell.handlers.native_notifications_push_token = () => ({
      token: 'ab'.repeat(32),
      environment: 'production',
      topic: 'com.ornix.chat',
      platform: 'linux',
    });
    await act(() => {
      window.history.pushState(null, '', '/settings');
      window.dispatchEvent(new PopStateEvent('popstate'));
    });
    await vi.waitFor(() => expect(root.querySelector('#notifications-state')?.getAttribute('data-state')).toBe('off'), WAIT);
    await act(() => click(root, '#notifications-switch'));
    await vi.waitFor(() => expect(root.querySelector('#notifications-state')?.getAttribute('data-state')).toBe('on'), WAIT);
    const state = await (await fetch(`${base}/v1/dev/state`)).json();
    expect(state.devices).toHaveLength(1);
    expect(state.devices[0]).toMatchObject({ platform: 'linux', device_name: 'ORNIX Chat macOS', appVersion: '1.0.0' });

    await act(() => click(root, '#nav-chat'));
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    await act(() => type(root, '#chat-input', 'hello there'));
    await act(() => click(root, '#chat-send'));
    await vi.waitFor(() => expect(shell.commands()).toContain('native_notifications_show'), { timeout: 5000 });
    const show = shell.calls.find((c) => c.cmd === 'native_notifications_show')!.args;
    const id = window.location.pathname.split('/').pop();
    expect(show).toMatchObject({ id: `answer-${id}`, title: 'Answer ready', url: `/chat/${id}`, thread: id });
    expect(show.body).toMatch(/^You wrote: "hello there"\. This answer comes from the development backend/);
    await vi.waitFor(() => expect(root.querySelector('[data-testid="message-assistant"]')?.textContent).toContain('hello there'), WAIT);
  });

  it('follows an opened notification to its conversation', async () => {
    const id = window.location.pathname.split('/').pop();
    await act(() => click(root, '#nav-settings'));
    shell.handlers.native_notifications_take_opened = () => [
      { url: '/chat/older', notificationId: 'answer-older' },
      { url: `/chat/${id}`, notificationId: `answer-${id}` },
    ];
    await act(() => {
      window.dispatchEvent(new Event('ornix-native-notification-opened'));
    });
    await vi.waitFor(() => expect(window.location.pathname).toBe(`/chat/${id}`), WAIT);
  });

  it('renews an expired access token with the refresh token and stays signed in', async () => {
    const before = localStorage.getItem('access_token');
    expect((await (await control('expire-access-tokens')).json()).expired).toBeGreaterThan(0);
    await act(() => click(root, '#nav-settings'));
    await vi.waitFor(() => expect(root.querySelector('#notifications-state')?.getAttribute('data-state')).toBe('on'), WAIT);
    expect(localStorage.getItem('access_token')).toMatch(/^at_/);
    expect(localStorage.getItem('access_token')).not.toBe(before);
    expect(window.location.pathname).toBe('/settings');
    await act(() => click(root, '#nav-chat'));
  });

  it('keeps each conversation its own thread and stream while the user switches', { timeout: 30_000 }, async () => {
    const shownId = () => root.querySelector<HTMLElement>('#messages')?.dataset.conversation;
    const texts = (role: string) =>
      [...root.querySelectorAll(`#messages [data-testid=message-${role}]`)].map((m) => m.textContent ?? '');
    const ask = async (text: string) => {
      await act(() => type(root, '#chat-input', text));
      await act(() => click(root, '#chat-send'));
    };
    const open = async (id: string) => {
      await act(() => click(root, `.conversations a[href="${chatPath(id)}"]`));
      await vi.waitFor(() => expect(shownId()).toBe(id), WAIT);
    };

    // B: a finished conversation.
    await act(() => click(root, '#new-chat'));
    await vi.waitFor(() => expect(shownId()).toBe(''), WAIT);
    await ask('question B');
    await vi.waitFor(() => expect(texts('assistant')).toEqual([expect.stringContaining('question B')]), WAIT);
    const b = shownId()!;

    // A: a new chat whose answer the backend holds after its first piece.
    await act(() => click(root, '#new-chat'));
    await vi.waitFor(() => expect(shownId()).toBe(''), WAIT);
    await ask('question A [wait-for-release]');
    await vi.waitFor(() => expect(root.querySelector('[data-testid=message-streaming]')?.textContent).toMatch(/^You wrote/), WAIT);
    const a = shownId()!;
    expect(a).not.toBe(b);

    // Switching to B while A streams: B's thread only, and B may send.
    await open(b);
    expect(texts('user')).toEqual(['question B']);
    expect(texts('assistant')).toEqual([expect.stringContaining('question B')]);
    expect(root.querySelector('[data-testid=message-streaming]')).toBeNull();
    await ask('second B');
    await vi.waitFor(() => expect(texts('assistant')).toHaveLength(2), WAIT);
    expect(texts('user')).toEqual(['question B', 'second B']);
    expect(root.querySelector('[data-testid=message-streaming]')).toBeNull();

    // A's answer ends while B is on screen, and is there on return.
    expect((await (await control('release-answers')).json()).released).toBe(1);
    await vi.waitFor(async () => {
      const state = await (await fetch(`${base}/v1/dev/state`)).json();
      expect(state.conversations.find((c: { id: string }) => c.id === a).messages).toBe(2);
    });
    expect(shownId()).toBe(b);
    expect(texts('assistant')).toHaveLength(2);
    await open(a);
    expect(texts('user')).toEqual(['question A [wait-for-release]']);
    await vi.waitFor(() => expect(texts('assistant')).toEqual([expect.stringContaining('question A [wait-for-release]')]), WAIT);
    expect(root.querySelector('[data-testid=message-streaming]')).toBeNull();

    // New chat, then A again: A's messages, not an empty thread.
    await act(() => click(root, '#new-chat'));
    await vi.waitFor(() => expect(shownId()).toBe(''), WAIT);
    expect(texts('user')).toEqual([]);
    await open(a);
    expect(texts('user')).toEqual(['question A [wait-for-release]']);
    await open(b);
    expect(texts('user')).toEqual(['question B', 'second B']);
  });

  it('shows Not Found for an address whose escapes are broken', async () => {
    await act(() => {
      window.history.pushState(null, '', '/chat/%E0%A4%A');
      window.dispatchEvent(new PopStateEvent('popstate'));
    });
    expect(root.querySelector('h1')?.textContent).toBe('Page not found');
    await act(() => click(root, 'a[href="/chat"]'));
    await vi.waitFor(() => expect(root.querySelectorAll('.conversations li')).toHaveLength(3), WAIT);
  });

  it('signs out cleanly when the backend no longer knows the session', async () => {
    // As after a restart of a backend that kept nothing: neither token is known.
    expect(root.querySelector('[data-testid=current-user]')?.textContent).toMatch(/@/);
    localStorage.setItem('access_token', 'at_unknown_after_restart');
    localStorage.setItem('refresh_token', 'rt_unknown_after_restart');
    await act(() => click(root, '#nav-settings'));
    await vi.waitFor(() => expect(window.location.pathname).toBe('/login'), WAIT);
    expect(localStorage.getItem('access_token')).toBeNull();
    expect(root.querySelector('[data-testid=current-user]')).toBeNull();
    expect(root.querySelector('#sign-out')).toBeNull();
    expect(root.querySelector('#login-google')).not.toBeNull();
  });

  it('shows the expired message for a sign-in link that this page did not start', async () => {
    await signInAgain();
    await act(() => click(root, '#sign-out'));
    pendingLinks = ['com.ornix.chat://auth/entra?code=zzz&state=not-ours'];
    await act(() => window.__ORNIX_NATIVE_OPEN_URL__?.());
    await vi.waitFor(() =>
      expect(root.querySelector('#app-return-message')?.textContent).toBe(
        'This sign-in has expired or was started elsewhere. Please sign in again.',
      ),
    );
    expect(window.location.pathname).toBe('/login/app-return');
  });
});
