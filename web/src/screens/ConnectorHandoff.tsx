import { t } from '../app/i18n';
import { Centered } from './common';

export function ConnectorHandoff({ link }: { link: string }) {
  return (
    <Centered title={t('connector.handoff.title')}>
      <h1 id="handoff-title">{t('connector.handoff.title')}</h1>
      <p>{t('connector.handoff.body')}</p>
      <a class="button primary" id="handoff-open" href={link}>
        {t('connector.handoff.open')}
      </a>
    </Centered>
  );
}
