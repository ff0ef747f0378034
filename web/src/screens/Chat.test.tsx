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

describe('stopping an answer', () => {
  it.each([
    ['the input', '#chat-input'],
    ['the messages', '#messages'],
  ])('Escape in %s stops it and keeps what arrived', { timeout: 20_000 }, async (_name, target) => {
    localStorage.setItem('access_token', 'at_1');
    const encoder = new TextEncoder();
    vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
      if (url.endsWith('/user/me')) return Response.json({ id: 'u1', email: 'a@example.test' });
      if (url.endsWith('/chat/conversations')) return Response.json({ conversations: [] });
      if (url.endsWith('/messages')) {
        // One piece, then nothing until the request is given up.
        const body = new ReadableStream<Uint8Array>({
          start(controller) {
            controller.enqueue(encoder.encode('event: delta\ndata: {"text":"the first half"}\n\n'));
            init?.signal?.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
          },
        });
        return new Response(body, { headers: { 'Content-Type': 'text/event-stream' } });
      }
      return Response.json({ id: 'c1', title: 'One', messages: [] });
    });
    window.history.replaceState(null, '', '/chat/c1');
    const { App } = await import('../App');
    const root = document.createElement('div');
    document.body.appendChild(root);
    await act(() => render(<App />, root));
    const input = root.querySelector<HTMLTextAreaElement>('#chat-input')!;
    await act(() => {
      input.value = 'a question';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(() => root.querySelector<HTMLButtonElement>('#chat-send')!.click());
    await vi.waitFor(() => expect(root.querySelector('[data-testid=message-streaming]')?.textContent).toBe('the first half'));
    await act(() => {
      root.querySelector(target)!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    });
    await vi.waitFor(() => expect(root.querySelector('[data-state=stopped] [data-testid=message-assistant]')?.textContent).toBe('the first half'));
    await act(() => render(null, root));
  });
});
