import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../app/i18n';
import { copyText } from '../app/clipboard';
import { reportNativeFailure } from '../app/friendly';
import { OpenExternalError, errorMessage } from '../native/bridge';
import { nativeInfo } from '../native/shell';

// An address handed to the system browser, or refused on the way. A browser
// may take an address and still show nothing (one that refuses to run for
// this user, say), which no one can tell from here: the address is always
// offered to copy.
export interface Handoff {
  address: string;
  // The person's text of why the browser could not be opened; null: it was.
  error: string | null;
}

// The handoff after a failed "go to", or null when the failure was not the
// browser's (the address never left).
export function failedHandoff(err: unknown, address: string | null): Handoff | null {
  if (!(err instanceof OpenExternalError) || !address) return null;
  const reason = reportNativeFailure('browser', errorMessage(err), nativeInfo()?.platform);
  return { address, error: t('links.openFailed', { error: reason }) };
}

export function BrowserHandoff({ handoff, id }: { handoff: Handoff; id: string }) {
  const [copied, setCopied] = useState<'idle' | 'copied' | 'failed'>('idle');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = () => {
    copyText(handoff.address).then(
      () => setCopied('copied'),
      () => setCopied('failed'),
    );
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied('idle'), 2000);
  };
  return (
    <div class="handoff" id={id}>
      {handoff.error ? (
        <p class="error" role="alert" id={`${id}-error`}>
          {handoff.error}
        </p>
      ) : (
        <p class="status" role="status" id={`${id}-status`}>
          {t('login.continueInBrowser')}
        </p>
      )}
      {!handoff.error && <p class="hint">{t('links.copyHint')}</p>}
      <div class="row">
        <input
          class="address"
          id={`${id}-address`}
          readOnly
          value={handoff.address}
          aria-label={t('links.copy')}
          onFocus={(e) => (e.target as HTMLInputElement).select()}
        />
        <button type="button" id={`${id}-copy`} onClick={copy} aria-live="polite">
          {copied === 'copied' ? t('links.copied') : copied === 'failed' ? t('chat.code.copyFailed') : t('links.copy')}
        </button>
      </div>
    </div>
  );
}
