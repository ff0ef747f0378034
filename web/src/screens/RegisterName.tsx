import { useState } from 'preact/hooks';
import { t } from '../app/i18n';
import { navigate } from '../app/router';
import { apiJson } from '../app/api';
import { ACCOUNT_TYPES, clearPendingSignup } from '../app/signIn';
import { loadUser } from '../app/session';
import { failureText } from '../app/errors';
import { Centered } from './common';

export function RegisterName({ search }: { search: string }) {
  const q = new URLSearchParams(search);
  const type = ACCOUNT_TYPES.find((a) => a === q.get('type')) ?? 'personal';
  const email = q.get('email') ?? '';
  const [name, setName] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!name.trim()) return;
    setBusy(true);
    setError(null);
    try {
      await apiJson('/user/profile', { method: 'PUT', json: { name: name.trim(), account_type: type } });
      clearPendingSignup();
      await loadUser();
      navigate('/chat', { replace: true });
    } catch (err) {
      setError(failureText(err, 'register.failed'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Centered title={t('register.title')}>
      <h1>{t('register.title')}</h1>
      <p class="hint" id="register-type">
        {t(`login.accountTypes.${type}`)}
        {email ? ` · ${email}` : ''}
      </p>
      <form class="stack" onSubmit={submit}>
        <label class="field">
          {t('register.name')}
          <input id="register-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        <button type="submit" class="primary wide" id="register-submit" disabled={busy || !name.trim()}>
          {t('register.submit')}
        </button>
      </form>
      {error && (
        <p class="error" role="alert" id="register-error">
          {error}
        </p>
      )}
    </Centered>
  );
}
