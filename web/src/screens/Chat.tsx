import { Component } from 'preact';
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from 'preact/hooks';
import { effect, useComputed } from '@preact/signals';
import { formatFull, formatWhen, language, t } from '../app/i18n';
import { navigate } from '../app/router';
import { chatPath } from '../app/routes';
import { currentUserId } from '../app/session';
import { chats } from '../app/chatService';
import type { Message } from '../app/chat';
import type { Failure, ThreadState } from '../app/conversations';
import { failureText } from '../app/errors';
import {
  FOLLOWING, PAGE, downward, isPinned, movedUpByUser, nearEdge, openingSpan, savePlace, savedPlace, shownRange, spanOf, startSpan,
  tooShort, upward, withinReach,
} from '../app/scrolling';
import type { Span } from '../app/scrolling';
import { Shell } from './common';
import { ConversationList } from './ConversationList';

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

const UP_KEYS = new Set(['ArrowUp', 'PageUp']);

// While an answer streams in it is rendered at most this often: pieces
// arrive faster than anyone reads them.
const STREAM_RENDER_MS = 100;

// The answer as it streams in. Only its text renders again, and of its
// Markdown only the unfinished end.
function StreamingAnswer({ thread, markdown, onGrow }: {
  thread: ThreadState;
  markdown: MarkdownModule | null;
  // After each new piece is on screen (before it is painted).
  onGrow(): void;
}) {
  const [shown, setShown] = useState(thread.stream.peek() ?? '');
  useLayoutEffect(onGrow, [shown]);
  const last = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Heard as each piece arrives, in the task that read it, so that its
  // render (and the layout that keeps the view at the end) runs there and
  // not inside the next frame with its painting. (A signal effect of a
  // component would run in an animation frame.)
  useEffect(() => {
    const stop = effect(() => {
      const text = thread.stream.value;
      if (text === null) return;
      const show = () => {
        timer.current = null;
        last.current = Date.now();
        setShown(thread.stream.peek() ?? '');
      };
      const wait = last.current + STREAM_RENDER_MS - Date.now();
      if (wait <= 0) show();
      else if (timer.current === null) timer.current = setTimeout(show, wait);
    });
    return () => {
      stop();
      if (timer.current !== null) clearTimeout(timer.current);
    };
  }, [thread]);
  return (
    <li class="msg assistant streaming" aria-busy="true">
      <span class="visually-hidden">{t('chat.who.assistant')}</span>
      <div class="msg-body" data-testid="message-streaming" dir="auto">
        {!shown ? (
          <span class="typing" aria-label={t('chat.answering')} />
        ) : markdown ? (
          <markdown.StreamingMarkdown text={shown} />
        ) : (
          shown
        )}
      </div>
    </li>
  );
}

const STATE_KEYS: Record<string, string> = {
  sending: 'chat.state.sending',
  failed: 'chat.state.failed',
  stopped: 'chat.state.stopped',
  stalled: 'chat.state.stalled',
  cutOff: 'chat.state.cutOff',
};

interface RowProps {
  conversationId: string;
  message: Message;
  markdown: MarkdownModule | null;
  canRetry: boolean;
  lang: string;
  onAct(): void;
}

// One message. Rows render again only when their own message changes, so a
// long conversation costs nothing while the user types or an answer streams.
class MessageRow extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps): boolean {
    const p = this.props;
    return next.message !== p.message || next.markdown !== p.markdown || next.canRetry !== p.canRetry || next.lang !== p.lang;
  }

  render({ conversationId, message: m, markdown, canRetry, onAct }: RowProps) {
    const stateKey = m.state ? STATE_KEYS[m.state] : null;
    return (
      <li class={`msg ${m.role}${m.state ? ` ${m.state}` : ''}`} data-state={m.state ?? 'done'} data-id={m.id}>
        <span class="visually-hidden">{t(`chat.who.${m.role}`)}</span>
        <div class="msg-body" data-testid={`message-${m.role}`} dir="auto">
          {m.role === 'assistant' ? <Answer text={m.content} markdown={markdown} /> : m.content}
        </div>
        <div class="msg-meta">
          {m.createdAt && (
            <time dateTime={m.createdAt} title={formatFull(m.createdAt)}>
              {formatWhen(m.createdAt)}
            </time>
          )}
          {stateKey && <span class="msg-state">{t(stateKey)}</span>}
          {canRetry && (
            <button
              type="button"
              class="link retry"
              onClick={() => {
                onAct();
                void chats.retry(conversationId, m.id);
              }}
            >
              {t('chat.retry')}
            </button>
          )}
          {m.state === 'failed' && (
            <button
              type="button"
              class="link discard"
              onClick={() => {
                onAct();
                chats.discard(conversationId, m.id);
              }}
            >
              {t('chat.discard')}
            </button>
          )}
        </div>
      </li>
    );
  }
}

function failureMessage(f: Failure): string {
  const action = f.during === 'load' ? 'chat.loadFailed' : f.during === 'send' ? 'chat.sendFailed' : 'chat.answerFailed';
  return f.kind === 'other' ? t(action) : `${t(action)} ${t(`errors.${f.kind}`)}`;
}

// Says a completed answer of the conversation on screen to a screen reader.
function Announcer({ conversationId }: { conversationId: string | null }) {
  const since = useRef(chats.completed.peek()?.serial ?? 0);
  const done = chats.completed.value;
  const text = done && done.serial > since.current && done.conversationId === conversationId ? done.text : '';
  return (
    <div class="visually-hidden" aria-live="polite" id="answer-announcer">
      {text && `${t('chat.answerReady')} ${text.slice(0, 600)}`}
    </div>
  );
}

// Runs `f` once the page has nothing else to do (or after a while);
// returns what cancels it.
function whenIdle(f: () => void): () => void {
  if (typeof requestIdleCallback === 'function') {
    const handle = requestIdleCallback(f, { timeout: 1000 });
    return () => cancelIdleCallback(handle);
  }
  const handle = setTimeout(f, 200);
  return () => clearTimeout(handle);
}

function focusInput(): void {
  document.getElementById('chat-input')?.focus();
}

function Composer({ conversationId, thread, userId }: {
  conversationId: string | null;
  thread: ThreadState | null;
  // Passed down, not read here: a screen that reads signals renders again
  // only when its own signals or props change.
  userId: string | null;
}) {
  // A draft belongs to its conversation ('' is a new chat) and outlives the screen.
  const key = conversationId ?? '';
  // The text lives in the input and here; the composer renders again only
  // when it changes between empty and not (Send), not on every key.
  const draft = useRef<string>(chats.draft(key));
  const [hasText, setHasText] = useState(() => draft.current.trim() !== '');
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const [creating, setCreating] = useState(false);
  const [createError, setCreateError] = useState<string | null>(null);
  const streaming = useComputed(() => thread?.stream.value != null).value;
  const live = useRef(true);
  useEffect(() => {
    focusInput();
    return () => {
      live.current = false;
      // Typed text waiting to be kept goes to the device as the input goes.
      chats.flushDrafts();
    };
  }, []);
  const show = (text: string) => {
    draft.current = text;
    setHasText(text.trim() !== '');
    rerender(0);
  };
  // After a reload the screen is there before the user is known, and with
  // them their drafts: the kept one comes in then, unless typing began.
  useEffect(() => {
    const kept = chats.draft(key);
    if (kept && !draft.current) show(kept);
  }, [userId]);

  const setDraft = (text: string) => {
    chats.setDraft(key, text);
    show(text);
  };
  const typed = (text: string) => {
    draft.current = text;
    chats.typeDraft(key, text);
    const now = text.trim() !== '';
    if (now !== hasText) setHasText(now);
  };
  const busy = streaming || creating;

  const send = async () => {
    const content = draft.current.trim();
    if (!content || busy) return;
    setDraft('');
    if (conversationId) {
      void chats.send(conversationId, content);
      return;
    }
    setCreating(true);
    setCreateError(null);
    try {
      const id = await chats.create(content);
      // The user may have gone elsewhere meanwhile; the message still goes
      // into its new conversation.
      if (live.current) navigate(chatPath(id));
      void chats.send(id, content);
    } catch (err) {
      // The message stays in the input (the store has put it back), not
      // shown as sent.
      if (live.current) {
        setCreateError(failureText(err, 'chat.sendFailed'));
        show(chats.draft(''));
        setCreating(false);
      }
      return;
    }
    if (live.current) setCreating(false);
  };

  return (
    <form
      class="composer"
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      {createError && (
        <p class="error" role="alert" id="chat-error">
          {createError}
        </p>
      )}
      <label for="chat-input" class="visually-hidden">
        {t('chat.inputLabel')}
      </label>
      <div class="composer-row">
        <textarea
          id="chat-input"
          value={draft.current}
          dir="auto"
          rows={2}
          placeholder={t('chat.placeholder')}
          aria-describedby="chat-input-hint"
          onInput={(e) => typed((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            // Enter while an input method composes a word belongs to it.
            if (e.isComposing || e.keyCode === 229) return;
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void send();
            } else if (e.key === 'Escape' && streaming && conversationId) {
              e.preventDefault();
              chats.stop(conversationId);
            }
          }}
        />
        {streaming && conversationId ? (
          <button
            type="button"
            class="stop"
            id="chat-stop"
            onClick={() => {
              chats.stop(conversationId);
              focusInput();
            }}
          >
            {t('chat.stop')}
          </button>
        ) : (
          <button type="submit" class="primary" id="chat-send" disabled={busy || !hasText}>
            {t('chat.send')}
          </button>
        )}
      </div>
      <p class="hint composer-hint" id="chat-input-hint">
        {streaming ? t('chat.hintStreaming') : t('chat.hint')}
      </p>
    </form>
  );
}

// Where the view is to go once the rows changed: with a row that stayed
// (rows that came or went above it move the view by as much, so nothing the
// user reads moves, and a scroll still under way keeps going), the top,
// the end, or a distance from the end.
type Goal =
  | { to: 'row'; id: string; at: number }
  | { to: 'top' }
  | { to: 'end' }
  | { to: 'fromEnd'; px: number };

function isEditable(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName));
}

// The messages of one conversation and its input. One instance per
// conversation on screen (the caller keys it by the id), so nothing of one
// conversation's screen state carries over to another.
function Thread({ conversationId }: { conversationId: string | null }) {
  const markdown = useMarkdown();
  const userId = currentUserId();
  const thread = conversationId ? chats.thread(conversationId) : null;
  const messages = thread?.messages.value ?? [];
  const status = thread?.status.value ?? null;
  const hasStream = useComputed(() => thread?.stream.value != null).value;
  // Where the user left this conversation, as it was when the screen opened.
  const [saved] = useState(() => (conversationId ? savedPlace(conversationId) : undefined));
  // The messages shown: the last page(s) while the view follows the end;
  // fixed once the user has moved from it, and moved along as they read up
  // or down, so only the rows around the view are in the page.
  const [span, setSpan] = useState<Span>(() => openingSpan(saved));
  // Pages shown at the end: more than one when short messages would not
  // fill the view.
  const [pages, setPages] = useState(1);
  const [pinned, setPinned] = useState(saved?.pinned ?? true);
  const pinnedRef = useRef(pinned);
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLOListElement>(null);
  // Set while the rows change under the view: where to put it once they have.
  const goal = useRef<Goal | null>(null);
  const restored = useRef(false);

  useEffect(() => {
    if (conversationId) void chats.open(conversationId);
  }, [conversationId, userId]);

  // The rows this screen last laid out (null before the first layout): a
  // new message at the end of a long conversation drops the first one
  // shown, and the browser moves the view up with it, which is no move of
  // the user's.
  const laidOut = useRef<{ first: number; throughNewest: boolean } | null>(null);
  // While an answer is on its way (from the send to its end) no row is
  // dropped at the top of the rows that follow the end: that moves every
  // row shown, which must then be laid out and painted again, in the same
  // task as the send or the answer's end. The window is trimmed back once
  // the conversation is idle.
  const trimLater = useRef(false);
  const [, trimNow] = useReducer((n: number) => n + 1, 0);
  const holding = hasStream || trimLater.current;
  const [wanted, shownEnd] = shownRange(messages.length, span, pages);
  const held = laidOut.current;
  const shownFirst = span.first === null && holding && held?.throughNewest && held.first < wanted ? held.first : wanted;
  const throughNewest = shownEnd >= messages.length;
  useEffect(() => {
    if (hasStream) {
      trimLater.current = true;
      return undefined;
    }
    if (!trimLater.current) return undefined;
    return whenIdle(() => {
      trimLater.current = false;
      trimNow(0);
    });
  }, [hasStream]);

  // Where this screen last saw (or put) the view; a view found above it was
  // moved by the user, even before its scroll event has come.
  const lastTop = useRef(0);
  const toEnd = () => {
    const el = scroller.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    lastTop.current = el.scrollTop;
  };
  // Keeps a pinned view at the end, unless the user has just scrolled up:
  // a wheel's smooth scroll may still be within a few pixels of the end,
  // and putting it back there would stop it.
  const followEnd = () => {
    const el = scroller.current;
    if (!el || !pinnedRef.current) return;
    if (movedUpByUser(el.scrollTop, lastTop.current, el.clientHeight, el.scrollHeight)) {
      lastTop.current = el.scrollTop;
      pin(false);
      return;
    }
    toEnd();
  };
  const remember = () => {
    const el = scroller.current;
    // Once the screen has gone its rows have no heights: what its last
    // scroll kept stands.
    if (!el || !el.isConnected || !conversationId) return;
    savePlace(conversationId, {
      pinned: pinnedRef.current,
      fromEnd: el.scrollHeight - el.scrollTop,
      first: shownFirst,
      end: throughNewest ? null : shownEnd,
    });
  };

  // The rows shown, in order (the streaming answer is none of them).
  const rows = (): HTMLElement[] =>
    list.current ? [...list.current.children].filter((li): li is HTMLElement => li instanceof HTMLElement && !!li.dataset.id) : [];

  const reachGoal = (el: HTMLDivElement, g: Goal) => {
    if (g.to === 'top') el.scrollTop = 0;
    else if (g.to === 'end') el.scrollTop = el.scrollHeight;
    else if (g.to === 'fromEnd') el.scrollTop = el.scrollHeight - g.px;
    else {
      // Where the row is in the content now against where it was; the
      // browser's own anchoring is off (see the style), so the view has
      // not moved with it.
      const row = rows().find((li) => li.dataset.id === g.id);
      const moved = row ? row.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop - g.at : 0;
      if (Math.abs(moved) >= 0.5) el.scrollTop += moved;
    }
    lastTop.current = el.scrollTop;
  };

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const dropped = laidOut.current !== null && shownFirst !== laidOut.current.first;
    laidOut.current = { first: shownFirst, throughNewest };
    if (goal.current !== null) {
      reachGoal(el, goal.current);
      // An end reached stays the end while the rows coming into view are
      // laid out.
      if (goal.current.to === 'end') requestAnimationFrame(() => pinnedRef.current && toEnd());
      goal.current = null;
    } else if (!restored.current && saved && !saved.pinned && messages.length > 0) {
      el.scrollTop = el.scrollHeight - saved.fromEnd;
      lastTop.current = el.scrollTop;
      restored.current = true;
    } else if (dropped && pinnedRef.current) {
      toEnd();
    } else {
      followEnd();
    }
    fill();
  });

  // Too few rows to scroll (short messages): more are added until the user
  // could scroll to the rest.
  const fill = () => {
    const el = scroller.current;
    const more = shownFirst > 0 || !throughNewest;
    if (!el || goal.current !== null || !tooShort(more, el.scrollHeight, el.clientHeight)) return;
    if (span.first === null) setPages(pages + 1);
    else if (!throughNewest) setSpan(spanOf(shownFirst, shownEnd + PAGE, messages.length));
    else {
      goal.current = { to: 'fromEnd', px: el.scrollHeight - el.scrollTop };
      setSpan({ first: Math.max(0, shownFirst - PAGE), end: null });
    }
  };

  // Growth the renders do not see (Markdown arriving, a window made
  // narrower, fonts) keeps a pinned view at the end too. The observer calls
  // this render's followEnd, not the first one's (whose pin() would freeze
  // the rows shown when the screen opened).
  const onResize = useRef(followEnd);
  onResize.current = () => {
    followEnd();
    fill();
  };
  useEffect(() => {
    if (typeof ResizeObserver === 'undefined' || !content.current || !scroller.current) return undefined;
    const observer = new ResizeObserver(() => onResize.current());
    observer.observe(content.current);
    observer.observe(scroller.current);
    return () => observer.disconnect();
  }, []);

  // This render's rows, not the first render's (which may have had no
  // messages yet, and would have the conversation open on all of them).
  const rememberNow = useRef(remember);
  rememberNow.current = remember;
  useEffect(() => () => rememberNow.current(), [conversationId]);

  const pin = (next: boolean) => {
    pinnedRef.current = next;
    setPinned(next);
    // Away from the end the shown messages stay put: new ones arriving
    // must not push what the user reads out of place. Back at the end the
    // last page is shown again, so a conversation read up and then carried
    // on all day does not keep every message on screen.
    if (!next && span.first === null) setSpan({ first: shownFirst, end: null });
    else if (next && span.first !== null) setSpan(FOLLOWING);
  };

  // The user reached the top or the bottom of the rows shown while there
  // are more that way: a page more comes in there, the rows far beyond the
  // view on the other side go, and the view stays on a row it showed.
  const moveWindow = (el: HTMLDivElement, way: 'up' | 'down') => {
    const shown = rows();
    const box = el.getBoundingClientRect();
    const extents = shown.map((li) => {
      const r = li.getBoundingClientRect();
      return [r.top - box.top + el.scrollTop, r.bottom - box.top + el.scrollTop] as const;
    });
    let [from, to] = withinReach(extents, el.scrollTop, el.clientHeight);
    // Rows holding the selection or the focus stay, whatever their distance.
    const selection = document.getSelection();
    const held = [document.activeElement, ...(selection && !selection.isCollapsed ? [selection.anchorNode, selection.focusNode] : [])];
    for (const node of held) {
      const i = node instanceof Node ? shown.findIndex((li) => li.contains(node)) : -1;
      if (i >= 0) [from, to] = [Math.min(from, i), Math.max(to, i)];
    }
    const anchor = Math.max(0, extents.findIndex(([, bottom]) => bottom > el.scrollTop));
    if (shown[anchor]) goal.current = { to: 'row', id: shown[anchor].dataset.id ?? '', at: extents[anchor][0] };
    const [first, end] = way === 'up'
      ? upward(shownFirst, shownEnd, shownFirst + to)
      : downward(shownFirst, shownEnd, messages.length, shownFirst + from);
    setSpan(spanOf(first, end, messages.length));
  };

  // Scroll events come after the fact: by then an answer may have grown
  // under a view that was at its end. Only a move up is the user leaving
  // the end; reaching the end again pins.
  // A view moving up within the slack of the end is still the user leaving
  // it (the first frames of a smooth scroll), never a reason to pin again.
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const atEnd = throughNewest && isPinned(el.scrollTop, el.clientHeight, el.scrollHeight);
    const userUp = movedUpByUser(el.scrollTop, lastTop.current, el.clientHeight, el.scrollHeight);
    lastTop.current = el.scrollTop;
    if (atEnd && !userUp && !pinnedRef.current) pin(true);
    else if (userUp && pinnedRef.current) pin(false);
    if (goal.current === null) {
      if (shownFirst > 0 && nearEdge(el.scrollTop, el.clientHeight)) moveWindow(el, 'up');
      else if (!throughNewest && nearEdge(el.scrollHeight - el.clientHeight - el.scrollTop, el.clientHeight)) moveWindow(el, 'down');
    }
    remember();
  };

  // Sending follows the message down, wherever the view was.
  const sends = useRef(messages.length);
  useEffect(() => {
    const mine = messages[messages.length - 1];
    if (messages.length > sends.current && mine?.role === 'user' && mine.state === 'sending') toLatest();
    sends.current = messages.length;
  }, [messages]);

  // A wheel turned up or a key that scrolls up is the user leaving the end,
  // before any scroll event says so.
  const leaveEnd = () => {
    const el = scroller.current;
    if (el && pinnedRef.current && el.scrollHeight > el.clientHeight) pin(false);
  };

  // To the newest message at once, showing just the last page: the rows
  // read far up are replaced, not scrolled through.
  const toLatest = () => {
    if (!throughNewest) {
      laidOut.current = null;
      goal.current = { to: 'end' };
    }
    pin(true);
    toEnd();
  };

  // Home: the first message, in one step.
  const toFirst = () => {
    pinnedRef.current = false;
    setPinned(false);
    goal.current = { to: 'top' };
    laidOut.current = null;
    setSpan(startSpan(messages.length, pages));
  };

  const jump = () => {
    toLatest();
    // Rows that come into view are laid out as they do; end where they end.
    requestAnimationFrame(() => pinnedRef.current && toEnd());
    focusInput();
  };

  const onListKey = (e: KeyboardEvent) => {
    if (e.defaultPrevented || isEditable(e.target)) return;
    if ((e.key === 'Home' || e.key === 'End') && !e.altKey && !e.metaKey && !e.shiftKey) {
      e.preventDefault();
      if (e.key === 'Home') toFirst();
      else toLatest();
    } else if (UP_KEYS.has(e.key)) leaveEnd();
  };

  const lang = language();
  const shown = messages.slice(shownFirst, shownEnd);
  const retryable = new Set(conversationId ? shown.filter((m) => chats.canRetry(conversationId, m)).map((m) => m.id) : []);
  const empty = messages.length === 0 && !hasStream;
  const error = status?.error ?? null;
  return (
    <section class="thread" aria-labelledby="thread-title" onKeyDown={(e) => {
      // Escape stops the answer wherever in the conversation the focus is
      // (the input handles its own, and not during a composition).
      if (e.key !== 'Escape' || e.defaultPrevented || e.isComposing || !hasStream || !conversationId) return;
      e.preventDefault();
      chats.stop(conversationId);
    }}>
      <div class="messages" id="messages" data-conversation={conversationId ?? ''} ref={scroller} onScroll={onScroll} tabIndex={0}
        onWheel={(e) => e.deltaY < 0 && leaveEnd()} onKeyDown={onListKey}
        aria-label={t('chat.messagesLabel')}>
        <div class="messages-content" ref={content}>
          {empty && status?.loading && !status.loaded && <p class="hint">{t('chat.loading')}</p>}
          {empty && (!status || status.loaded) && <p class="hint empty">{t('chat.empty')}</p>}
          {shownFirst > 0 && <p class="hint earlier">{t('chat.earlier')}</p>}
          <ol class="message-list" ref={list}>
            {conversationId &&
              shown.map((m) => (
                <MessageRow
                  key={m.id}
                  conversationId={conversationId}
                  message={m}
                  markdown={markdown}
                  canRetry={retryable.has(m.id)}
                  lang={lang}
                  onAct={focusInput}
                />
              ))}
            {thread && hasStream && throughNewest && (
              <StreamingAnswer thread={thread} markdown={markdown} onGrow={followEnd} />
            )}
          </ol>
          {!throughNewest && <p class="hint later">{t('chat.later')}</p>}
        </div>
      </div>
      {!pinned && (
        <button type="button" class="jump" id="jump-latest" onClick={jump}>
          {t('chat.jumpToLatest')}
        </button>
      )}
      <Announcer conversationId={conversationId} />
      {error && (
        <p class="error" role="alert" id="thread-error">
          {failureMessage(error)}
        </p>
      )}
      <Composer conversationId={conversationId} thread={thread} userId={userId} />
    </section>
  );
}

export function Chat({ conversationId }: { conversationId: string | null }) {
  const userId = currentUserId();
  useEffect(() => {
    void chats.refreshList();
  }, [userId]);
  const title = conversationId ? chats.thread(conversationId).title.value || t('chat.untitled') : t('chat.new');
  return (
    <Shell title={title} section="chat" sidebar={<ConversationList activeId={conversationId} />}>
      <h1 class="thread-title" id="thread-title" dir="auto">
        {title}
      </h1>
      <Thread key={conversationId ?? ''} conversationId={conversationId} />
    </Shell>
  );
}
