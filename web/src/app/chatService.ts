// The user's conversations wired to the backend, the shell and the session.
import { AUTH_CHANGED_EVENT } from './api';
import {
  createConversation,
  deleteConversation,
  listConversations,
  loadConversation,
  renameConversation,
  restoreConversation,
  streamAnswer,
} from './chat';
import { ChatStore, type KeyValue } from './conversations';
import { holdBusy } from './lazyNative';
import { SIGNED_OUT_EVENT, currentUserId, subscribeSession } from './session';
import { hasCapability } from '../native/shell';

function deviceStorage(): KeyValue | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export const chats = new ChatStore(
  {
    list: listConversations,
    load: loadConversation,
    create: createConversation,
    stream: streamAnswer,
    rename: renameConversation,
    remove: deleteConversation,
    restore: restoreConversation,
  },
  {
    holdBusy,
    async answered(conversationId, result) {
      if (!hasCapability('notifications')) return;
      const { notifyAnswerReady } = await import('./answerNotice');
      await notifyAnswerReady({ conversationId, answerStart: result.start, userId: currentUserId() });
    },
  },
  deviceStorage(),
);

// Another user's conversations must not show, nor their answers go on.
window.addEventListener(AUTH_CHANGED_EVENT, () => chats.reset());
// Drafts and unsent messages belong to the user the session knows.
subscribeSession(() => chats.setOwner(currentUserId()));
// Signing out on this device takes what it kept of the user with it.
window.addEventListener(SIGNED_OUT_EVENT, (e) => {
  const id = (e as CustomEvent<unknown>).detail;
  if (typeof id === 'string') chats.forget(id);
});
// Drafts typed moments ago reach the device before the page may be gone.
window.addEventListener('pagehide', () => chats.flushDrafts());
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') chats.flushDrafts();
});
