import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import { navigate } from '../app/router';
import { t } from '../app/i18n';
import { currentUser, retrySession, sessionStatus, signOut } from '../app/session';

export function Redirect({ to }: { to: string }) {
  useEffect(() => navigate(to, { replace: true }), [to]);
  return null;
}

// In-page link: the router handles it, so the shell's click rules leave it alone.
export function Link({ href, children, id }: { href: string; children: ComponentChildren; id?: string }) {
  return (
    <a
      id={id}
      href={href}
      onClick={(e) => {
        if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
        e.preventDefault();
        navigate(href);
      }}
    >
      {children}
    </a>
  );
}

export function Shell({ children, title }: { children: ComponentChildren; title: string }) {
  const user = currentUser();
  return (
    <div class="layout">
      <header class="topbar">
        <span class="brand">ORNIX Chat</span>
        <nav>
          <Link href="/chat" id="nav-chat">{t('nav.chat')}</Link>
          <Link href="/record" id="nav-record">{t('nav.recording')}</Link>
          <Link href="/settings" id="nav-settings">{t('nav.settings')}</Link>
        </nav>
        <span class="who" data-testid="current-user">{user?.email ?? ''}</span>
        <button
          type="button"
          class="link"
          id="sign-out"
          onClick={() => {
            signOut();
            navigate('/login', { replace: true });
          }}
        >
          {t('nav.signOut')}
        </button>
      </header>
      {sessionStatus() === 'offline' && (
        <div class="offline" role="status" id="session-offline">
          <span>{t('session.offline')}</span>
          <button type="button" class="link" id="session-retry" onClick={retrySession}>
            {t('session.retry')}
          </button>
        </div>
      )}
      <main class="content" aria-label={title}>
        {children}
      </main>
    </div>
  );
}

export function Centered({ children }: { children: ComponentChildren }) {
  return (
    <div class="centered">
      <div class="card">{children}</div>
    </div>
  );
}
