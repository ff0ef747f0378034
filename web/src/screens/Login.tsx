import { useState } from 'preact/hooks';
import { t } from '../app/i18n';
import { navigate } from '../app/router';
import { failureText } from '../app/errors';
import type { GoToResult } from '../native/links';
import {
  ACCOUNT_TYPES,
  afterSignInTarget,
  beginSignup,
  clearPendingSignup,
  discoverEntraSignIn,
  startEntraSignIn,
  startGoogleSignIn,
  type AccountType,
} from '../app/signIn';
import { hasCapability } from '../native/shell';
import { currentUser, loadUser } from '../app/session';
import { Centered } from './common';
import { BrowserHandoff, failedHandoff, type Handoff } from './BrowserHandoff';

export function Login({ search }: { search: string }) {
  const oauthError = new URLSearchParams(search).get('oauth_error');
  const [org, setOrg] = useState('');
  const [email, setEmail] = useState('');
  const [signup, setSignup] = useState(false);
  const [accountType, setAccountType] = useState<AccountType>('personal');
  const [handoff, setHandoff] = useState<Handoff | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const run = async (start: (onExternal: (url: string) => void) => Promise<GoToResult>) => {
    setError(null);
    setHandoff(null);
    setBusy(true);
    if (signup) beginSignup(accountType);
    else clearPendingSignup();
    let address: string | null = null;
    try {
      const result = await start((url) => (address = url));
      if (result === 'opened-externally' && address) setHandoff({ address, error: null });
      else if (result === 'invalid') setError(t('login.failed'));
    } catch (err) {
      const failed = failedHandoff(err, address);
      if (failed) setHandoff(failed);
      else setError(failureText(err, 'login.failed'));
    } finally {
      setBusy(false);
    }
  };

  const apple = async () => {
    setError(null);
    setBusy(true);
    try {
      const { signInWithApple } = await import('../app/appleSignIn');
      if (await signInWithApple()) {
        const user = await loadUser();
        navigate(afterSignInTarget(user?.email ?? currentUser()?.email ?? null), { replace: true });
      }
    } catch (err) {
      setError(failureText(err, 'login.appleFailed'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Centered title={t('login.title')}>
      <h1>{t('login.title')}</h1>
      {oauthError === 'google_account_exists' && (
        <p class="error" id="login-oauth-error" role="alert">
          {t('auth.oauthErrors.google_account_exists')}
        </p>
      )}
      <label class="row">
        <input
          type="checkbox"
          id="login-signup"
          checked={signup}
          onChange={(e) => setSignup((e.target as HTMLInputElement).checked)}
        />
        {t('login.createAccount')}
      </label>
      {signup && (
        <label class="field">
          {t('login.accountType')}
          <select
            id="login-account-type"
            value={accountType}
            onChange={(e) => setAccountType((e.target as HTMLSelectElement).value as AccountType)}
          >
            {ACCOUNT_TYPES.map((type) => (
              <option value={type} key={type}>
                {t(`login.accountTypes.${type}`)}
              </option>
            ))}
          </select>
        </label>
      )}
      <button
        type="button"
        class="primary wide"
        id="login-google"
        disabled={busy}
        onClick={() => run((onExternal) => startGoogleSignIn(signup ? 'signup' : 'login', onExternal))}
      >
        {t('login.google')}
      </button>
      {hasCapability('appleSignIn') && (
        <button type="button" class="wide" id="login-apple" disabled={busy} onClick={apple}>
          {t('login.apple')}
        </button>
      )}
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          if (org.trim()) void run((onExternal) => startEntraSignIn(org.trim(), onExternal));
        }}
      >
        <label class="field">
          {t('login.entraOrg')}
          <input id="entra-org" value={org} onInput={(e) => setOrg((e.target as HTMLInputElement).value)} />
        </label>
        <button type="submit" class="wide" id="login-entra" disabled={busy || !org.trim()}>
          {t('login.entra')}
        </button>
      </form>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          if (email.trim()) void run((onExternal) => discoverEntraSignIn(email.trim(), onExternal));
        }}
      >
        <label class="field">
          {t('login.entraEmail')}
          <input
            id="entra-email"
            type="email"
            value={email}
            onInput={(e) => setEmail((e.target as HTMLInputElement).value)}
          />
        </label>
        <button type="submit" class="wide" id="login-entra-discover" disabled={busy || !email.trim()}>
          {t('login.entraDiscover')}
        </button>
      </form>
      {handoff && <BrowserHandoff handoff={handoff} id="login" />}
      {error && (
        <p class="error" id="login-error" role="alert">
          {error}
        </p>
      )}
    </Centered>
  );
}
