import { afterEach, describe, expect, it, vi } from 'vitest';
import { ChatStore, DRAFT_SAVE_MS, type ChatBackend, type KeyValue } from './conversations';
import type { Conversation, Message, StreamCallbacks, StreamResult } from './chat';
import { ApiError } from './api';
import { StreamError } from './errors';

const STALL = 1000;

interface Stream {
  clientId: string;
  open(): void;
  piece(text: string): void;
  finish(): void;
  fail(err: unknown): void;
}

function memoryStorage(): KeyValue & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

// A backend whose answers the test releases piece by piece; it keeps what a
// real one keeps (a message sent again under its client id is answered in
// its place).
function world(storage: KeyValue | null = null, stored = new Map<string, Conversation>()) {
  let ids = 0;
  const streams = new Map<string, Stream>();
  const loads: string[] = [];
  const pendingLoads: (() => void)[] = [];
  let holdLoads = false;
  const answered: string[] = [];
  const calls: string[] = [];
  let busy = 0;
  let fail: unknown = null;
  // Runs as the backend refuses, before the refusal is seen (a refused
  // renewal ends the session there).
  let beforeFail: (() => void) | null = null;
  const backend: ChatBackend = {
    list: async (q) => [...stored.values()].filter((c) => !q || c.title.includes(q)),
    async load(id) {
      loads.push(id);
      if (holdLoads) await new Promise<void>((resolve) => pendingLoads.push(resolve));
      const c = stored.get(id);
      if (!c) throw new ApiError('No such conversation', 404);
      return { ...c, messages: [...c.messages] };
    },
    async create(title) {
      if (fail) {
        beforeFail?.();
        throw fail;
      }
      ids += 1;
      const c: Conversation = { id: `c${ids}`, title, updatedAt: null, messages: [] };
      stored.set(c.id, c);
      return { ...c, messages: [] };
    },
    stream(id, content, clientId, on: StreamCallbacks, signal) {
      const c = stored.get(id)!;
      let full = '';
      return new Promise<StreamResult>((resolve, reject) => {
        signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        streams.set(id, {
          clientId,
          open() {
            const at = c.messages.findIndex((m) => m.clientId === clientId);
            if (at >= 0) c.messages.splice(at + 1);
            else c.messages.push({ id: `u${c.messages.length}`, role: 'user', content, createdAt: null, clientId });
            on.onOpen();
          },
          piece(text) {
            full += text;
            on.onBytes();
            on.onText(full);
          },
          finish() {
            c.messages.push({ id: `a${c.messages.length}`, role: 'assistant', content: full, createdAt: null });
            resolve({ text: full, start: full });
          },
          fail: reject,
        });
      });
    },
    async rename(id, title) {
      if (fail) throw fail;
      stored.get(id)!.title = title;
    },
    async remove(id) {
      calls.push(`remove ${id}`);
      if (fail) throw fail;
    },
    async restore(id) {
      calls.push(`restore ${id}`);
    },
  };
  const store = new ChatStore(
    backend,
    {
      holdBusy: () => {
        busy += 1;
        return () => {
          busy -= 1;
        };
      },
      answered: async (id) => {
        answered.push(id);
      },
    },
    storage,
    STALL,
  );
  const shown = (m: Message) => `${m.role}:${m.content}${m.state ? ` [${m.state}]` : ''}`;
  const texts = (id: string) => store.thread(id).messages.value.map(shown);
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return {
    store,
    stored,
    streams,
    loads,
    answered,
    calls,
    texts,
    settle,
    busy: () => busy,
    failWith(err: unknown, before: (() => void) | null = null) {
      fail = err;
      beforeFail = before;
    },
    holdLoads(on: boolean) {
      holdLoads = on;
    },
    releaseLoads() {
      for (const resolve of pendingLoads.splice(0)) resolve();
    },
  };
}

type World = ReturnType<typeof world>;

// Starts a conversation with one question and its finished answer.
async function conversationWith(w: World, question: string, answer: string) {
  const id = await w.store.create(question);
  const sent = w.store.send(id, question);
  w.streams.get(id)!.open();
  w.streams.get(id)!.piece(answer);
  w.streams.get(id)!.finish();
  await sent;
  return id;
}

afterEach(() => {
  vi.useRealTimers();
});

describe('conversations', () => {
  it('shows each conversation its own messages when the user goes back and forth', async () => {
    const w = world();
    const a = await conversationWith(w, 'question A', 'answer A');
    const b = await conversationWith(w, 'question B', 'answer B');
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
    w.streams.get(a)!.open();
    w.streams.get(a)!.piece('part of A');

    await w.store.open(b);
    expect(w.store.thread(b).stream.value).toBeNull();
    expect(w.store.isStreaming(b)).toBe(false);
    const sendingB = w.store.send(b, 'second B');
    expect(w.store.thread(b).stream.value).toBe('');
    expect(w.store.thread(a).stream.value).toBe('part of A');
    expect(w.busy()).toBe(2);

    w.streams.get(a)!.piece(', the rest');
    w.streams.get(a)!.finish();
    await sendingA;
    expect(w.texts(a)).toEqual(['user:question A', 'assistant:part of A, the rest']);
    await w.store.open(a);
    expect(w.texts(a)).toEqual(['user:question A', 'assistant:part of A, the rest']);
    expect(w.answered).toEqual([b, a]);
    expect(w.store.completed.value).toMatchObject({ conversationId: a, text: 'part of A, the rest' });

    w.streams.get(b)!.open();
    w.streams.get(b)!.fail(new StreamError('The answer was cut off', 'offline'));
    await sendingB;
    expect(w.store.thread(b).status.value.error).toEqual({ during: 'answer', kind: 'offline' });
    expect(w.store.thread(a).status.value.error).toBeNull();
    // Reloaded (the user record arrived, say), b still says what went wrong.
    await w.store.open(b);
    expect(w.store.thread(b).status.value.error).toEqual({ during: 'answer', kind: 'offline' });
    expect(w.busy()).toBe(0);
  });

  it('does not reload a conversation over the stream that is under way in it', async () => {
    const w = world();
    const a = await w.store.create('q');
    const sending = w.store.send(a, 'q');
    w.streams.get(a)!.open();
    w.streams.get(a)!.piece('half');
    await w.store.open(a);
    expect(w.loads).toEqual([]);
    expect(w.store.thread(a).stream.value).toBe('half');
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
    w.streams.get(a)!.open();
    w.releaseLoads();
    await opening;
    expect(w.texts(a)).toEqual(['user:one', 'assistant:first', 'user:two']);
    w.streams.get(a)!.finish();
    await sending;
  });

  it('keeps what it shows when a load fails, and says why in that conversation only', async () => {
    const w = world();
    const a = await conversationWith(w, 'one', 'first');
    await w.store.open('c-missing');
    expect(w.store.thread('c-missing').status.value).toEqual({
      loaded: false,
      loading: false,
      error: { during: 'load', kind: 'notFound' },
    });
    expect(w.store.thread(a).status.value.error).toBeNull();
  });

  it('forgets everything in the page and stops every stream when the user signs out', async () => {
    const w = world();
    const a = await w.store.create('q');
    const sending = w.store.send(a, 'q');
    w.streams.get(a)!.open();
    w.streams.get(a)!.piece('secret');
    w.store.reset();
    await sending;
    expect(w.store.thread(a).messages.value).toEqual([]);
    expect(w.store.thread(a).stream.value).toBeNull();
    expect(w.store.list.value).toEqual([]);
    expect(w.answered).toEqual([]);
    expect(w.busy()).toBe(0);
  });
});

// How an answer ends, and what stays of it and of the question.
describe('an answer that does not end well keeps what arrived', () => {
  it.each<[string, (w: World, id: string) => void, string[], object | null]>([
    ['finishes', (w, id) => (w.streams.get(id)!.open(), w.streams.get(id)!.piece('all of it'), w.streams.get(id)!.finish()),
      ['user:q', 'assistant:all of it'], null],
    ['is stopped by the user', (w, id) => (w.streams.get(id)!.open(), w.streams.get(id)!.piece('half'), w.store.stop(id)),
      ['user:q', 'assistant:half [stopped]'], null],
    ['stalls: no byte for the limit', (w, id) => (w.streams.get(id)!.open(), w.streams.get(id)!.piece('half'), vi.advanceTimersByTime(STALL)),
      ['user:q', 'assistant:half [stalled]'], null],
    ['breaks off on the way', (w, id) => (w.streams.get(id)!.open(), w.streams.get(id)!.piece('half'),
      w.streams.get(id)!.fail(new StreamError('network error', 'offline'))),
      ['user:q', 'assistant:half [cutOff]'], { during: 'answer', kind: 'offline' }],
    ['is refused before it begins', (w, id) => w.streams.get(id)!.fail(new ApiError('Internal error', 503)),
      ['user:q [failed]'], { during: 'send', kind: 'server' }],
    ['never gets an answer at all', (_w, _id) => vi.advanceTimersByTime(STALL),
      ['user:q [failed]'], { during: 'send', kind: 'offline' }],
    ['is stopped before the backend answered', (w, id) => w.store.stop(id),
      ['user:q', 'assistant: [stopped]'], null],
  ])('%s', async (_name, act, expected, error) => {
    vi.useFakeTimers();
    const w = world();
    const id = await w.store.create('q');
    const sending = w.store.send(id, 'q');
    expect(w.texts(id)).toEqual(['user:q [sending]']);
    // Pieces that keep coming keep the stall away.
    vi.advanceTimersByTime(STALL - 1);
    act(w, id);
    await sending;
    expect(w.texts(id)).toEqual(expected);
    expect(w.store.thread(id).stream.value).toBeNull();
    expect(w.store.thread(id).status.value.error).toEqual(error);
    expect(w.busy()).toBe(0);
  });
});

describe('retry', () => {
  it('sends a failed message again under its id, at the end, and it counts as sent once taken', async () => {
    const storage = memoryStorage();
    const w = world(storage);
    w.store.setOwner('u1');
    const a = await conversationWith(w, 'one', 'first');
    const sending = w.store.send(a, 'two');
    const clientId = w.streams.get(a)!.clientId;
    w.streams.get(a)!.fail(new TypeError('Failed to fetch'));
    await sending;
    expect(w.texts(a)).toEqual(['user:one', 'assistant:first', 'user:two [failed]']);
    expect(storage.data.get('ornix.chat.unsent.u1')).toContain('two');

    const failed = w.store.thread(a).messages.value[2];
    expect(w.store.canRetry(a, failed)).toBe(true);
    const again = w.store.retry(a, failed.id);
    expect(w.streams.get(a)!.clientId).toBe(clientId);
    w.streams.get(a)!.open();
    expect(storage.data.has('ornix.chat.unsent.u1')).toBe(false);
    w.streams.get(a)!.piece('second');
    w.streams.get(a)!.finish();
    await again;
    expect(w.texts(a)).toEqual(['user:one', 'assistant:first', 'user:two', 'assistant:second']);
    expect(w.stored.get(a)!.messages.map((m) => m.content)).toEqual(['one', 'first', 'two', 'second']);
  });

  it('asks again for the last answer that broke off, in its place, and offers nothing for earlier ones', async () => {
    const w = world();
    const a = await conversationWith(w, 'one', 'first');
    const sending = w.store.send(a, 'two');
    w.streams.get(a)!.open();
    w.streams.get(a)!.piece('sec');
    w.streams.get(a)!.fail(new StreamError('reset', 'offline'));
    await sending;
    const messages = w.store.thread(a).messages.value;
    expect(messages.map((m) => w.store.canRetry(a, m))).toEqual([false, false, false, true]);

    const again = w.store.retry(a, messages[3].id);
    expect(w.texts(a)).toEqual(['user:one', 'assistant:first', 'user:two [sending]']);
    w.streams.get(a)!.open();
    w.streams.get(a)!.piece('second');
    w.streams.get(a)!.finish();
    await again;
    expect(w.texts(a)).toEqual(['user:one', 'assistant:first', 'user:two', 'assistant:second']);
    expect(w.stored.get(a)!.messages.map((m) => m.content)).toEqual(['one', 'first', 'two', 'second']);
  });
});

describe('kept on the device', () => {
  it('keeps drafts per user and conversation across reloads, and forgets them at sign-out', () => {
    const storage = memoryStorage();
    const first = world(storage).store;
    first.setOwner('u1');
    first.setDraft('c1', 'half a thought');
    first.setDraft('', 'a new chat');
    const reloaded = world(storage).store;
    reloaded.setOwner('u1');
    expect([reloaded.draft('c1'), reloaded.draft(''), reloaded.draft('c2')]).toEqual(['half a thought', 'a new chat', '']);
    reloaded.setOwner('u2');
    expect(reloaded.draft('c1')).toBe('');
    reloaded.setOwner('u1');
    reloaded.forget('u1');
    expect(reloaded.draft('c1')).toBe('');
    expect([...storage.data.keys()]).toEqual([]);
  });

  it('shows an unsent message again after a reload, unless the backend took it after all', async () => {
    const storage = memoryStorage();
    const w = world(storage);
    w.store.setOwner('u1');
    const a = await conversationWith(w, 'one', 'first');
    const b = await conversationWith(w, 'other', 'answer');
    for (const id of [a, b]) {
      const sending = w.store.send(id, `lost in ${id}`);
      // In b the backend took it, and only the answer was lost.
      if (id === b) w.stored.get(b)!.messages.push({ id: 'x', role: 'user', content: `lost in ${b}`, createdAt: null, clientId: w.streams.get(b)!.clientId });
      w.streams.get(id)!.fail(new TypeError('Failed to fetch'));
      await sending;
    }
    const reloaded = world(storage, w.stored);
    reloaded.store.setOwner('u1');
    await reloaded.store.open(a);
    await reloaded.store.open(b);
    expect(reloaded.texts(a)).toEqual(['user:one', 'assistant:first', `user:lost in ${a} [failed]`]);
    expect(reloaded.texts(b)).toEqual(['user:other', 'assistant:answer', `user:lost in ${b}`]);
    reloaded.store.discard(a, reloaded.store.thread(a).messages.value[2].id);
    expect(reloaded.texts(a)).toEqual(['user:one', 'assistant:first']);
    expect(storage.data.has('ornix.chat.unsent.u1')).toBe(false);
  });

  // Typing keeps the draft at once in the page and on the device after a
  // pause; whatever ends the typing first decides where the text goes.
  it.each([
    ['a pause in typing', () => void vi.advanceTimersByTime(DRAFT_SAVE_MS), { u1: 'half a thought' }],
    ['the page going away', (s: ChatStore) => s.flushDrafts(), { u1: 'half a thought' }],
    ['another user signing in', (s: ChatStore) => s.setOwner('u2'), { u1: 'half a thought' }],
    ['signing out here', (s: ChatStore) => s.forget('u1'), {}],
  ])('keeps a typed draft after %s', (_name, then, expected) => {
    vi.useFakeTimers();
    try {
      const storage = memoryStorage();
      const store = world(storage).store;
      store.setOwner('u1');
      for (const text of ['h', 'half', 'half a thought']) store.typeDraft('c1', text);
      expect(store.draft('c1')).toBe('half a thought');
      expect(storage.data.has('ornix.chat.drafts.u1')).toBe(false);
      then(store);
      const kept = Object.fromEntries(
        ['u1', 'u2'].flatMap((u) => {
          const raw = storage.data.get(`ornix.chat.drafts.${u}`);
          return raw ? [[u, JSON.parse(raw).c1]] : [];
        }),
      );
      expect(kept).toEqual(expected);
      // Nothing more arrives later from a timer of the old typing.
      vi.advanceTimersByTime(DRAFT_SAVE_MS * 2);
      expect(storage.data.has('ornix.chat.drafts.u2')).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps what two pages of the same user each kept, not the last page\'s view of it', async () => {
    const storage = memoryStorage();
    const stored = new Map<string, Conversation>();
    const [one, two] = [world(storage, stored), world(storage, stored)];
    one.store.setOwner('u1');
    two.store.setOwner('u1');
    const a = await conversationWith(one, 'one', 'first');
    one.store.setDraft('c-x', 'typed in the first page');
    two.store.setDraft('c-y', 'typed in the second page');
    for (const w of [one, two]) {
      const sending = w.store.send(a, `lost in page ${w === one ? 1 : 2}`);
      w.streams.get(a)!.fail(new TypeError('Failed to fetch'));
      await sending;
    }
    // The first page discards its own unsent message; the second's stays.
    one.store.discard(a, one.store.thread(a).messages.value.at(-1)!.id);

    const reloaded = world(storage, stored);
    reloaded.store.setOwner('u1');
    await reloaded.store.open(a);
    expect([reloaded.store.draft('c-x'), reloaded.store.draft('c-y')]).toEqual(['typed in the first page', 'typed in the second page']);
    expect(reloaded.texts(a)).toEqual(['user:one', 'assistant:first', 'user:lost in page 2 [failed]']);
  });

  // The session ends (a renewal refused) as the backend refuses the request:
  // the page forgets the user at once, but not what they had just sent.
  it.each<[string, boolean, string[], string]>([
    ['a message ends with the session: not sent, shown again after signing in', false,
      ['user:one', 'assistant:first', 'user:sent as it ended [failed]'], ''],
    ['a new chat ends with the session: its first message is the draft again', true,
      ['user:one', 'assistant:first'], 'sent as it ended'],
    ['after signing out here nothing is kept', false, ['user:one', 'assistant:first'], ''],
  ])('%s', async (name, newChat, expected, draft) => {
    const storage = memoryStorage();
    const w = world(storage);
    w.store.setOwner('u1');
    const a = await conversationWith(w, 'one', 'first');
    const end = () => {
      if (name.startsWith('after signing out')) w.store.forget('u1');
      w.store.reset();
    };
    if (newChat) {
      w.failWith(new ApiError('expired', 401), end);
      await expect(w.store.create('sent as it ended')).rejects.toThrow('expired');
    } else {
      const sending = w.store.send(a, 'sent as it ended');
      end();
      w.streams.get(a)!.fail(new ApiError('expired', 401));
      await sending;
    }
    const back = world(storage, w.stored);
    back.store.setOwner('u1');
    await back.store.open(a);
    expect(back.texts(a)).toEqual(expected);
    expect(back.store.draft('')).toBe(draft);
  });

  it.each([
    ['not JSON', '{'],
    ['a list', '["x"]'],
    ['entries of the wrong kind', '{"c1": 5, "c2": [{"clientId": 1}]}'],
  ])('reads a stored record that is %s as empty', (_name, raw) => {
    const storage = memoryStorage();
    storage.data.set('ornix.chat.drafts.u1', raw);
    storage.data.set('ornix.chat.unsent.u1', raw);
    const store = world(storage).store;
    store.setOwner('u1');
    expect(store.draft('c1')).toBe('');
  });
});

describe('managing conversations', () => {
  it('renames at once and takes the old title back when the backend refuses', async () => {
    const w = world();
    const a = await conversationWith(w, 'one', 'first');
    await w.store.refreshList();
    await w.store.rename(a, 'Renamed');
    expect([w.store.list.value[0].title, w.store.thread(a).title.value]).toEqual(['Renamed', 'Renamed']);
    w.failWith(new ApiError('nope', 500));
    await expect(w.store.rename(a, 'Again')).rejects.toThrow('nope');
    expect([w.store.list.value[0].title, w.store.thread(a).title.value]).toEqual(['Renamed', 'Renamed']);
  });

  it('deletes from the list, puts it back in its place on undo, and on a refused delete', async () => {
    const w = world();
    const ids = [await conversationWith(w, 'a', '1'), await conversationWith(w, 'b', '2'), await conversationWith(w, 'c', '3')];
    await w.store.refreshList();
    const order = () => w.store.list.value.map((c) => c.id);
    const removal = await w.store.remove(ids[1]);
    expect(order()).toEqual([ids[0], ids[2]]);
    await w.store.undoRemove(removal!);
    expect(order()).toEqual(ids);
    expect(w.calls).toEqual([`remove ${ids[1]}`, `restore ${ids[1]}`]);
    w.failWith(new TypeError('Failed to fetch'));
    await expect(w.store.remove(ids[0])).rejects.toThrow();
    expect(order()).toEqual(ids);
  });
});
