import { useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { t } from '../app/i18n';
import { navigate } from '../app/router';
import { chatPath } from '../app/routes';
import { currentUserId } from '../app/session';
import { chats } from '../app/chatService';
import type { Message } from '../app/chat';
import { errorMessage } from '../native/bridge';
import { Link, Shell } from './common';

type MarkdownModule = typeof import('./Markdown');
let markdownModule: MarkdownModule | null = null;

// The Markdown renderer is loaded with the first chat screen; until it is
// there (or if it cannot load) answers show as plain text.
function useMarkdown(): MarkdownModule | null {
  const [module, setModule] = useState(markdownModule);
  useEffect(() => {
    if (module) return;
    let live = true;
    import('./Markdown')
      .then((m) => {
        markdownModule = m;
        if (live) setModule(m);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  return module;
}

function Answer({ text, markdown }: { text: string; markdown: MarkdownModule | null }) {
  return markdown ? <markdown.Markdown text={text} /> : <>{text}</>;
}

// While an answer streams in it is rendered at most this often: parsing
// grows with the answer, and pieces arrive faster than anyone reads them.
const STREAM_RENDER_MS = 100;

function StreamingAnswer({ text, markdown }: { text: string; markdown: MarkdownModule | null }) {
  const [shown, setShown] = useState(text);
  const last = useRef(0);
  useEffect(() => {
    const show = () => {
      last.current = Date.now();
      setShown(text);
    };
    const wait = last.current + STREAM_RENDER_MS - Date.now();
    if (wait <= 0) {
      show();
      return undefined;
    }
    const timer = setTimeout(show, wait);
    return () => clearTimeout(timer);
  }, [text]);
  return <Answer text={shown} markdown={markdown} />;
}

function useChats(): void {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => chats.subscribe(() => bump(undefined)), []);
}

// One instance per conversation on screen (the caller keys it by the id), so
// nothing of one conversation's screen state carries over to another.
export function Chat({ conversationId }: { conversationId: string | null }) {
  useChats();
  const markdown = useMarkdown();
  const userId = currentUserId();
  // A draft belongs to its conversation ('' is a new chat) and outlives the screen.
  const draftKey = conversationId ?? '';
  const [draft, setDraftState] = useState(() => chats.draft(draftKey));
  const [creating, setCreating] = useState(false);
  const [createError, setCreateError] = useState<string | null>(null);
  // Still on screen, for work that finishes later.
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const setDraft = (text: string) => {
    chats.setDraft(draftKey, text);
    setDraftState(text);
  };

  useEffect(() => {
    void chats.refreshList();
  }, [userId]);

  useEffect(() => {
    if (conversationId) void chats.open(conversationId);
  }, [conversationId, userId]);

  const thread = conversationId ? chats.thread(conversationId) : null;
  const streaming = thread?.streaming ?? null;
  const messages: readonly Message[] = thread?.messages ?? [];
  const error = conversationId ? (thread?.error ?? null) : createError;
  const busy = conversationId ? streaming !== null : creating;

  const send = async (e: Event) => {
    e.preventDefault();
    const content = draft.trim();
    if (!content || busy) return;
    if (conversationId) {
      setDraft('');
      void chats.send(conversationId, content);
      return;
    }
    setDraft('');
    setCreating(true);
    setCreateError(null);
    try {
      const id = await chats.create(content);
      // The user may have gone elsewhere meanwhile; the message still goes
      // into its new conversation.
      if (live.current) navigate(chatPath(id));
      void chats.send(id, content);
    } catch (err) {
      if (!chats.draft('')) chats.setDraft('', content);
      if (live.current) {
        setCreateError(errorMessage(err, t('chat.sendFailed')));
        setDraftState(chats.draft(''));
        setCreating(false);
      }
      return;
    }
    if (live.current) setCreating(false);
  };

  const empty = messages.length === 0 && streaming === null;
  return (
    <Shell title={t('nav.chat')}>
      <div class="chat">
        <aside class="conversations">
          <button type="button" id="new-chat" onClick={() => navigate('/chat')}>
            {t('chat.new')}
          </button>
          <ul>
            {chats.conversations().map((c) => (
              <li key={c.id} class={c.id === conversationId ? 'active' : ''}>
                <Link href={chatPath(c.id)}>{c.title || t('chat.untitled')}</Link>
                {chats.isStreaming(c.id) && <span class="hint" aria-label={t('chat.answering')}> …</span>}
              </li>
            ))}
          </ul>
        </aside>
        <section class="thread">
          <div class="messages" id="messages" data-conversation={conversationId ?? ''}>
            {empty && thread?.loading && !thread.loaded && <p class="hint">{t('chat.loading')}</p>}
            {empty && (!thread || thread.loaded) && <p class="hint">{t('chat.empty')}</p>}
            {messages.map((m) => (
              <div key={m.id} class={`msg ${m.role}`} data-testid={`message-${m.role}`}>
                {m.role === 'assistant' ? <Answer text={m.content} markdown={markdown} /> : m.content}
              </div>
            ))}
            {streaming !== null && (
              <div class="msg assistant streaming" data-testid="message-streaming" aria-busy="true">
                {streaming ? <StreamingAnswer text={streaming} markdown={markdown} /> : '…'}
              </div>
            )}
          </div>
          {error && (
            <p class="error" role="alert" id="chat-error">
              {error}
            </p>
          )}
          <form class="composer" onSubmit={send}>
            <textarea
              id="chat-input"
              value={draft}
              placeholder={t('chat.placeholder')}
              onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.shiftKey) void send(e);
              }}
            />
            <button type="submit" class="primary" id="chat-send" disabled={busy || !draft.trim()}>
              {t('chat.send')}
            </button>
          </form>
        </section>
      </div>
    </Shell>
  );
}
