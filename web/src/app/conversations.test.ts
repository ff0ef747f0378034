import { describe, expect, it } from 'vitest';
import { ChatStore, type ChatBackend } from './conversations';
import type { Conversation, StreamResult } from './chat';

// A backend whose answers the test releases piece by piece.
function world() {
  const stored = new Map<string, Conversation>();
  let ids = 0;
  const streams = new Map<string, { piece(text: string): void; finish(): void; fail(message: string): void }>();
  const loads: string[] = [];
  const pendingLoads: (() => void)[] = [];
  let holdLoads = false;
  const answered: string[] = [];
  let busy = 0;
  const backend: ChatBackend = {
    list: async () => [...stored.values()],
    async load(id) {
      loads.push(id);
      if (holdLoads) await new Promise<void>((resolve) => pendingLoads.push(resolve));
      const c = stored.get(id);
      if (!c) throw new Error('No such conversation');
      return { ...c, messages: [...c.messages] };
    },
    async create(title) {
      ids += 1;
      const c: Conversation = { id: `c${ids}`, title, messages: [] };
      stored.set(c.id, c);
      return { ...c, messages: [] };
    },
    stream(id, content, onText, signal) {
      const c = stored.get(id)!;
      c.messages.push({ id: `u${c.messages.length}`, role: 'user', content });
      let full = '';
      return new Promise<StreamResult>((resolve, reject) => {
        signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        streams.set(id, {
          piece(text) {
            full += text;
            onText(full);
          },
          finish() {
            c.messages.push({ id: `a${c.messages.length}`, role: 'assistant', content: full });
            resolve({ text: full, start: full });
          },
          fail: (message) => reject(new Error(message)),
        });
      });
    },
  };
  const store = new ChatStore(backend, {
    holdBusy: () => {
      busy += 1;
      return () => {
        busy -= 1;
      };
    },
    answered: async (id) => {
      answered.push(id);
    },
    describe: (err, key) => (err instanceof Error ? err.message : key),
  });
  const texts = (id: string) => store.thread(id).messages.map((m) => `${m.role}:${m.content}`);
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return {
    store,
    streams,
    loads,
    answered,
    texts,
    settle,
    busy: () => busy,
    holdLoads(on: boolean) {
      holdLoads = on;
    },
    releaseLoads() {
      for (const resolve of pendingLoads.splice(0)) resolve();
    },
  };
}

// Starts a conversation with one question and its finished answer.
async function conversationWith(w: ReturnType<typeof world>, question: string, answer: string) {
  const id = await w.store.create(question);
  const sent = w.store.send(id, question);
  w.streams.get(id)!.piece(answer);
  w.streams.get(id)!.finish();
  await sent;
  return id;
}

describe('conversations', () => {
  it('shows each conversation its own messages when the user goes back and forth', async () => {
    const w = world();
    const a = await conversationWith(w, 'question A', 'answer A');
    const b = await conversationWith(w, 'question B', 'answer B');
    // A, then B, then A again; then a new chat, then A.
    for (const id of [a, b, a, a]) {
      await w.store.open(id);
      expect(w.texts(id)).toEqual([`user:question ${id === a ? 'A' : 'B'}`, `assistant:answer ${id === a ? 'A' : 'B'}`]);
    }
    expect(w.texts('c-unknown')).toEqual([]);
  });

  it('keeps a stream in its conversation while the user looks at another one', async () => {
    const w = world();
    const a = await w.store.create('question A');
    const b = await conversationWith(w, 'question B', 'answer B');
    const sendingA = w.store.send(a, 'question A');
    w.streams.get(a)!.piece('part of A');

    // The user switches to B while A streams: B shows nothing of A and may send.
    await w.store.open(b);
    expect(w.store.thread(b).streaming).toBeNull();
    expect(w.texts(b)).toEqual(['user:question B', 'assistant:answer B']);
    expect(w.store.isStreaming(b)).toBe(false);
    const sendingB = w.store.send(b, 'second B');
    expect(w.store.thread(b).streaming).toBe('');
    expect(w.store.thread(a).streaming).toBe('part of A');
    expect(w.busy()).toBe(2);

    // A finishes in the background; coming back shows the whole answer.
    w.streams.get(a)!.piece(', the rest');
    w.streams.get(a)!.finish();
    await sendingA;
    expect(w.store.thread(a).streaming).toBeNull();
    expect(w.texts(a)).toEqual(['user:question A', 'assistant:part of A, the rest']);
    await w.store.open(a);
    expect(w.texts(a)).toEqual(['user:question A', 'assistant:part of A, the rest']);
    expect(w.answered).toEqual([b, a]);

    w.streams.get(b)!.fail('The answer was cut off');
    await sendingB;
    expect(w.store.thread(b).error).toBe('The answer was cut off');
    expect(w.store.thread(a).error).toBeNull();
    expect(w.busy()).toBe(0);
  });

  it('does not reload a conversation over the stream that is under way in it', async () => {
    const w = world();
    const a = await w.store.create('q');
    const sending = w.store.send(a, 'q');
    w.streams.get(a)!.piece('half');
    await w.store.open(a);
    expect(w.loads).toEqual([]);
    expect(w.store.thread(a).streaming).toBe('half');
    w.streams.get(a)!.finish();
    await sending;
  });

  it('drops a load that began before a message was sent', async () => {
    const w = world();
    const a = await conversationWith(w, 'one', 'first');
    w.holdLoads(true);
    const opening = w.store.open(a);
    await w.settle();
    const sending = w.store.send(a, 'two');
    // The old load answers now, without "two".
    w.releaseLoads();
    await opening;
    expect(w.texts(a)).toEqual(['user:one', 'assistant:first', 'user:two']);
    w.streams.get(a)!.finish();
    await sending;
  });

  it('keeps what it shows when a reload fails, and says so in that conversation only', async () => {
    const w = world();
    const a = await conversationWith(w, 'one', 'first');
    await w.store.open('c-missing');
    expect(w.store.thread('c-missing')).toMatchObject({ loaded: false, loading: false, error: 'No such conversation' });
    expect(w.store.thread(a).error).toBeNull();
  });

  it('forgets everything and stops every stream when the user signs out', async () => {
    const w = world();
    const a = await w.store.create('q');
    w.store.setDraft(a, 'unsent');
    const sending = w.store.send(a, 'q');
    w.streams.get(a)!.piece('secret');
    w.store.reset();
    await sending;
    expect(w.store.thread(a).messages).toEqual([]);
    expect(w.store.thread(a).streaming).toBeNull();
    expect(w.store.conversations()).toEqual([]);
    expect(w.store.draft(a)).toBe('');
    expect(w.answered).toEqual([]);
    expect(w.busy()).toBe(0);
  });
});
