// What the page holds of the user's conversations: the list, and for each
// conversation its messages, its loading state and the answer streaming into
// it. A stream belongs to its conversation, not to the screen: switching to
// another conversation neither stops nor shows it, and an answer that ends in
// the background is there when the user comes back.
//
// Nothing the user typed or the backend streamed is dropped: a stopped,
// stalled or broken answer keeps what arrived; a message the backend never
// took stays, marked failed, with the means to send it again (kept across
// reloads); drafts are kept per conversation across reloads.
//
// State lives in signals: a screen that reads one conversation's stream
// re-renders when that stream changes, and nothing else does.
import { batch, signal, type Signal } from '@preact/signals';
import type { Conversation, Message, StreamCallbacks, StreamResult } from './chat';
import { errorKind, type ErrorKind } from './errors';
import { errorMessage } from '../native/bridge';

// No byte of an answer for this long (keep-alive comments count) and it is
// given up as stalled. Models may think for a while before the first piece,
// but a backend that is still working sends something; and the proxies in
// front of most deployments close a connection idle for a minute anyway, so
// a longer wait would only wait on a connection that is already gone.
export const STALL_MS = 60_000;

export interface LoadStatus {
  // Loaded from the backend at least once (or created here).
  readonly loaded: boolean;
  readonly loading: boolean;
  // What failed last, and why; null when nothing did.
  readonly error: Failure | null;
}

// 'load': the conversation could not be loaded; 'send': the backend did not
// take a message; 'answer': an answer broke off.
export interface Failure {
  readonly during: 'load' | 'send' | 'answer';
  readonly kind: ErrorKind;
}

export interface ThreadState {
  readonly messages: Signal<readonly Message[]>;
  readonly status: Signal<LoadStatus>;
  // The answer so far while one streams in; null otherwise.
  readonly stream: Signal<string | null>;
  readonly title: Signal<string>;
}

export interface ChatBackend {
  list(query?: string): Promise<Conversation[]>;
  load(id: string): Promise<Conversation>;
  create(title: string): Promise<Conversation>;
  stream(id: string, content: string, clientId: string, on: StreamCallbacks, signal: AbortSignal): Promise<StreamResult>;
  rename(id: string, title: string): Promise<void>;
  remove(id: string): Promise<void>;
  restore(id: string): Promise<void>;
}

export interface ChatHooks {
  // Held while an answer streams in.
  holdBusy(): () => void;
  // An answer finished; failures are the hook's own business.
  answered(conversationId: string, result: StreamResult): Promise<void>;
}

// Where drafts and unsent messages outlive the page (localStorage).
export interface KeyValue {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

interface Unsent {
  clientId: string;
  content: string;
  createdAt: string;
}

// A conversation removed from the list that may still come back.
export interface Removal {
  readonly conversation: Conversation;
  readonly index: number;
}

const DRAFTS_KEY = 'ornix.chat.drafts.';
// Typed drafts reach the device this long after the last key: a write per
// key would read, parse and write the user's whole record on every key.
export const DRAFT_SAVE_MS = 500;
const UNSENT_KEY = 'ornix.chat.unsent.';
// A stored record of this page's is never trusted to be one: another version
// of the page, or a person, may have written it.
const MAX_STORED = 1_000_000;

function readRecord(storage: KeyValue | null, key: string): Record<string, unknown> {
  try {
    const raw = storage?.getItem(key);
    if (!raw || raw.length > MAX_STORED) return {};
    const v: unknown = JSON.parse(raw);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

function writeRecord(storage: KeyValue | null, key: string, value: Record<string, unknown>): void {
  try {
    if (Object.keys(value).length === 0) storage?.removeItem(key);
    else storage?.setItem(key, JSON.stringify(value));
  } catch {
    // storage full or blocked: kept for this page only
  }
}

function readUnsent(v: unknown): Unsent[] {
  if (!Array.isArray(v)) return [];
  return v.filter(
    (u): u is Unsent =>
      !!u && typeof u === 'object' && typeof u.clientId === 'string' && typeof u.content === 'string' &&
      typeof u.createdAt === 'string',
  );
}

let clientIds = 0;
export function newClientId(): string {
  clientIds += 1;
  const random = typeof crypto !== 'undefined' && crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2);
  return `m-${random.replace(/[^A-Za-z0-9]/g, '').slice(0, 24)}-${clientIds}`;
}

const now = () => new Date().toISOString();

export class ChatStore {
  private threads = new Map<string, ThreadState>();
  readonly list = signal<readonly Conversation[]>([]);
  // The last answer that completed, for the screen that announces it.
  readonly completed = signal<{ conversationId: string; text: string; serial: number } | null>(null);
  // Bumped by every send, so that a load begun before it cannot overwrite
  // the messages the send added.
  private sends = new Map<string, number>();
  private aborts = new Map<string, AbortController>();
  private drafts = new Map<string, string>();
  // Typed drafts not yet on the device, and whose they are.
  private typed = new Set<string>();
  private typedOwner: string | null = null;
  private typedTimer: ReturnType<typeof setTimeout> | null = null;
  private unsent = new Map<string, Unsent[]>();
  private owner: string | null = null;
  // Users who signed out in this page: nothing more is kept for them, not
  // even by a send that ends after they left.
  private forgotten = new Set<string>();
  private generation = 0;
  private serial = 0;

  constructor(
    private readonly backend: ChatBackend,
    private readonly hooks: ChatHooks,
    private readonly storage: KeyValue | null = null,
    private readonly stallMs: number = STALL_MS,
  ) {}

  thread(id: string): ThreadState {
    let t = this.threads.get(id);
    if (!t) {
      t = {
        messages: signal<readonly Message[]>([]),
        status: signal<LoadStatus>({ loaded: false, loading: false, error: null }),
        stream: signal<string | null>(null),
        title: signal(this.list.peek().find((c) => c.id === id)?.title ?? ''),
      };
      this.threads.set(id, t);
    }
    return t;
  }

  // The signed-in user whose drafts and unsent messages are read and kept.
  setOwner(userId: string | null): void {
    if (userId === this.owner) return;
    this.flushDrafts();
    this.owner = userId;
    if (userId) this.forgotten.delete(userId);
    this.drafts.clear();
    this.unsent.clear();
    if (!userId) return;
    for (const [k, v] of Object.entries(readRecord(this.storage, DRAFTS_KEY + userId))) {
      if (typeof v === 'string' && v) this.drafts.set(k, v);
    }
    for (const [k, v] of Object.entries(readRecord(this.storage, UNSENT_KEY + userId))) {
      const list = readUnsent(v);
      if (list.length) this.unsent.set(k, list);
    }
    // Threads already on screen show their unsent messages again.
    for (const [id, t] of this.threads) t.messages.value = this.withUnsent(id, t.messages.peek());
  }

  // Forgets what this device keeps of a user: they signed out here.
  forget(userId: string): void {
    this.forgotten.add(userId);
    if (this.typedOwner === userId) this.dropTyped();
    try {
      this.storage?.removeItem(DRAFTS_KEY + userId);
      this.storage?.removeItem(UNSENT_KEY + userId);
    } catch {
      // blocked storage holds nothing of theirs
    }
    if (this.owner === userId) {
      this.drafts.clear();
      this.unsent.clear();
    }
  }

  // Stored records are shared by every page of the app the user has open:
  // each change reads the record again and writes only its own entry, so
  // that one page never writes back another's drafts or unsent messages as
  // it saw them when it loaded.
  private keepStored(owner: string | null, prefix: string, id: string, change: (v: unknown) => unknown): void {
    if (!owner || this.forgotten.has(owner)) return;
    const record = readRecord(this.storage, prefix + owner);
    const value = change(record[id]);
    if (value === undefined) delete record[id];
    else record[id] = value;
    writeRecord(this.storage, prefix + owner, record);
  }

  // Takes unsent messages (those `drop` picks) out of a conversation's and
  // adds `add`, here and on the device, for `owner` (whose page this may no
  // longer be: a send can end after its user's session did).
  private changeUnsent(id: string, drop: (u: Unsent) => boolean, add: Unsent | null = null, owner = this.owner): void {
    const changed = (list: Unsent[]) => {
      const next = list.filter((u) => !drop(u));
      if (add) next.push(add);
      return next;
    };
    if (owner === this.owner) {
      const list = changed(this.unsent.get(id) ?? []);
      if (list.length) this.unsent.set(id, list);
      else this.unsent.delete(id);
    }
    this.keepStored(owner, UNSENT_KEY, id, (v) => {
      const list = changed(readUnsent(v));
      return list.length ? list : undefined;
    });
  }

  // Messages this page could not send, after those the backend has, unless
  // the backend has them after all (the answer was lost, not the message).
  private withUnsent(id: string, messages: readonly Message[]): readonly Message[] {
    const list = this.unsent.get(id);
    if (!list) return messages;
    const known = new Set(messages.map((m) => m.clientId).filter(Boolean));
    const missing = list.filter((u) => !known.has(u.clientId));
    if (missing.length !== list.length) this.changeUnsent(id, (u) => known.has(u.clientId));
    const shown = new Set(messages.map((m) => m.id));
    const extra = missing
      .filter((u) => !shown.has(`local-${u.clientId}`))
      .map((u): Message => ({
        id: `local-${u.clientId}`,
        role: 'user',
        content: u.content,
        createdAt: u.createdAt,
        state: 'failed',
        clientId: u.clientId,
      }));
    return extra.length ? [...messages, ...extra] : messages;
  }

  async refreshList(): Promise<void> {
    const generation = this.generation;
    try {
      const list = await this.backend.list();
      if (generation !== this.generation) return;
      batch(() => {
        this.list.value = list;
        for (const c of list) {
          const t = this.threads.get(c.id);
          if (t) t.title.value = c.title;
        }
      });
    } catch (err) {
      // the list only helps to navigate; it comes back with the next refresh
      console.warn(`[chat] the list could not be loaded: ${errorMessage(err)}`);
    }
  }

  // Conversations whose title or messages hold the query (the backend's search).
  async search(query: string): Promise<readonly Conversation[]> {
    return this.backend.list(query);
  }

  // Loads a conversation's messages; what the page already shows stays until
  // the answer arrives. A conversation with a stream under way is ahead of
  // the backend and is left as it is.
  async open(id: string): Promise<void> {
    const t = this.thread(id);
    if (t.stream.peek() !== null || t.status.peek().loading) return;
    const generation = this.generation;
    const sends = this.sends.get(id) ?? 0;
    t.status.value = { ...t.status.peek(), loading: true };
    let loaded: Conversation | null = null;
    let error: Failure | null = null;
    try {
      loaded = await this.backend.load(id);
    } catch (err) {
      error = { during: 'load', kind: errorKind(err) };
      console.warn(`[chat] the conversation could not be loaded: ${errorMessage(err)}`);
    }
    if (generation !== this.generation) return;
    batch(() => {
      if ((this.sends.get(id) ?? 0) !== sends || !loaded) {
        t.status.value = { ...t.status.peek(), loading: false, error: loaded ? null : error };
        return;
      }
      // The backend keeps a stopped or stalled answer as incomplete text; one
      // that ended here keeps what this page knows of how it ended.
      const marks = new Map(
        t.messages.peek().filter((m) => m.role === 'assistant' && m.state).map((m) => [m.content, m.state]),
      );
      const messages = loaded.messages.map((m) =>
        m.state === 'cutOff' && marks.has(m.content) ? { ...m, state: marks.get(m.content) } : m,
      );
      t.messages.value = this.withUnsent(id, messages);
      t.title.value = loaded.title;
      // A failed send or a broken answer is still worth saying after a reload.
      const kept = t.status.peek().error;
      t.status.value = { loaded: true, loading: false, error: kept?.during === 'load' ? null : kept };
    });
  }

  // Creates a conversation for a first message; throws when that fails.
  // The message is then the new chat's draft again (unless another one was
  // typed meanwhile), for its writer even when their session ended on the way.
  async create(content: string): Promise<string> {
    const generation = this.generation;
    const owner = this.owner;
    const keep = () => {
      if (owner === this.owner) {
        if (!this.draft('')) this.setDraft('', content);
      } else {
        this.keepStored(owner, DRAFTS_KEY, '', (v) => (typeof v === 'string' && v ? v : content));
      }
    };
    let conversation: Conversation;
    try {
      conversation = await this.backend.create(content.slice(0, 60));
    } catch (err) {
      keep();
      throw err;
    }
    if (generation !== this.generation) {
      keep();
      throw new Error('signed out');
    }
    batch(() => {
      const t = this.thread(conversation.id);
      t.messages.value = conversation.messages;
      t.title.value = conversation.title;
      t.status.value = { loaded: true, loading: false, error: null };
      this.list.value = [conversation, ...this.list.peek().filter((c) => c.id !== conversation.id)];
    });
    return conversation.id;
  }

  // What the user has typed and not sent, per conversation ('' is a new chat).
  draft(id: string): string {
    return this.drafts.get(id) ?? '';
  }

  setDraft(id: string, text: string): void {
    this.typed.delete(id);
    if ((this.drafts.get(id) ?? '') === text) return;
    if (text) this.drafts.set(id, text);
    else this.drafts.delete(id);
    this.keepStored(this.owner, DRAFTS_KEY, id, () => text || undefined);
  }

  // A draft as the user types it: kept here at once, on the device after a
  // pause in typing, or when flushDrafts() is called (the page going away,
  // the input leaving the screen).
  typeDraft(id: string, text: string): void {
    if ((this.drafts.get(id) ?? '') === text) return;
    if (text) this.drafts.set(id, text);
    else this.drafts.delete(id);
    if (!this.owner) return;
    if (this.typedOwner !== this.owner) this.flushDrafts();
    this.typedOwner = this.owner;
    this.typed.add(id);
    if (this.typedTimer !== null) clearTimeout(this.typedTimer);
    this.typedTimer = setTimeout(() => this.flushDrafts(), DRAFT_SAVE_MS);
  }

  // Writes the typed drafts still waiting to the device.
  flushDrafts(): void {
    const owner = this.typedOwner;
    const ids = [...this.typed];
    this.dropTyped();
    if (owner !== this.owner) return;
    for (const id of ids) {
      const text = this.drafts.get(id) ?? '';
      this.keepStored(owner, DRAFTS_KEY, id, () => text || undefined);
    }
  }

  private dropTyped(): void {
    this.typed.clear();
    this.typedOwner = null;
    if (this.typedTimer !== null) clearTimeout(this.typedTimer);
    this.typedTimer = null;
  }

  isStreaming(id: string): boolean {
    return this.threads.get(id)?.stream.value != null;
  }

  // Ends the answer streaming into a conversation; what arrived stays.
  stop(id: string): void {
    this.aborts.get(id)?.abort('stopped');
  }

  // Sends a message and streams its answer into the conversation.
  send(id: string, content: string): Promise<void> {
    return this.deliver(id, content, newClientId());
  }

  // Sends a failed message again, or asks again for an answer that was
  // stopped, stalled or cut off (the last one only: the backend replaces
  // everything after the message it answers).
  retry(id: string, messageId: string): Promise<void> {
    const t = this.thread(id);
    const messages = t.messages.peek();
    const at = messages.findIndex((m) => m.id === messageId);
    const target = messages[at];
    if (!target || t.stream.peek() !== null) return Promise.resolve();
    if (target.role === 'user' && target.state === 'failed' && target.clientId) {
      t.messages.value = messages.filter((m) => m.id !== messageId);
      return this.deliver(id, target.content, target.clientId);
    }
    const asked = messages[at - 1];
    if (target.role !== 'assistant' || at !== messages.length - 1 || asked?.role !== 'user' || !asked.clientId) {
      return Promise.resolve();
    }
    t.messages.value = messages.slice(0, at - 1);
    return this.deliver(id, asked.content, asked.clientId, asked);
  }

  // Whether `retry` can do anything for this message.
  canRetry(id: string, message: Message): boolean {
    if (message.role === 'user') return message.state === 'failed' && !!message.clientId;
    const messages = this.thread(id).messages.peek();
    const at = messages.indexOf(message);
    return (
      !!message.state && message.state !== 'sending' && at === messages.length - 1 && at > 0 &&
      messages[at - 1].role === 'user' && !!messages[at - 1].clientId
    );
  }

  // Drops a message the backend never took.
  discard(id: string, messageId: string): void {
    const t = this.thread(id);
    const target = t.messages.peek().find((m) => m.id === messageId);
    if (!target || target.state !== 'failed') return;
    t.messages.value = t.messages.peek().filter((m) => m !== target);
    this.changeUnsent(id, (u) => u.clientId === target.clientId);
    if (t.status.peek().error?.during === 'send') t.status.value = { ...t.status.peek(), error: null };
  }

  private async deliver(id: string, content: string, clientId: string, again?: Message): Promise<void> {
    const t = this.thread(id);
    if (t.stream.peek() !== null) return;
    const generation = this.generation;
    const owner = this.owner;
    this.sends.set(id, (this.sends.get(id) ?? 0) + 1);
    const mine: Message = again
      ? { ...again, state: 'sending' }
      : { id: `local-${clientId}`, role: 'user', content, createdAt: now(), state: 'sending', clientId };
    batch(() => {
      t.messages.value = [...t.messages.peek(), mine];
      t.stream.value = '';
      t.status.value = { ...t.status.peek(), error: null };
      this.toTop(id);
    });
    const abort = new AbortController();
    this.aborts.set(id, abort);
    let stall: ReturnType<typeof setTimeout> | null = null;
    const armStall = () => {
      if (stall !== null) clearTimeout(stall);
      stall = setTimeout(() => abort.abort('stalled'), this.stallMs);
    };
    armStall();
    const release = this.hooks.holdBusy();
    let opened = false;
    const current = () => generation === this.generation;
    // The user's message, now as the backend took it (or did not).
    const settle = (state: Message['state'] | undefined) => {
      const settled: Message = { ...mine, state };
      if (!state) delete settled.state;
      t.messages.value = t.messages.peek().map((m) => (m === mine ? settled : m));
    };
    try {
      const result = await this.backend.stream(
        id,
        content,
        clientId,
        {
          onOpen: () => {
            opened = true;
            if (!current()) return;
            settle(undefined);
            if (this.unsent.get(id)?.some((u) => u.clientId === clientId)) this.changeUnsent(id, (u) => u.clientId === clientId);
          },
          onBytes: armStall,
          onText: (full) => {
            if (current()) t.stream.value = full;
          },
        },
        abort.signal,
      );
      if (!current()) return;
      const answer: Message = { id: `answer-${clientId}`, role: 'assistant', content: result.text, createdAt: now() };
      this.serial += 1;
      batch(() => {
        t.messages.value = [...t.messages.peek(), answer];
        t.stream.value = null;
        this.completed.value = { conversationId: id, text: result.text, serial: this.serial };
      });
      await this.hooks.answered(id, result).catch(() => undefined);
    } catch (err) {
      const reason: unknown = abort.signal.aborted ? abort.signal.reason : null;
      if (!current()) {
        // The session ended (or another user signed in) before the backend
        // took the message: it is kept for its writer, shown as not sent
        // once they are back.
        if (!opened && reason !== 'stopped') {
          const kept = { clientId, content, createdAt: mine.createdAt ?? now() };
          this.changeUnsent(id, (u) => u.clientId === clientId, kept, owner);
        }
        return;
      }
      const partial = t.stream.peek() ?? '';
      if (!opened && reason !== 'stopped') {
        // The backend never took it (as far as anyone can tell): the message
        // stays as failed, kept for a retry after a reload too.
        console.warn(`[chat] the message could not be sent: ${reason === 'stalled' ? 'no answer' : errorMessage(err)}`);
        batch(() => {
          settle('failed');
          t.stream.value = null;
          t.status.value = { ...t.status.peek(), error: { during: 'send', kind: reason === 'stalled' ? 'offline' : errorKind(err) } };
        });
        this.changeUnsent(id, (u) => u.clientId === clientId, { clientId, content, createdAt: mine.createdAt ?? now() });
        return;
      }
      const state = reason === 'stopped' ? 'stopped' : reason === 'stalled' ? 'stalled' : 'cutOff';
      if (state === 'cutOff') console.warn(`[chat] the answer was cut off: ${errorMessage(err)}`);
      const answer: Message = { id: `answer-${clientId}`, role: 'assistant', content: partial, createdAt: now(), state };
      batch(() => {
        if (!opened) settle(undefined);
        t.messages.value = [...t.messages.peek(), answer];
        t.stream.value = null;
        t.status.value = { ...t.status.peek(), error: state === 'cutOff' ? { during: 'answer', kind: errorKind(err) } : null };
      });
    } finally {
      if (stall !== null) clearTimeout(stall);
      if (this.aborts.get(id) === abort) this.aborts.delete(id);
      release();
    }
  }

  // A conversation with new activity moves to the top of the list.
  private toTop(id: string): void {
    const list = this.list.peek();
    const at = list.findIndex((c) => c.id === id);
    if (at > 0) this.list.value = [list[at], ...list.slice(0, at), ...list.slice(at + 1)];
  }

  // Renames at once on screen; an old title comes back when the backend refuses.
  async rename(id: string, title: string): Promise<void> {
    const before = this.list.peek().find((c) => c.id === id)?.title ?? this.thread(id).title.peek();
    const put = (text: string) =>
      batch(() => {
        this.list.value = this.list.peek().map((c) => (c.id === id ? { ...c, title: text } : c));
        this.thread(id).title.value = text;
      });
    put(title);
    try {
      await this.backend.rename(id, title);
    } catch (err) {
      put(before);
      throw err;
    }
  }

  // Removes a conversation from the list and from the backend (which keeps
  // it restorable for a while); answers what `undoRemove` needs.
  async remove(id: string): Promise<Removal | null> {
    const list = this.list.peek();
    const index = list.findIndex((c) => c.id === id);
    if (index < 0) return null;
    const removal: Removal = { conversation: list[index], index };
    this.stop(id);
    this.list.value = list.filter((c) => c.id !== id);
    try {
      await this.backend.remove(id);
    } catch (err) {
      this.putBack(removal);
      throw err;
    }
    this.setDraft(id, '');
    this.changeUnsent(id, () => true);
    return removal;
  }

  async undoRemove(removal: Removal): Promise<void> {
    await this.backend.restore(removal.conversation.id);
    this.putBack(removal);
  }

  private putBack({ conversation, index }: Removal): void {
    const list = this.list.peek().filter((c) => c.id !== conversation.id);
    this.list.value = [...list.slice(0, index), conversation, ...list.slice(index)];
  }

  // Forgets everything and stops every stream: the user signed out or another
  // user signed in. What is kept on the device stays with its user.
  reset(): void {
    this.generation += 1;
    for (const abort of this.aborts.values()) abort.abort('reset');
    this.aborts.clear();
    batch(() => {
      for (const t of this.threads.values()) {
        t.messages.value = [];
        t.stream.value = null;
        t.status.value = { loaded: false, loading: false, error: null };
      }
      this.list.value = [];
      this.completed.value = null;
    });
    this.threads.clear();
    this.sends.clear();
    this.setOwner(null);
  }
}
