// The side panel of the chat: a new chat, search, and the conversations with
// rename and delete (undone from the note that follows).
import { useEffect, useRef, useState } from 'preact/hooks';
import { useComputed } from '@preact/signals';
import { t } from '../app/i18n';
import { navigate } from '../app/router';
import { chatPath } from '../app/routes';
import { chats } from '../app/chatService';
import type { Conversation } from '../app/chat';
import type { Removal } from '../app/conversations';
import { failureText } from '../app/errors';
import { Link, drawerOpen } from './common';

// How long the note with Undo stays after a delete.
const UNDO_MS = 8000;
// Searching waits for a pause in typing.
const SEARCH_PAUSE_MS = 250;

function StreamingMark({ id }: { id: string }) {
  const streaming = useComputed(() => chats.thread(id).stream.value != null).value;
  return streaming ? <span class="answering" title={t('chat.answering')} aria-label={t('chat.answering')} /> : null;
}

function closeDrawer(): void {
  drawerOpen.value = false;
}

function RenameField({ conversation, done }: { conversation: Conversation; done(): void }) {
  const [title, setTitle] = useState(conversation.title);
  const input = useRef<HTMLInputElement>(null);
  const finished = useRef(false);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const finish = (save: boolean) => {
    if (finished.current) return;
    finished.current = true;
    const next = title.trim();
    done();
    if (save && next && next !== conversation.title) {
      chats.rename(conversation.id, next).catch((err: unknown) => notify(failureText(err, 'chat.renameFailed')));
    }
  };
  return (
    <input
      ref={input}
      class="rename"
      id="rename-input"
      dir="auto"
      maxLength={80}
      value={title}
      aria-label={t('chat.renameLabel')}
      onInput={(e) => setTitle((e.target as HTMLInputElement).value)}
      onKeyDown={(e) => {
        if (e.isComposing) return;
        if (e.key === 'Enter') {
          e.preventDefault();
          finish(true);
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          finish(false);
        }
      }}
      onBlur={() => finish(true)}
    />
  );
}

// One note at a time under the list: a failure, or a delete with its Undo.
interface Note {
  text: string;
  removal?: Removal;
}
let showNote: ((note: Note | null) => void) | null = null;
function notify(text: string): void {
  showNote?.({ text });
}

function Item({ c, active, renaming, setRenaming }: {
  c: Conversation;
  active: boolean;
  renaming: boolean;
  setRenaming(id: string | null): void;
}) {
  const title = c.title || t('chat.untitled');
  const remove = async () => {
    try {
      const removal = await chats.remove(c.id);
      if (!removal) return;
      if (active) navigate('/chat');
      showNote?.({ text: t('chat.deleted', { title }), removal });
    } catch (err) {
      notify(failureText(err, 'chat.deleteFailed'));
    }
  };
  return (
    <li class={active ? 'active' : ''}>
      {renaming ? (
        <RenameField conversation={c} done={() => setRenaming(null)} />
      ) : (
        <Link href={chatPath(c.id)} class="conversation" current={active} onNavigate={closeDrawer}>
          <span class="conversation-title" dir="auto">
            {title}
          </span>
          <StreamingMark id={c.id} />
        </Link>
      )}
      {!renaming && (
        <span class="item-actions">
          <button type="button" class="icon rename-button" title={t('chat.rename')} aria-label={t('chat.renameNamed', { title })}
            onClick={() => setRenaming(c.id)}>
            <span aria-hidden="true">✎</span>
          </button>
          <button type="button" class="icon delete-button" title={t('chat.delete')} aria-label={t('chat.deleteNamed', { title })}
            onClick={() => void remove()}>
            <span aria-hidden="true">×</span>
          </button>
        </span>
      )}
    </li>
  );
}

export function ConversationList({ activeId }: { activeId: string | null }) {
  const list = chats.list.value;
  const [query, setQuery] = useState('');
  const [found, setFound] = useState<{ query: string; list: readonly Conversation[] } | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [note, setNote] = useState<Note | null>(null);

  useEffect(() => {
    showNote = setNote;
    return () => {
      if (showNote === setNote) showNote = null;
    };
  }, []);
  useEffect(() => {
    if (!note) return undefined;
    const timer = setTimeout(() => setNote(null), UNDO_MS);
    return () => clearTimeout(timer);
  }, [note]);

  const q = query.trim();
  useEffect(() => {
    if (!q) {
      setFound(null);
      return undefined;
    }
    let live = true;
    const timer = setTimeout(() => {
      chats.search(q).then(
        (result) => live && setFound({ query: q, list: result }),
        () => undefined,
      );
    }, SEARCH_PAUSE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [q]);

  // Titles match at once; the backend adds the conversations whose messages do.
  const lower = q.toLowerCase();
  let shown = list;
  if (q) {
    const byTitle = list.filter((c) => c.title.toLowerCase().includes(lower));
    const more = found?.query === q ? found.list.filter((c) => !byTitle.some((b) => b.id === c.id)) : [];
    // What the backend found is shown as the list knows it (titles renamed here).
    shown = [...byTitle, ...more.map((c) => list.find((l) => l.id === c.id) ?? c)];
  }

  const undo = async (removal: Removal) => {
    setNote(null);
    try {
      await chats.undoRemove(removal);
    } catch (err) {
      notify(failureText(err, 'chat.restoreFailed'));
    }
  };

  return (
    <nav class="conversations" aria-label={t('chat.conversations')}>
      <button type="button" class="new-chat" id="new-chat" onClick={() => {
        closeDrawer();
        navigate('/chat');
        document.getElementById('chat-input')?.focus();
      }}>
        {t('chat.new')}
      </button>
      <input
        type="search"
        id="chat-search"
        class="search"
        dir="auto"
        value={query}
        placeholder={t('chat.search')}
        aria-label={t('chat.search')}
        onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape' && query) {
            e.preventDefault();
            e.stopPropagation();
            setQuery('');
          }
        }}
      />
      {q && shown.length === 0 && <p class="hint" role="status">{t('chat.noMatches')}</p>}
      <ul>
        {shown.map((c) => (
          <Item key={c.id} c={c} active={c.id === activeId} renaming={renaming === c.id} setRenaming={setRenaming} />
        ))}
      </ul>
      <div class="note-area" role="status">
        {note && (
          <p class="note" id="chat-note">
            <span>{note.text}</span>
            {note.removal && (
              <button type="button" class="link" id="chat-undo" onClick={() => void undo(note.removal!)}>
                {t('chat.undo')}
              </button>
            )}
          </p>
        )}
      </div>
    </nav>
  );
}
