import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';

afterEach(() => {
  // Each case is a page of its own: the session and the store start afresh.
  vi.resetModules();
  vi.unstubAllGlobals();
  localStorage.clear();
  document.body.innerHTML = '';
});

// A reload: the screen renders at once, the user record (and with it the
// user's drafts) arrives later.
describe('the chat screen after a reload', () => {
  it.each([
    ['a conversation', '/chat/c1', 'c1'],
    ['a new chat', '/chat', ''],
  ])('shows the draft kept for %s once the user is known', { timeout: 20_000 }, async (_name, path, key) => {
    localStorage.setItem('access_token', 'at_1');
    localStorage.setItem('ornix.chat.drafts.u1', JSON.stringify({ [key]: 'half a thought' }));
    let userArrives: () => void = () => undefined;
    const arrived = new Promise<void>((resolve) => (userArrives = resolve));
    vi.stubGlobal('fetch', async (url: string) => {
      if (url.endsWith('/user/me')) {
        await arrived;
        return Response.json({ id: 'u1', email: 'a@example.test' });
      }
      if (url.endsWith('/chat/conversations')) return Response.json({ conversations: [] });
      return Response.json({ id: 'c1', title: 'One', messages: [] });
    });
    window.history.replaceState(null, '', path);
    const { App } = await import('../App');
    const root = document.createElement('div');
    document.body.appendChild(root);
    await act(() => render(<App />, root));
    const input = () => root.querySelector<HTMLTextAreaElement>('#chat-input')!;
    expect(input().value).toBe('');
    await act(async () => {
      userArrives();
      await arrived;
    });
    await vi.waitFor(() => expect(input().value).toBe('half a thought'));
    await act(() => render(null, root));
  });
});
