import { useEffect, useState } from 'preact/hooks';
import { language, setLanguage, t, type Lang } from '../app/i18n';
import { currentUser, sessionStatus } from '../app/session';
import type { SwitchState } from '../app/push';
import { apiJson, isObject } from '../app/api';
import { isWebAddress } from '../app/signIn';
import { linkCommands } from '../app/lazyNative';
import { errorMessage } from '../native/bridge';
import { newConnectorState } from '../native/connectors';
import { connectorCallbackUrl, inShell, nativeInfo, watchCapabilities } from '../native/shell';
import { Shell } from './common';
import { BrowserHandoff, failedHandoff, type Handoff } from './BrowserHandoff';
import { friendlyError } from '../app/friendly';
import { failureText } from '../app/errors';

// The push manager and the notification commands load with this switch.
const pushManager = async () => (await import('../app/pushService')).push;

function NotificationsSwitch() {
  const [state, setState] = useState<SwitchState | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);

  const reload = () =>
    pushManager()
      .then((push) => push.switchState())
      .then(setState)
      .catch(() => setState('off'));

  useEffect(() => {
    void reload();
    // A notification server that starts or stops while this screen is open.
    return watchCapabilities(() => void reload());
  }, []);

  const toggle = async () => {
    if (state === null || busy) return;
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      const push = await pushManager();
      if (state === 'on') {
        await push.switchOff();
      } else {
        const result = await push.switchOn();
        if (result === 'local') setNote(t('settings.notifications.localOnly'));
      }
    } catch (err) {
      const raw = errorMessage(err, t('settings.notifications.failed'));
      const friendly = friendlyError('notifications', raw, nativeInfo()?.platform);
      if (friendly !== raw) {
        console.warn(`notifications failed: ${raw}`);
        setError(friendly);
      } else {
        setError(failureText(err, 'settings.notifications.failed'));
      }
    } finally {
      setBusy(false);
      await reload();
    }
  };

  // On Linux the shell says "denied" exactly when no notification service runs:
  // nothing in the system settings would unblock it.
  const label =
    state === null
      ? '…'
      : state === 'blocked' && nativeInfo()?.platform === 'linux'
        ? t('settings.notifications.state.noService')
        : t(`settings.notifications.state.${state}`);
  return (
    <section class="panel" aria-labelledby="notifications-title">
      <h2 id="notifications-title">{t('settings.notifications.title')}</h2>
      <p class="hint">{t('settings.notifications.description')}</p>
      <label class="row switch">
        <input
          type="checkbox"
          role="switch"
          id="notifications-switch"
          checked={state === 'on'}
          aria-checked={state === 'on'}
          disabled={state === null || busy}
          onChange={toggle}
        />
        <span id="notifications-state" data-state={state ?? ''}>
          {label}
        </span>
      </label>
      {note && (
        <p class="status" id="notifications-note" role="status">
          {note}
        </p>
      )}
      {error && (
        <p class="error" id="notifications-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

function Connectors() {
  const [handoff, setHandoff] = useState<Handoff | null>(null);
  const [error, setError] = useState<string | null>(null);
  const connect = async () => {
    setError(null);
    setHandoff(null);
    let address: string | null = null;
    try {
      const state = newConnectorState(inShell() ? (nativeInfo()?.appId ?? null) : null);
      const answer = await apiJson('/integrations/mcp/authorize', {
        method: 'POST',
        json: { connector: 'example', redirect_uri: connectorCallbackUrl(), state },
      });
      const url = isObject(answer) ? answer.authorize_url : undefined;
      if (!isWebAddress(url)) throw new Error(t('settings.connectors.failed'));
      const { goTo } = await linkCommands();
      const result = await goTo(url, { onExternal: (target) => (address = target) });
      if (result === 'opened-externally' && address) setHandoff({ address, error: null });
    } catch (err) {
      const failed = failedHandoff(err, address);
      if (failed) setHandoff(failed);
      else setError(failureText(err, 'settings.connectors.failed'));
    }
  };
  return (
    <section class="panel" aria-labelledby="connectors-title">
      <h2 id="connectors-title">{t('settings.connectors.title')}</h2>
      <button type="button" id="connect-connector" onClick={connect}>
        {t('settings.connectors.connect')}
      </button>
      {handoff && <BrowserHandoff handoff={handoff} id="connector" />}
      {error && (
        <p class="error" role="alert" id="connector-error">
          {error}
        </p>
      )}
    </section>
  );
}

// Notifications need the desktop app: a browser says so instead of offering
// a switch that cannot work. (In the app the switch stays, and says what to
// start when the desktop has no notification service.)
function NotificationsUnavailable() {
  return (
    <section class="panel" aria-labelledby="notifications-title">
      <h2 id="notifications-title">{t('settings.notifications.title')}</h2>
      <p class="hint" id="notifications-unavailable">
        {t('settings.notifications.desktopOnly')}
      </p>
    </section>
  );
}

export function Settings() {
  const user = currentUser();
  // Without the user record (the backend cannot be reached yet) there is
  // nothing to show but that.
  const waiting = sessionStatus() === 'offline' ? t('session.unavailable') : '…';
  return (
    <Shell title={t('nav.settings')} section="settings">
      <h1>{t('settings.title')}</h1>
      <section class="panel" aria-labelledby="account-title">
        <h2 id="account-title">{t('settings.account')}</h2>
        <p id="account-email">{user ? (user.email ?? '') : waiting}</p>
        <label class="field">
          {t('settings.language')}
          <select
            id="language"
            value={language()}
            onChange={(e) => setLanguage((e.target as HTMLSelectElement).value as Lang)}
          >
            <option value="en">English</option>
            <option value="de">Deutsch</option>
          </select>
        </label>
      </section>
      {!inShell() ? (
        <NotificationsUnavailable />
      ) : user ? (
        <NotificationsSwitch key={user.id} />
      ) : (
        <p class="hint" id="notifications-waiting">
          {waiting}
        </p>
      )}
      <Connectors />
    </Shell>
  );
}
