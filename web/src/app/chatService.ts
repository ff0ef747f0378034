// The user's conversations wired to the backend, the shell and the session.
import { AUTH_CHANGED_EVENT } from './api';
import { createConversation, listConversations, loadConversation, streamAnswer } from './chat';
import { ChatStore } from './conversations';
import { t } from './i18n';
import { holdBusy } from './lazyNative';
import { currentUserId } from './session';
import { errorMessage } from '../native/bridge';
import { hasCapability } from '../native/shell';

export const chats = new ChatStore(
  { list: listConversations, load: loadConversation, create: createConversation, stream: streamAnswer },
  {
    holdBusy,
    async answered(conversationId, result) {
      if (!hasCapability('notifications')) return;
      const { notifyAnswerReady } = await import('./answerNotice');
      await notifyAnswerReady({ conversationId, answerStart: result.start, userId: currentUserId() });
    },
    describe: (err, key) => errorMessage(err, t(key)),
  },
);

// Another user's conversations must not show, nor their answers go on.
window.addEventListener(AUTH_CHANGED_EVENT, () => chats.reset());
