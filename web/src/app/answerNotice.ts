// The system notification for a chat answer that arrives while the user looks
// elsewhere.
import { t } from './i18n';
import { holdBusy, permission, show } from '../native/notifications';
import { hasCapability } from '../native/shell';
import { pushPrefs } from './pushPrefs';
import { chatPath } from './routes';

export const SUMMARY_MAX = 180;

export function summarizeAnswer(text: string): string {
  const plain = text
    .replace(/```[\s\S]*?(?:```|$)/g, ' ')
    .replace(/!\[[^\]]*\]\([^)]*\)/g, ' ')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/[#>*_`~|]/g, '')
    .replace(/\s+/g, ' ')
    .trim();
  const chars = Array.from(plain);
  if (chars.length <= SUMMARY_MAX) return plain;
  return chars.slice(0, SUMMARY_MAX - 1).join('').trimEnd() + '…';
}

export function pageIsWatched(doc: Document = document): boolean {
  return doc.visibilityState === 'visible' && doc.hasFocus();
}

export interface AnswerDone {
  conversationId: string | null;
  answerStart: string;
  userId: string | null;
}

export async function notifyAnswerReady(done: AnswerDone): Promise<boolean> {
  const { conversationId, userId } = done;
  if (!conversationId || !hasCapability('notifications') || pageIsWatched()) return false;
  if (!userId || !pushPrefs.ownedBy(userId) || !pushPrefs.accountEnabled()) return false;
  const release = holdBusy();
  try {
    if ((await permission()) !== 'granted') return false;
    await show({
      id: `answer-${conversationId}`,
      title: t('notifications.answerReadyTitle'),
      body: summarizeAnswer(done.answerStart) || t('notifications.answerReadyBody'),
      url: chatPath(conversationId),
      thread: conversationId,
    });
    return true;
  } catch {
    return false;
  } finally {
    release();
  }
}
