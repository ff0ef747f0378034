import { t } from '../app/i18n';
import { Centered, Link } from './common';

export function NotFound() {
  return (
    <Centered title={t('notFound.title')}>
      <h1>{t('notFound.title')}</h1>
      <p>
        <Link href="/chat">{t('notFound.back')}</Link>
      </p>
    </Centered>
  );
}
