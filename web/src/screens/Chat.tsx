import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../app/i18n';
import { navigate } from '../app/router';
import { currentUserId } from '../app/session';
import {
  createConversation,
  listConversations,
  loadConversation,
  streamAnswer,
  type Conversation,
  type Message,
} from '../app/chat';
import { notifyAnswerReady } from '../app/answerNotice';
import { holdBusy } from '../native/notifications';
import { errorMessage } from '../native/bridge';
import { Link, Shell } from './common';

export function Chat({ conversationId }: { conversationId: string | null }) {
  const [list, setList] = useState<Conversation[]>([]);
  const [messages, setMessages] = useState<Message[]>([]);
  const [draft, setDraft] = useState('');
  const [streaming, setStreaming] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Conversation the user is looking at; a stream of another one keeps running.
  const shown = useRef<string | null>(conversationId);
  shown.current = conversationId;
  // A conversation created here already shows its messages; loading it now
  // would race the answer that is streaming in.
  const created = useRef<string | null>(null);

  const refreshList = () =>
    listConversations()
      .then(setList)
      .catch(() => undefined);

  useEffect(() => {
    void refreshList();
  }, []);

  useEffect(() => {
    setError(null);
    if (!conversationId) {
      setMessages([]);
      return;
    }
    if (created.current === conversationId) return;
    let live = true;
    loadConversation(conversationId)
      .then((c) => live && setMessages(c.messages))
      .catch((err: unknown) => live && setError(errorMessage(err, t('chat.loadFailed'))));
    return () => {
      live = false;
    };
  }, [conversationId]);

  const send = async (e: Event) => {
    e.preventDefault();
    const content = draft.trim();
    if (!content || streaming !== null) return;
    setError(null);
    setDraft('');
    let id = conversationId;
    try {
      if (!id) {
        id = (await createConversation(content.slice(0, 60))).id;
        shown.current = id;
        created.current = id;
        navigate(`/chat/${encodeURIComponent(id)}`);
        void refreshList();
      }
    } catch (err) {
      setError(errorMessage(err, t('chat.sendFailed')));
      setDraft(content);
      return;
    }
    const convId = id;
    setMessages((m) => [...m, { id: `local-${Date.now()}`, role: 'user', content }]);
    setStreaming('');
    const release = holdBusy();
    try {
      const result = await streamAnswer(convId, content, (full) => {
        if (shown.current === convId) setStreaming(full);
      });
      if (shown.current === convId) {
        setMessages((m) => [...m, { id: `answer-${Date.now()}`, role: 'assistant', content: result.text }]);
      }
      await notifyAnswerReady({ conversationId: convId, answerStart: result.start, userId: currentUserId() });
    } catch (err) {
      setError(errorMessage(err, t('chat.sendFailed')));
    } finally {
      setStreaming(null);
      release();
    }
  };

  return (
    <Shell title={t('nav.chat')}>
      <div class="chat">
        <aside class="conversations">
          <button type="button" id="new-chat" onClick={() => navigate('/chat')}>
            {t('chat.new')}
          </button>
          <ul>
            {list.map((c) => (
              <li key={c.id} class={c.id === conversationId ? 'active' : ''}>
                <Link href={`/chat/${encodeURIComponent(c.id)}`}>{c.title || t('chat.untitled')}</Link>
              </li>
            ))}
          </ul>
        </aside>
        <section class="thread">
          <div class="messages" id="messages" data-conversation={conversationId ?? ''}>
            {messages.length === 0 && streaming === null && <p class="hint">{t('chat.empty')}</p>}
            {messages.map((m) => (
              <div key={m.id} class={`msg ${m.role}`} data-testid={`message-${m.role}`}>
                {m.content}
              </div>
            ))}
            {streaming !== null && (
              <div class="msg assistant streaming" data-testid="message-streaming" aria-busy="true">
                {streaming || '…'}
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
            <button type="submit" class="primary" id="chat-send" disabled={streaming !== null || !draft.trim()}>
              {t('chat.send')}
            </button>
          </form>
        </section>
      </div>
    </Shell>
  );
}
