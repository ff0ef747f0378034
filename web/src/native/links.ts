// Leaving the app window, following links into the app (deep links) and the
// queue that hands those links to the page's router.
import { OpenExternalError, errorMessage, invoke, type CommandName } from './bridge';
import {
  CONNECTOR_CALLBACK_PATH,
  hasCapability,
  inShell,
  nativeInfo,
  parseOrigin,
  sameOrigin,
  webOrigin,
} from './shell';
import { peekAppSignIn, type SignInProvider } from './appSignIn';
import { connectorQuery, isPendingConnectorState } from './connectors';

// The framework's own URL-opener command, used only by shells that do not
// offer "openExternal".
export const OPENER_OPEN_COMMAND = 'plugin:opener|open_url' satisfies CommandName;

export async function openExternal(url: string): Promise<void> {
  if (!inShell()) {
    window.open(url, '_blank', 'noopener,noreferrer');
    return;
  }
  if (hasCapability('openExternal')) await invoke('native_open_external', { url });
  else await invoke(OPENER_OPEN_COMMAND, { url, with: null });
}

export type GoToResult = 'navigating' | 'opened-externally' | 'invalid';

export interface GoToOptions {
  replace?: boolean;
  // Told the address before it is handed to the browser, so the page can
  // offer it to copy: whether a browser really shows it, no one can tell.
  onExternal?: (url: string) => void;
}

// Answers once the address is on its way: "opened-externally" only after the
// shell took it, and a refusal rejects with the shell's text.
export async function goTo(url: string, opts: GoToOptions = {}): Promise<GoToResult> {
  let target: URL;
  try {
    target = new URL(url, window.location.href);
  } catch {
    return 'invalid';
  }
  const inside = inShell();
  if (inside && target.pathname === CONNECTOR_CALLBACK_PATH) {
    const web = parseOrigin(webOrigin());
    if (web && sameOrigin(target, web)) {
      target = new URL(target.pathname + target.search + target.hash, window.location.href);
    }
  }
  if (!inside || sameOrigin(target, window.location)) {
    if (opts.replace) window.location.replace(target.href);
    else window.location.assign(target.href);
    return 'navigating';
  }
  opts.onExternal?.(target.href);
  try {
    await openExternal(target.href);
  } catch (err) {
    throw new OpenExternalError(errorMessage(err, 'The address could not be opened'), { cause: err });
  }
  return 'opened-externally';
}

export interface SignInRouteState {
  provider: SignInProvider;
  state: string;
  code?: string;
  error?: string;
}

export interface DeepLinkRoute {
  path: string;
  state?: SignInRouteState;
}

export function deepLinkToRoute(text: string, appId: string): DeepLinkRoute | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== `${appId.toLowerCase()}:`) return null;
  const params = url.searchParams;
  if (url.host === 'auth' && (url.pathname === '/google' || url.pathname === '/entra')) {
    const state: SignInRouteState = {
      provider: url.pathname.slice(1) as SignInProvider,
      state: params.get('state') ?? '',
    };
    const code = params.get('code');
    const error = params.get('error');
    if (code) state.code = code;
    if (error) state.error = error;
    return { path: '/login/app-return', state };
  }
  if (url.host === 'mcp' && url.pathname === '/callback') {
    return { path: `${CONNECTOR_CALLBACK_PATH}?${connectorQuery(params)}` };
  }
  return null;
}

function belongsToPage(route: DeepLinkRoute): boolean {
  if (route.state) {
    const record = peekAppSignIn(route.state.provider);
    return record !== null && record.state === route.state.state;
  }
  const query = route.path.split('?')[1] ?? '';
  const state = new URLSearchParams(query).get('state');
  return state !== null && isPendingConnectorState(state);
}

// Links picked from one take: the ones this page is waiting for, or, when it
// waits for none of them, the newest so the user still lands somewhere.
export function selectRoutes(urls: unknown, appId: string): DeepLinkRoute[] {
  if (!Array.isArray(urls)) return [];
  const routes = urls
    .filter((u): u is string => typeof u === 'string')
    .map((u) => deepLinkToRoute(u, appId))
    .filter((r): r is DeepLinkRoute => r !== null);
  if (routes.length === 0) return [];
  const kept = routes.filter(belongsToPage);
  return kept.length > 0 ? kept : [routes[routes.length - 1]];
}

export type RouteHandler = (route: DeepLinkRoute) => void;

export const DRAIN_INTERVAL_MS = 300;

export class LinkQueue {
  private queue: DeepLinkRoute[] = [];
  private handler: RouteHandler | null = null;
  private draining = false;

  setHandler(handler: RouteHandler | null): void {
    this.handler = handler;
  }

  getHandler(): RouteHandler | null {
    return this.handler;
  }

  push(routes: DeepLinkRoute[]): void {
    this.queue.push(...routes);
  }

  get size(): number {
    return this.queue.length;
  }

  async drain(): Promise<void> {
    if (this.draining) return;
    this.draining = true;
    try {
      while (this.handler && this.queue.length > 0) {
        const route = this.queue.shift() as DeepLinkRoute;
        try {
          this.handler(route);
        } catch (err) {
          console.warn('Following an app link failed:', err);
        }
        if (this.queue.length > 0) {
          await new Promise((resolve) => setTimeout(resolve, DRAIN_INTERVAL_MS));
        }
      }
    } finally {
      this.draining = false;
    }
  }
}

let links = new LinkQueue();

export function resetLinks(): void {
  links = new LinkQueue();
}

export async function takeDeepLinks(): Promise<void> {
  const appId = nativeInfo()?.appId;
  if (!appId) return;
  let urls: unknown;
  try {
    urls = await invoke('native_take_open_urls');
  } catch (err) {
    console.warn('Taking app links failed:', err);
    return;
  }
  const routes = selectRoutes(urls, appId);
  if (routes.length === 0) return;
  links.push(routes);
  await links.drain();
}

export function registerRouteHandler(handler: RouteHandler): () => void {
  if (!inShell() || !hasCapability('deepLinks') || !nativeInfo()?.appId) return () => {};
  const queue = links;
  queue.setHandler(handler);
  void queue.drain();
  window.__ORNIX_NATIVE_OPEN_URL__ = () => {
    void takeDeepLinks();
  };
  void takeDeepLinks();
  return () => {
    if (queue.getHandler() === handler) queue.setHandler(null);
  };
}
