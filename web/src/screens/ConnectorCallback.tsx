import { useEffect, useState } from 'preact/hooks';
import { t } from '../app/i18n';
import type { Location } from '../app/router';
import { apiJson } from '../app/api';
import { failureText } from '../app/errors';
import { consumeConnectorState } from '../native/connectors';
import { Centered, Link } from './common';

type Outcome = { kind: 'working' } | { kind: 'done' } | { kind: 'failed'; message: string };

export function ConnectorCallback({ loc }: { loc: Location }) {
  const [outcome, setOutcome] = useState<Outcome>({ kind: 'working' });
  useEffect(() => {
    const q = new URLSearchParams(loc.search);
    const state = q.get('state') ?? '';
    const code = q.get('code');
    const error = q.get('error');
    let live = true;
    const finish = (o: Outcome) => live && setOutcome(o);
    // Only an authorisation this page started may be completed here.
    if (!state || !consumeConnectorState(state)) {
      finish({ kind: 'failed', message: t('connector.unknown') });
    } else if (error || !code) {
      // The provider's own words are for the log.
      console.warn(`[connector] ${error ?? 'no code'}: ${q.get('error_description') ?? ''}`);
      finish({ kind: 'failed', message: t(error === 'access_denied' ? 'connector.denied' : 'connector.failed') });
    } else {
      apiJson('/integrations/mcp/complete', { method: 'POST', json: { code, state } })
        .then(() => finish({ kind: 'done' }))
        .catch((err: unknown) => finish({ kind: 'failed', message: failureText(err, 'connector.failed') }));
    }
    return () => {
      live = false;
    };
  }, [loc.key]);

  return (
    <Centered title={t('connector.title')}>
      <h1>{t('connector.title')}</h1>
      {outcome.kind === 'working' && <p role="status">{t('connector.working')}</p>}
      {outcome.kind === 'done' && (
        <p class="status" role="status" id="connector-result">
          {t('connector.done')}
        </p>
      )}
      {outcome.kind === 'failed' && (
        <p class="error" role="alert" id="connector-result">
          {outcome.message}
        </p>
      )}
      <p>
        <Link href="/settings">{t('connector.back')}</Link>
      </p>
    </Centered>
  );
}
