// Conversations and the streamed answer.
import { ApiError, apiFetch, apiJson, backendMessage, isObject } from './api';
import { StreamError } from './errors';

// What became of a message that did not go as planned. A user's message:
// 'sending' until its answer starts, 'failed' when the backend never took
// it. An answer: 'stopped' by the user, 'stalled' when nothing came for too
// long, 'cutOff' when its stream failed half-way (the text is what came).
export type MessageState = 'sending' | 'failed' | 'stopped' | 'stalled' | 'cutOff';

export interface Message {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  // ISO time from the backend; null for messages it gave no time.
  createdAt: string | null;
  state?: MessageState;
  // The id this page sent a user message under, to send it again.
  clientId?: string;
}

export interface Conversation {
  id: string;
  title: string;
  updatedAt: string | null;
  messages: Message[];
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const time = (v: unknown): string | null => (typeof v === 'string' && !Number.isNaN(Date.parse(v)) ? v : null);

function readMessage(v: unknown): Message | null {
  if (!isObject(v)) return null;
  const role = v.role === 'user' || v.role === 'assistant' ? v.role : null;
  if (!role) return null;
  const m: Message = { id: String(v.id ?? ''), role, content: text(v.content), createdAt: time(v.created_at) };
  if (typeof v.client_id === 'string' && v.client_id) m.clientId = v.client_id;
  if (role === 'assistant' && v.incomplete === true) m.state = 'cutOff';
  return m;
}

export function readConversation(v: unknown): Conversation | null {
  if (!isObject(v) || (typeof v.id !== 'string' && typeof v.id !== 'number')) return null;
  const messages = Array.isArray(v.messages) ? v.messages.map(readMessage).filter((m): m is Message => !!m) : [];
  return { id: String(v.id), title: text(v.title), updatedAt: time(v.updated_at), messages };
}

const conversationPath = (id: string) => `/chat/conversations/${encodeURIComponent(id)}`;

// The user's conversations, newest first; with a query, those whose title or
// messages hold it.
export async function listConversations(query = ''): Promise<Conversation[]> {
  const q = query.trim();
  const data = await apiJson<unknown>(q ? `/chat/conversations?q=${encodeURIComponent(q)}` : '/chat/conversations');
  const list = isObject(data) && Array.isArray(data.conversations) ? data.conversations : [];
  return list.map(readConversation).filter((c): c is Conversation => !!c);
}

export async function renameConversation(id: string, title: string): Promise<void> {
  await apiJson(conversationPath(id), { method: 'PATCH', json: { title } });
}

// Deleted conversations stay restorable for a while (the backend's trash).
export async function deleteConversation(id: string): Promise<void> {
  await apiJson(conversationPath(id), { method: 'DELETE' });
}

export async function restoreConversation(id: string): Promise<void> {
  await apiJson(`${conversationPath(id)}/restore`, { method: 'POST' });
}

export async function loadConversation(id: string): Promise<Conversation> {
  const c = readConversation(await apiJson(conversationPath(id)));
  if (!c) throw new Error('The conversation could not be read');
  return c;
}

export async function createConversation(title: string): Promise<Conversation> {
  const c = readConversation(await apiJson('/chat/conversations', { method: 'POST', json: { title } }));
  if (!c) throw new Error('The conversation could not be created');
  return c;
}

export interface SseEvent {
  event: string;
  data: string;
}

// Incremental reader for text/event-stream: feed it text as it arrives.
export class SseParser {
  private buffer = '';
  private event = '';
  private data: string[] = [];
  // The last piece ended in a CR, which ended its line: an LF at the start of
  // the next piece is the rest of that line end, not an empty line.
  private lineEndOpen = false;
  // The buffer before this holds no line end: a line that comes in many
  // pieces is searched once, not once per piece.
  private searched = 0;

  push(chunk: string): SseEvent[] {
    if (this.lineEndOpen && chunk !== '') {
      if (chunk.startsWith('\n')) chunk = chunk.slice(1);
      this.lineEndOpen = false;
    }
    this.buffer += chunk;
    const out: SseEvent[] = [];
    const lineEnd = /\r\n|\r|\n/g;
    for (;;) {
      lineEnd.lastIndex = this.searched;
      const found = lineEnd.exec(this.buffer);
      if (!found) {
        this.searched = this.buffer.length;
        break;
      }
      this.searched = 0;
      const nl = found.index;
      const line = this.buffer.slice(0, nl);
      const len = this.buffer.startsWith('\r\n', nl) ? 2 : 1;
      if (len === 1 && nl === this.buffer.length - 1 && this.buffer[nl] === '\r') this.lineEndOpen = true;
      this.buffer = this.buffer.slice(nl + len);
      if (line === '') {
        if (this.data.length > 0) out.push({ event: this.event || 'message', data: this.data.join('\n') });
        this.event = '';
        this.data = [];
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') this.event = value;
      else if (field === 'data') this.data.push(value);
    }
    return out;
  }
}

export const SUMMARY_SOURCE_LIMIT = 600;

export interface StreamResult {
  text: string;
  // The first part of the answer, collected while it was under the limit.
  start: string;
}

export interface StreamCallbacks {
  // The backend took the message: its answer begins.
  onOpen(): void;
  // Any bytes arrived (pieces of the answer, or a keep-alive comment).
  onBytes(): void;
  // The answer so far.
  onText(full: string): void;
}

// Sends a message (under the page's own id for it) and reads its answer. A
// refusal before the answer begins is an ApiError with the status; a stream
// that fails after it began is a StreamError, and `onText` has shown what came.
export async function streamAnswer(
  conversationId: string,
  content: string,
  clientId: string,
  on: StreamCallbacks,
  signal?: AbortSignal,
): Promise<StreamResult> {
  let res: Response;
  try {
    res = await apiFetch(`${conversationPath(conversationId)}/messages`, {
      method: 'POST',
      json: { content, client_id: clientId },
      headers: { Accept: 'text/event-stream' },
      signal,
    });
  } catch (err) {
    if (signal?.aborted) throw err;
    throw new ApiError(err instanceof Error ? err.message : 'Network error', 0);
  }
  if (!res.ok || !res.body) {
    throw new ApiError((await backendMessage(res)) ?? `The answer failed (${res.status})`, res.ok ? 502 : res.status);
  }
  on.onOpen();
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  const parser = new SseParser();
  let full = '';
  let start = '';
  let done = false;
  try {
    while (!done) {
      const { value, done: ended } = await reader.read();
      if (ended) break;
      on.onBytes();
      for (const ev of parser.push(value)) {
        let payload: unknown;
        try {
          payload = JSON.parse(ev.data);
        } catch {
          payload = null;
        }
        if (ev.event === 'delta' && isObject(payload) && typeof payload.text === 'string') {
          full += payload.text;
          if (start.length < SUMMARY_SOURCE_LIMIT) start += payload.text;
          on.onText(full);
        } else if (ev.event === 'error') {
          const message = isObject(payload) && typeof payload.message === 'string' ? payload.message : 'The answer failed';
          throw new StreamError(message, 'server');
        } else if (ev.event === 'done') {
          done = true;
        }
      }
    }
  } catch (err) {
    if (signal?.aborted || err instanceof StreamError) throw err;
    throw new StreamError(err instanceof Error ? err.message : String(err), 'offline');
  } finally {
    reader.cancel().catch(() => undefined);
  }
  if (!done) throw new StreamError('The answer was cut off', 'offline');
  return { text: full, start };
}
