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

// The app as a page at `path` shows it.
async function openApp(path: string): Promise<HTMLElement> {
  window.history.replaceState(null, '', path);
  const { App } = await import('../App');
  const root = document.createElement('div');
  document.body.appendChild(root);
  await act(() => render(<App />, root));
  return root;
}

// `count` short messages, questions and answers in turn.
function seeded(count: number) {
  return Array.from({ length: count }, (_, i) => ({
    id: `m${i}`,
    role: i % 2 ? 'assistant' : 'user',
    content: `message ${i}`,
    created_at: 1_700_000_000_000 + i,
  }));
}

// A signed-in user's backend whose conversations hold `messages` (or what
// `other` answers for an address).
function serve(messages: ReturnType<typeof seeded>, other: (url: string) => Response | undefined = () => undefined): void {
  localStorage.setItem('access_token', 'at_1');
  vi.stubGlobal('fetch', async (url: string) => {
    if (url.endsWith('/user/me')) return Response.json({ id: 'u1', email: 'a@example.test' });
    if (url.endsWith('/chat/conversations')) return Response.json({ conversations: [] });
    return other(url) ?? Response.json({ id: 'c1', title: 'One', messages });
  });
}

async function typeAndSend(root: HTMLElement, text: string): Promise<void> {
  const input = root.querySelector<HTMLTextAreaElement>('#chat-input')!;
  await act(() => {
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(() => root.querySelector<HTMLButtonElement>('#chat-send')!.click());
}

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
    const root = await openApp(path);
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
    const root = await openApp('/chat/c1');
    await typeAndSend(root, 'a question');
    await vi.waitFor(() => expect(root.querySelector('[data-testid=message-streaming]')?.textContent).toBe('the first half'));
    await act(() => {
      root.querySelector(target)!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    });
    await vi.waitFor(() => expect(root.querySelector('[data-state=stopped] [data-testid=message-assistant]')?.textContent).toBe('the first half'));
    await act(() => render(null, root));
  });
});

// Rows dropped at the top move every row shown, which costs a layout and a
// paint of them all: not while an answer is on its way, once idle instead.
describe('a long conversation while an answer comes', () => {
  it('keeps the rows shown until the answer has ended, then shows the last page again', { timeout: 20_000 }, async () => {
    localStorage.setItem('access_token', 'at_1');
    const { PAGE } = await import('../app/scrolling');
    const messages = seeded(30);
    const encoder = new TextEncoder();
    let release: () => void = () => undefined;
    const released = new Promise<void>((resolve) => (release = resolve));
    vi.stubGlobal('fetch', async (url: string) => {
      if (url.endsWith('/user/me')) return Response.json({ id: 'u1', email: 'a@example.test' });
      if (url.endsWith('/chat/conversations')) return Response.json({ conversations: [] });
      if (url.endsWith('/messages')) {
        const body = new ReadableStream<Uint8Array>({
          async start(controller) {
            controller.enqueue(encoder.encode('event: delta\ndata: {"text":"an answer"}\n\n'));
            await released;
            controller.enqueue(encoder.encode('event: done\ndata: {"message_id":"m_answer"}\n\n'));
            controller.close();
          },
        });
        return new Response(body, { headers: { 'Content-Type': 'text/event-stream' } });
      }
      return Response.json({ id: 'c1', title: 'One', messages });
    });
    const root = await openApp('/chat/c1');
    const rows = () => [...root.querySelectorAll('#messages .msg:not(.streaming) .msg-body')].map((m) => m.textContent);
    await vi.waitFor(() => expect(rows()).toHaveLength(PAGE));
    const firstBefore = rows()[0];

    await typeAndSend(root, 'a question');
    await vi.waitFor(() => expect(root.querySelector('[data-testid=message-streaming]')?.textContent).toBe('an answer'));
    expect(rows()[0]).toBe(firstBefore);
    expect(rows()).toHaveLength(PAGE + 1);

    await act(() => release());
    await vi.waitFor(() => expect(root.querySelector('[data-testid=message-streaming]')).toBeNull());
    await vi.waitFor(() => expect(rows()).toHaveLength(PAGE));
    expect(rows()[0]).not.toBe(firstBefore);
    await act(() => render(null, root));
  });
});

// A wheel's smooth scroll starts with a few frames still within the slack of
// the end; the view must not take them for the end and pull itself back.
describe('scrolling up from the end of an ended answer', () => {
  it.each([
    ['a wheel turned up, then its first frames', true],
    ['a scroll up without a wheel event (scroll bar, the engine scrolling on its own)', false],
  ])('%s: the view stays where the user took it and offers the way back', async (_name, wheel) => {
    serve(seeded(30));
    const root = await openApp('/chat/c1');
    await vi.waitFor(() => expect(root.querySelectorAll('#messages .msg').length).toBeGreaterThan(0));
    // A laid-out scroller: 3,000 px of rows in a 500 px view.
    const el = root.querySelector<HTMLElement>('#messages')!;
    let top = 0;
    Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => 500 });
    Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => 3000 });
    Object.defineProperty(el, 'scrollTop', {
      configurable: true,
      get: () => top,
      set: (v: number) => (top = Math.max(0, Math.min(2500, v))),
    });
    const scrollTo = async (v: number) => {
      top = v;
      await act(() => {
        el.dispatchEvent(new Event('scroll'));
      });
    };
    await scrollTo(2500);
    expect(root.querySelector('#jump-latest')).toBeNull();

    if (wheel) {
      await act(() => {
        el.dispatchEvent(new WheelEvent('wheel', { deltaY: -100, bubbles: true }));
      });
    }
    await scrollTo(2490);
    expect(top).toBe(2490);
    expect(root.querySelector('#jump-latest')).not.toBeNull();
    await scrollTo(2400);
    expect(top).toBe(2400);
    expect(root.querySelector('#jump-latest')).not.toBeNull();
    // Back at the end by the user's own move down, it follows again.
    await scrollTo(2500);
    expect(root.querySelector('#jump-latest')).toBeNull();
    await act(() => render(null, root));
  });
});

// Home and End in the messages go to the first and the newest message in one
// step, whatever was shown; in the input they stay the input's.
describe('Home and End in a long conversation', () => {
  it.each([
    ['Home in the messages shows the first page', '#messages', 'Home', {}, ['message 0', 'message 19'], true],
    ['Ctrl+Home the same', '#messages', 'Home', { ctrlKey: true }, ['message 0', 'message 19'], true],
    ['Home in the input leaves the conversation be', '#chat-input', 'Home', {}, ['message 180', 'message 199'], false],
    ['Shift+Home (selecting) too', '#messages', 'Home', { shiftKey: true }, ['message 180', 'message 199'], false],
  ])('%s', { timeout: 20_000 }, async (_name, target, key, mods, [first, last], jump) => {
    serve(seeded(200));
    const root = await openApp('/chat/c1');
    const rows = () => [...root.querySelectorAll('#messages .msg .msg-body')].map((m) => m.textContent);
    await vi.waitFor(() => expect(rows().at(-1)).toBe('message 199'));
    const press = (k: string, at: string, more: KeyboardEventInit = {}) =>
      act(() => {
        root.querySelector(at)!.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...more }));
      });
    await press(key, target, mods);
    expect([rows()[0], rows().at(-1)]).toEqual([first, last]);
    expect(!!root.querySelector('#jump-latest')).toBe(jump);
    if (!jump) return;
    // End brings the newest back, with just the last page.
    await press('End', '#messages');
    expect([rows()[0], rows().at(-1)]).toEqual(['message 180', 'message 199']);
    expect(root.querySelector('#jump-latest')).toBeNull();
    // And from the first page again, Jump does the same and focuses the input.
    await press('Home', '#messages');
    expect(rows()[0]).toBe('message 0');
    await act(() => root.querySelector<HTMLButtonElement>('#jump-latest')!.click());
    expect([rows()[0], rows().at(-1)]).toEqual(['message 180', 'message 199']);
    expect(document.activeElement?.id).toBe('chat-input');
    await act(() => render(null, root));
  });
});

describe('a conversation left far from its end', () => {
  it('opens again at the rows it showed, not at all of them', { timeout: 20_000 }, async () => {
    const messages = seeded(200);
    serve(messages, (url) => (url.endsWith('/c2') ? Response.json({ id: 'c2', title: 'Two', messages: messages.slice(0, 2) }) : undefined));
    const root = await openApp('/chat/c1');
    const { navigate } = await import('../app/router');
    const rows = () => [...root.querySelectorAll('#messages .msg .msg-body')].map((m) => m.textContent);
    await vi.waitFor(() => expect(rows().at(-1)).toBe('message 199'));
    await act(() => {
      root.querySelector('#messages')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Home', bubbles: true, cancelable: true }));
    });
    expect(rows()).toHaveLength(20);
    await act(() => navigate('/chat/c2'));
    await vi.waitFor(() => expect(rows()).toEqual(['message 0', 'message 1']));
    await act(() => navigate('/chat/c1'));
    await vi.waitFor(() => expect(rows()[0]).toBe('message 0'));
    expect(rows()).toHaveLength(20);
    expect(root.querySelector('#jump-latest')).not.toBeNull();
    await act(() => render(null, root));
  });
});
