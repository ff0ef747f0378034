// The note that the shell has staged a new web build, which applies at the
// next start. The shell announces it once, with "ornix:web-bundle-staged".
import { signal } from '@preact/signals';
import { useEffect, useReducer } from 'preact/hooks';
import { subscribeLanguage, t } from '../app/i18n';

// A signal: the notice subscribes while it renders, so an event that comes
// before its effects have run still shows it.
const shown = signal(false);

function setShown(next: boolean): void {
  shown.value = next;
}

const onStaged = () => setShown(true);

// Listens from before the first render: the event may come before the
// notice's own effects have run.
export function watchStagedUpdates(target: EventTarget = window): () => void {
  target.addEventListener('ornix:web-bundle-staged', onStaged);
  return () => target.removeEventListener('ornix:web-bundle-staged', onStaged);
}

export function UpdateNotice() {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => subscribeLanguage(() => bump(undefined)), []);
  if (!shown.value) return null;
  return (
    <div class="update-notice" role="status" id="update-staged">
      <span>{t('update.staged')}</span>
      <button type="button" class="link" id="update-dismiss" onClick={() => setShown(false)}>
        {t('update.dismiss')}
      </button>
    </div>
  );
}
