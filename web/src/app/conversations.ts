// What the page holds of the user's conversations: the list, and for each
// conversation its messages, its loading state and the answer streaming into
// it. A stream belongs to its conversation, not to the screen: switching to
// another conversation neither stops nor shows it, and an answer that ends in
// the background is there when the user comes back.
import type { Conversation, Message, StreamResult } from './chat';

export interface Thread {
  readonly messages: readonly Message[];
  // Loaded from the backend at least once (or created here).
  readonly loaded: boolean;
  readonly loading: boolean;
  readonly error: string | null;
  // The answer so far while one streams in; null otherwise.
  readonly streaming: string | null;
}

export const EMPTY_THREAD: Thread = Object.freeze({
  messages: Object.freeze([]) as readonly Message[],
  loaded: false,
  loading: false,
  error: null,
  streaming: null,
});

export interface ChatBackend {
  list(): Promise<Conversation[]>;
  load(id: string): Promise<Conversation>;
  create(title: string): Promise<Conversation>;
  stream(id: string, content: string, onText: (full: string) => void, signal: AbortSignal): Promise<StreamResult>;
}

export interface ChatHooks {
  // Held while an answer streams in.
  holdBusy(): () => void;
  // An answer finished; failures are the hook's own business.
  answered(conversationId: string, result: StreamResult): Promise<void>;
  // The text shown for a failure.
  describe(err: unknown, fallbackKey: 'chat.loadFailed' | 'chat.sendFailed'): string;
}

export class ChatStore {
  private threads = new Map<string, Thread>();
  private list: readonly Conversation[] = [];
  // Bumped by every send, so that a load begun before it cannot overwrite
  // the messages the send added.
  private sends = new Map<string, number>();
  private aborts = new Set<AbortController>();
  private listeners = new Set<() => void>();
  private drafts = new Map<string, string>();
  private generation = 0;
  private localIds = 0;

  constructor(
    private readonly backend: ChatBackend,
    private readonly hooks: ChatHooks,
  ) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    for (const fn of this.listeners) fn();
  }

  thread(id: string): Thread {
    return this.threads.get(id) ?? EMPTY_THREAD;
  }

  conversations(): readonly Conversation[] {
    return this.list;
  }

  private update(id: string, patch: Partial<Thread>): void {
    this.threads.set(id, { ...this.thread(id), ...patch });
    this.changed();
  }

  async refreshList(): Promise<void> {
    const generation = this.generation;
    try {
      const list = await this.backend.list();
      if (generation !== this.generation) return;
      this.list = list;
      this.changed();
    } catch {
      // the list only helps to navigate; it comes back with the next refresh
    }
  }

  // Loads a conversation's messages; what the page already shows stays until
  // the answer arrives. A conversation with a stream under way is ahead of
  // the backend and is left as it is.
  async open(id: string): Promise<void> {
    const current = this.thread(id);
    if (current.streaming !== null || current.loading) return;
    const generation = this.generation;
    const sends = this.sends.get(id) ?? 0;
    this.update(id, { loading: true });
    let loaded: Conversation | null = null;
    let error: string | null = null;
    try {
      loaded = await this.backend.load(id);
    } catch (err) {
      error = this.hooks.describe(err, 'chat.loadFailed');
    }
    if (generation !== this.generation) return;
    if ((this.sends.get(id) ?? 0) !== sends) {
      this.update(id, { loading: false });
      return;
    }
    if (loaded) this.update(id, { messages: loaded.messages, loaded: true, loading: false, error: null });
    else this.update(id, { loading: false, error });
  }

  // Creates a conversation for a first message; throws when that fails.
  async create(content: string): Promise<string> {
    const generation = this.generation;
    const conversation = await this.backend.create(content.slice(0, 60));
    if (generation !== this.generation) throw new Error('signed out');
    this.threads.set(conversation.id, { ...EMPTY_THREAD, messages: conversation.messages, loaded: true });
    this.list = [conversation, ...this.list.filter((c) => c.id !== conversation.id)];
    this.changed();
    return conversation.id;
  }

  // What the user has typed and not sent, per conversation ('' is a new chat).
  draft(id: string): string {
    return this.drafts.get(id) ?? '';
  }

  setDraft(id: string, text: string): void {
    if (text) this.drafts.set(id, text);
    else this.drafts.delete(id);
  }

  isStreaming(id: string): boolean {
    return this.thread(id).streaming !== null;
  }

  // Sends a message and streams its answer into the conversation.
  async send(id: string, content: string): Promise<void> {
    if (this.isStreaming(id)) return;
    const generation = this.generation;
    this.sends.set(id, (this.sends.get(id) ?? 0) + 1);
    this.localIds += 1;
    const mine: Message = { id: `local-${this.localIds}`, role: 'user', content };
    this.update(id, { messages: [...this.thread(id).messages, mine], streaming: '', error: null });
    const abort = new AbortController();
    this.aborts.add(abort);
    const release = this.hooks.holdBusy();
    try {
      const result = await this.backend.stream(
        id,
        content,
        (full) => {
          if (generation === this.generation) this.update(id, { streaming: full });
        },
        abort.signal,
      );
      if (generation !== this.generation) return;
      this.localIds += 1;
      const answer: Message = { id: `answer-${this.localIds}`, role: 'assistant', content: result.text };
      this.update(id, { messages: [...this.thread(id).messages, answer], streaming: null });
      await this.hooks.answered(id, result).catch(() => undefined);
    } catch (err) {
      if (generation === this.generation) {
        this.update(id, { streaming: null, error: this.hooks.describe(err, 'chat.sendFailed') });
      }
    } finally {
      this.aborts.delete(abort);
      release();
    }
  }

  // Forgets everything and stops every stream: the user signed out or another
  // user signed in.
  reset(): void {
    this.generation += 1;
    for (const abort of this.aborts) abort.abort();
    this.aborts.clear();
    this.threads.clear();
    this.sends.clear();
    this.drafts.clear();
    this.list = [];
    this.changed();
  }
}
