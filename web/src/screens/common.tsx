import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { signal } from '@preact/signals';
import { navigate } from '../app/router';
import { t } from '../app/i18n';
import { currentUser, retrySession, sessionStatus, signOut } from '../app/session';

const APP_NAME = 'ORNIX Chat';

export function Redirect({ to }: { to: string }) {
  useEffect(() => navigate(to, { replace: true }), [to]);
  return null;
}

// The window's title names the screen first, as desktop applications do.
export function useTitle(title: string): void {
  useEffect(() => {
    document.title = title && title !== APP_NAME ? `${title} – ${APP_NAME}` : APP_NAME;
  }, [title]);
}

// In-page link: the router handles it, so the shell's click rules leave it alone.
export function Link({
  href,
  children,
  id,
  class: cls,
  current,
  onNavigate,
}: {
  href: string;
  children: ComponentChildren;
  id?: string;
  class?: string;
  current?: boolean;
  onNavigate?: () => void;
}) {
  return (
    <a
      id={id}
      href={href}
      class={cls}
      aria-current={current ? 'page' : undefined}
      onClick={(e) => {
        if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
        e.preventDefault();
        onNavigate?.();
        navigate(href);
      }}
    >
      {children}
    </a>
  );
}

// Below the breakpoint the side panel is a drawer over the content.
export const drawerOpen = signal(false);
export const NARROW_QUERY = '(max-width: 760px)';

function closeDrawer(returnFocus = false): void {
  if (!drawerOpen.peek()) return;
  drawerOpen.value = false;
  if (returnFocus) document.getElementById('drawer-toggle')?.focus();
}

function AppNav({ section, onNavigate }: { section?: string; onNavigate?: () => void }) {
  return (
    <>
      <Link href="/chat" id="nav-chat" current={section === 'chat'} onNavigate={onNavigate}>
        {t('nav.chat')}
      </Link>
      <Link href="/record" id="nav-record" current={section === 'record'} onNavigate={onNavigate}>
        {t('nav.recording')}
      </Link>
      <Link href="/settings" id="nav-settings" current={section === 'settings'} onNavigate={onNavigate}>
        {t('nav.settings')}
      </Link>
    </>
  );
}

function SignOut({ id }: { id: string }) {
  return (
    <button
      type="button"
      class="link"
      id={id}
      onClick={() => {
        closeDrawer();
        signOut();
        navigate('/login', { replace: true });
      }}
    >
      {t('nav.signOut')}
    </button>
  );
}

// The frame of every signed-in screen: the top bar, the side panel (a drawer
// in narrow windows) and the screen's own content as the main landmark.
export function Shell({
  children,
  title,
  section,
  sidebar,
}: {
  children: ComponentChildren;
  title: string;
  section?: 'chat' | 'record' | 'settings';
  sidebar?: ComponentChildren;
}) {
  useTitle(title);
  const user = currentUser();
  const open = drawerOpen.value;
  const drawer = useRef<HTMLElement>(null);

  useEffect(() => {
    if (!open) return undefined;
    // The drawer takes the focus, and Escape gives it back to its toggle.
    const first = drawer.current?.querySelector<HTMLElement>('a, button, input, textarea, select');
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented) {
        e.preventDefault();
        closeDrawer(true);
      }
    };
    // A window made wide again has no drawer to keep open.
    const wide = window.matchMedia?.(NARROW_QUERY);
    const onWide = () => {
      if (!wide?.matches) closeDrawer();
    };
    document.addEventListener('keydown', onKey);
    wide?.addEventListener?.('change', onWide);
    return () => {
      document.removeEventListener('keydown', onKey);
      wide?.removeEventListener?.('change', onWide);
    };
  }, [open]);
  // Every screen starts with the drawer closed.
  useEffect(() => () => closeDrawer(), []);

  return (
    <div class={`layout${sidebar ? ' with-sidebar' : ''}${open ? ' drawer-open' : ''}`}>
      <a class="skip-link" href="#main">
        {t('a11y.skipToContent')}
      </a>
      <header class="topbar">
        <button
          type="button"
          class="icon drawer-toggle"
          id="drawer-toggle"
          aria-expanded={open}
          aria-controls="drawer"
          onClick={() => (drawerOpen.value = !open)}
        >
          <span aria-hidden="true" class="burger" />
          <span class="visually-hidden">{t('nav.menu')}</span>
        </button>
        <span class="brand">{APP_NAME}</span>
        <nav class="topnav" aria-label={t('nav.main')}>
          <AppNav section={section} />
        </nav>
        <div class="account">
          <span class="who" data-testid="current-user">
            {user?.email ?? ''}
          </span>
          <SignOut id="sign-out" />
        </div>
        {sessionStatus() === 'offline' && (
          <div class="offline" role="status" id="session-offline">
            <span>{t('session.offline')}</span>
            <button type="button" class="link" id="session-retry" onClick={retrySession}>
              {t('session.retry')}
            </button>
          </div>
        )}
      </header>
      <div class="frame">
        <aside class="drawer" id="drawer" ref={drawer} aria-label={t('nav.panel')}>
          <nav class="drawer-nav" aria-label={t('nav.main')}>
            <AppNav section={section} onNavigate={() => closeDrawer()} />
          </nav>
          {sidebar}
          <div class="drawer-account">
            <span class="who">{user?.email ?? ''}</span>
            <SignOut id="drawer-sign-out" />
          </div>
        </aside>
        <div class="scrim" onClick={() => closeDrawer()} aria-hidden="true" />
        {/* Behind an open drawer the content is out of reach of the keyboard
            and of screen readers, as under any dialog. */}
        <main class="content" id="main" tabIndex={-1} inert={open}>
          {children}
        </main>
      </div>
    </div>
  );
}

// Screens of one message or form: sign-in, Not Found, hand-overs.
export function Centered({ children, title }: { children: ComponentChildren; title: string }) {
  useTitle(title);
  return (
    <main class="centered" id="main">
      <div class="card">{children}</div>
    </main>
  );
}
