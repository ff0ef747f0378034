import { useEffect } from 'preact/hooks';
import { navigate, useLocation } from './app/router';
import { useAppState } from './app/hooks';
import { currentUser, loadUser, signedIn } from './app/session';
import { startNotificationWatcher } from './app/pushService';
import { POST_LOGIN_REDIRECT_KEY } from './app/signIn';
import { registerRouteHandler } from './native/links';
import { CONNECTOR_CALLBACK_PATH } from './native/shell';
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

export function App() {
  useAppState();
  const loc = useLocation();
  const user = currentUser();

  useEffect(() => {
    void loadUser();
    return registerRouteHandler((route) => navigate(route.path, { state: route.state ?? null }));
  }, []);

  useEffect(() => (user ? startNotificationWatcher() : undefined), [user?.id]);

  const path = loc.path;
  if (path === '/' || path === '/index.html') return <Redirect to={signedIn() ? '/chat' : '/login'} />;
  if (path === '/login') return <Login search={loc.search} />;
  if (path === '/login/app-return') return <AppReturn loc={loc} />;
  if (path === CONNECTOR_CALLBACK_PATH) return <ConnectorCallback loc={loc} />;
  const chat = /^\/chat(?:\/([^/]+))?\/?$/.exec(path);
  if (chat) {
    return (
      <RequireSignIn>
        <Chat conversationId={chat[1] ? decodeURIComponent(chat[1]) : null} />
      </RequireSignIn>
    );
  }
  if (path === '/settings') return <RequireSignIn><Settings /></RequireSignIn>;
  if (path === '/record') return <RequireSignIn><Recording /></RequireSignIn>;
  if (path === '/register/name') return <RequireSignIn><RegisterName search={loc.search} /></RequireSignIn>;
  return <NotFound />;
}
