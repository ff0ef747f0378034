import { useEffect, useState } from 'preact/hooks';
import { t, tOr } from '../app/i18n';
import { clearNavigationState, navigate, type Location } from '../app/router';
import { completeAppSignIn, type ReturnOutcome } from '../app/signIn';
import { signedIn } from '../app/session';
import { Centered, Link } from './common';

export function AppReturn({ loc }: { loc: Location }) {
  const [outcome, setOutcome] = useState<ReturnOutcome | null>(null);

  useEffect(() => {
    let live = true;
    const navState = loc.state;
    clearNavigationState();
    setOutcome(null);
    void completeAppSignIn(navState, signedIn()).then((result) => {
      if (!live) return;
      if (result.kind === 'navigate') navigate(result.to, { replace: true });
      else setOutcome(result);
    });
    return () => {
      live = false;
    };
    // once per arrival at the path
  }, [loc.key]);

  if (!outcome || outcome.kind !== 'message') {
    return (
      <Centered title={t('auth.appSignIn.title')}>
        <h1>{t('auth.appSignIn.title')}</h1>
        <p role="status" id="app-return-progress">
          {t('auth.appSignIn.completing')}
        </p>
      </Centered>
    );
  }
  return (
    <Centered title={t('auth.appSignIn.title')}>
      <h1>{t('auth.appSignIn.title')}</h1>
      <p class="error" role="alert" id="app-return-message">
        {outcome.fallback ? tOr(outcome.key, outcome.fallback) : t(outcome.key)}
      </p>
      {outcome.loginLink && (
        <p>
          <Link href="/login" id="app-return-login">
            {t('auth.appSignIn.backToLogin')}
          </Link>
        </p>
      )}
    </Centered>
  );
}
