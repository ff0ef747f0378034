import { useEffect, useState } from 'preact/hooks';
import { navigate, useLocation } from './app/router';
import { useAppState } from './app/hooks';
import { currentUser, loadUser, signedIn } from './app/session';
import { POST_LOGIN_REDIRECT_KEY } from './app/signIn';
import { parseRoute } from './app/routes';
import { linkCommands } from './app/lazyNative';
import { hasCapability, inShell, watchCapabilities } from './native/shell';
import type { Capability } from './native/bridge';
import { Login } from './screens/Login';
import { AppReturn } from './screens/AppReturn';
import { Chat } from './screens/Chat';
import { Settings } from './screens/Settings';
import { Recording } from './screens/Recording';
import { ConnectorCallback } from './screens/ConnectorCallback';
import { RegisterName } from './screens/RegisterName';
import { NotFound } from './screens/NotFound';
import { Redirect } from './screens/common';

function RequireSignIn({ children }: { children: preact.ComponentChildren }) {
  const ok = signedIn();
  useEffect(() => {
    if (!ok) {
      try {
        sessionStorage.setItem(POST_LOGIN_REDIRECT_KEY, window.location.pathname + window.location.search);
      } catch {
        // the target is only a convenience
      }
      navigate('/login', { replace: true });
    }
  }, [ok]);
  return ok ? <>{children}</> : null;
}

// Whether the shell offers `name` now; re-renders when that changes.
export function useCapability(name: Capability): boolean {
  const [offered, setOffered] = useState(() => hasCapability(name));
  useEffect(() => watchCapabilities(() => setOffered(hasCapability(name))), [name]);
  return offered;
}

export function App() {
  useAppState();
  const loc = useLocation();
  const user = currentUser();
  const notifications = useCapability('notifications');

  useEffect(() => {
    void loadUser();
    // Deep links come only from a shell that offers them; elsewhere the link
    // commands are never loaded.
    if (!inShell() || !hasCapability('deepLinks')) return undefined;
    let unregister: (() => void) | null = null;
    let live = true;
    void linkCommands().then((links) => {
      if (live) unregister = links.registerRouteHandler((route) => navigate(route.path, { state: route.state ?? null }));
    });
    return () => {
      live = false;
      unregister?.();
    };
  }, []);

  useEffect(() => {
    if (!user || !notifications) return undefined;
    let stop: (() => void) | null = null;
    let live = true;
    void import('./app/pushService').then((m) => {
      if (live) stop = m.startNotificationWatcher();
    });
    return () => {
      live = false;
      stop?.();
    };
  }, [user?.id, notifications]);

  const route = parseRoute(loc.path);
  switch (route.name) {
    case 'root':
      return <Redirect to={signedIn() ? '/chat' : '/login'} />;
    case 'login':
      return <Login search={loc.search} />;
    case 'app-return':
      return <AppReturn loc={loc} />;
    case 'connector-callback':
      return <ConnectorCallback loc={loc} />;
    case 'chat':
      return (
        <RequireSignIn>
          <Chat conversationId={route.conversationId} />
        </RequireSignIn>
      );
    case 'settings':
      return <RequireSignIn><Settings /></RequireSignIn>;
    case 'record':
      return <RequireSignIn><Recording /></RequireSignIn>;
    case 'register-name':
      return <RequireSignIn><RegisterName search={loc.search} /></RequireSignIn>;
    default:
      return <NotFound />;
  }
}
