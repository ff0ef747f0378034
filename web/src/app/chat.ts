// Conversations and the streamed answer.
import { apiFetch, apiJson, backendMessage, isObject } from './api';

export interface Message {
  id: string;
  role: 'user' | 'assistant';
  content: string;
}

export interface Conversation {
  id: string;
  title: string;
  messages: Message[];
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

function readMessage(v: unknown): Message | null {
  if (!isObject(v)) return null;
  const role = v.role === 'user' || v.role === 'assistant' ? v.role : null;
  if (!role) return null;
  return { id: String(v.id ?? ''), role, content: text(v.content) };
}

export function readConversation(v: unknown): Conversation | null {
  if (!isObject(v) || (typeof v.id !== 'string' && typeof v.id !== 'number')) return null;
  const messages = Array.isArray(v.messages) ? v.messages.map(readMessage).filter((m): m is Message => !!m) : [];
  return { id: String(v.id), title: text(v.title), messages };
}

export async function listConversations(): Promise<Conversation[]> {
  const data = await apiJson<unknown>('/chat/conversations');
  const list = isObject(data) && Array.isArray(data.conversations) ? data.conversations : [];
  return list.map(readConversation).filter((c): c is Conversation => !!c);
}

export async function loadConversation(id: string): Promise<Conversation> {
  const c = readConversation(await apiJson(`/chat/conversations/${encodeURIComponent(id)}`));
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

  push(chunk: string): SseEvent[] {
    if (this.lineEndOpen && chunk !== '') {
      if (chunk.startsWith('\n')) chunk = chunk.slice(1);
      this.lineEndOpen = false;
    }
    this.buffer += chunk;
    const out: SseEvent[] = [];
    let nl: number;
    while ((nl = this.buffer.search(/\r\n|\r|\n/)) >= 0) {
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

export async function streamAnswer(
  conversationId: string,
  content: string,
  onText: (full: string) => void,
  signal?: AbortSignal,
): Promise<StreamResult> {
  const res = await apiFetch(`/chat/conversations/${encodeURIComponent(conversationId)}/messages`, {
    method: 'POST',
    json: { content },
    headers: { Accept: 'text/event-stream' },
    signal,
  });
  if (!res.ok || !res.body) throw new Error((await backendMessage(res)) ?? `The answer failed (${res.status})`);
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  const parser = new SseParser();
  let full = '';
  let start = '';
  let done = false;
  while (!done) {
    const { value, done: ended } = await reader.read();
    if (ended) break;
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
        onText(full);
      } else if (ev.event === 'error') {
        throw new Error(isObject(payload) && typeof payload.message === 'string' ? payload.message : 'The answer failed');
      } else if (ev.event === 'done') {
        done = true;
      }
    }
  }
  if (!done) throw new Error('The answer was cut off');
  return { text: full, start };
}
