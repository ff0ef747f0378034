import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OpenExternalError } from './bridge';
import { deepLinkToRoute, goTo, openExternal, registerRouteHandler, selectRoutes, type DeepLinkRoute } from './links';
import { APP_SIGN_IN_KEY } from './appSignIn';
import { newConnectorState } from './connectors';
import { apiBase, connectorCallbackUrl, serviceUrl, webOrigin } from './shell';
import { installShell, removeShell } from '../test/fakeShell';

const APP = 'com.ornix.chat';

function storeSignIn(provider: string, state: string, createdAt = Date.now()) {
  localStorage.setItem(APP_SIGN_IN_KEY, JSON.stringify({ provider, state, verifier: 'v'.repeat(43), createdAt }));
}

afterEach(() => {
  localStorage.clear();
  removeShell();
  vi.useRealTimers();
});

describe('deep link to route', () => {
  it.each<[string, DeepLinkRoute | null]>([
    [
      `${APP}://auth/google?code=abc&state=s1`,
      { path: '/login/app-return', state: { provider: 'google', state: 's1', code: 'abc' } },
    ],
    [
      `${APP}://auth/entra?error=access_denied&state=s2&code=`,
      { path: '/login/app-return', state: { provider: 'entra', state: 's2', error: 'access_denied' } },
    ],
    [`${APP}://auth/google`, { path: '/login/app-return', state: { provider: 'google', state: '' } }],
    [
      `COM.ORNIX.CHAT://auth/google?code=c&state=s`,
      { path: '/login/app-return', state: { provider: 'google', state: 's', code: 'c' } },
    ],
    [`${APP}://auth/github?code=c&state=s`, null],
    [`${APP}://auth/google/extra?code=c`, null],
    [`other.app://auth/google?code=c&state=s`, null],
    [`https://chat.example.test/auth/google?code=c`, null],
    ['not a url', null],
    [
      `${APP}://mcp/callback?foo=1&state=st&code=cd&error_description=&scope=x`,
      { path: '/integrations/mcp/callback?code=cd&state=st' },
    ],
    [
      `${APP}://mcp/callback?error_description=no+way&error=denied&state=st`,
      { path: '/integrations/mcp/callback?state=st&error=denied&error_description=no+way' },
    ],
    [`${APP}://mcp/other?code=c`, null],
  ])('%s', (url, expected) => {
    expect(deepLinkToRoute(url, 'com.ornix.chat')).toEqual(expected);
  });
});

describe('links picked from one take', () => {
  beforeEach(() => installShell());

  it('keeps only the sign-in link whose state matches the stored record', () => {
    storeSignIn('google', 'good');
    const routes = selectRoutes(
      [`${APP}://auth/google?code=1&state=stale`, 42, `${APP}://auth/google?code=2&state=good`],
      APP,
    );
    expect(routes).toEqual([{ path: '/login/app-return', state: { provider: 'google', state: 'good', code: '2' } }]);
  });

  it('hands on only the last link when none matches', () => {
    storeSignIn('entra', 'x');
    const routes = selectRoutes(
      [`${APP}://auth/google?code=1&state=a`, `${APP}://auth/google?code=2&state=b`, `${APP}://mcp/callback?state=c`],
      APP,
    );
    expect(routes).toEqual([{ path: '/integrations/mcp/callback?state=c' }]);
  });

  it('keeps connector links whose state the page saved', () => {
    const saved = newConnectorState(APP);
    const routes = selectRoutes(
      [`${APP}://mcp/callback?code=1&state=${encodeURIComponent(saved)}`, `${APP}://mcp/callback?code=2&state=other`],
      APP,
    );
    expect(routes).toHaveLength(1);
    expect(routes[0].path).toContain('code=1');
  });

  it('drops entries that are not strings or not our links', () => {
    expect(selectRoutes([null, {}, 'garbage', `x://auth/google`], APP)).toEqual([]);
    expect(selectRoutes('not-an-array', APP)).toEqual([]);
  });
});

describe('route handler and the link queue', () => {
  it('hands two matching links to the handler 300 ms apart', async () => {
    vi.useFakeTimers();
    const shell = installShell();
    storeSignIn('google', 'good');
    shell.handlers.native_take_open_urls = () => [
      `${APP}://auth/google?code=1&state=good`,
      `${APP}://auth/google?code=2&state=good`,
    ];
    const seen: string[] = [];
    registerRouteHandler((r) => seen.push(r.state?.code ?? ''));
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual(['1']);
    await vi.advanceTimersByTimeAsync(299);
    expect(seen).toEqual(['1']);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen).toEqual(['1', '2']);
  });

  it('takes links again when the shell calls the page callback', async () => {
    const shell = installShell();
    let batch: string[] = [];
    shell.handlers.native_take_open_urls = () => {
      const out = batch;
      batch = [];
      return out;
    };
    const seen: DeepLinkRoute[] = [];
    registerRouteHandler((r) => seen.push(r));
    await vi.waitFor(() => expect(shell.commands()).toEqual(['native_take_open_urls']));
    batch = [`${APP}://mcp/callback?code=9&state=s`];
    window.__ORNIX_NATIVE_OPEN_URL__?.();
    await vi.waitFor(() => expect(seen).toEqual([{ path: '/integrations/mcp/callback?code=9&state=s' }]));
  });

  it('keeps links for a later handler after the first unregisters', async () => {
    vi.useFakeTimers();
    const shell = installShell();
    storeSignIn('google', 'good');
    shell.handlers.native_take_open_urls = () => [
      `${APP}://auth/google?code=1&state=good`,
      `${APP}://auth/google?code=2&state=good`,
    ];
    const first: string[] = [];
    const unregister = registerRouteHandler((r) => first.push(r.state?.code ?? ''));
    await vi.advanceTimersByTimeAsync(0);
    unregister();
    await vi.advanceTimersByTimeAsync(300);
    expect(first).toEqual(['1']);
    const second: string[] = [];
    shell.handlers.native_take_open_urls = () => [];
    registerRouteHandler((r) => second.push(r.state?.code ?? ''));
    await vi.advanceTimersByTimeAsync(0);
    expect(second).toEqual(['2']);
  });

  it.each([
    ['without deepLinks', { capabilities: ['openExternal'] }],
    ['without an appId', { appId: null }],
  ] satisfies [string, Parameters<typeof installShell>[0]][])('does nothing %s', async (_name, opts) => {
    const shell = installShell(opts);
    registerRouteHandler(() => {});
    await Promise.resolve();
    expect(shell.calls).toEqual([]);
    expect(window.__ORNIX_NATIVE_OPEN_URL__).toBeUndefined();
  });
});

describe('origins and service URLs', () => {
  it.each([
    ['shell with native info', () => installShell({ webOrigin: 'https://web.example.test///' }), 'https://web.example.test'],
    ['desktop flag only', () => installShell({ info: false }), 'https://chat.ornix.app'],
    ['browser', () => removeShell(), window.location.origin],
  ])('%s', (_name, setup, origin) => {
    setup();
    expect(webOrigin()).toBe(origin);
    const inShell = origin !== window.location.origin;
    expect(apiBase()).toBe(inShell ? `${origin}/v1` : '/v1');
    expect(serviceUrl('/v1/files/1?x=2')).toBe(inShell ? `${origin}/v1/files/1?x=2` : '/v1/files/1?x=2');
    expect(serviceUrl('//cdn.example.test/x')).toBe('//cdn.example.test/x');
    expect(connectorCallbackUrl()).toBe(`${origin}/integrations/mcp/callback`);
  });

  it('notices the desktop user agent marker', () => {
    removeShell();
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 OrnixChatDesktop/1.0');
    expect(webOrigin()).toBe('https://chat.ornix.app');
  });
});

describe('go to and open externally', () => {
  let assign: ReturnType<typeof vi.fn<(url: string | URL) => void>>;
  let replace: ReturnType<typeof vi.fn<(url: string | URL) => void>>;
  beforeEach(() => {
    assign = vi.fn<(url: string | URL) => void>();
    replace = vi.fn<(url: string | URL) => void>();
    vi.spyOn(window.location, 'assign').mockImplementation(assign);
    vi.spyOn(window.location, 'replace').mockImplementation(replace);
  });

  it('navigates in place to a relative path inside the shell', async () => {
    const shell = installShell();
    expect(await goTo('/chat/7', { replace: true })).toBe('navigating');
    expect(replace).toHaveBeenCalledWith(`${window.location.origin}/chat/7`);
    expect(shell.calls).toEqual([]);
  });

  it('brings the web origin connector callback onto the app origin', async () => {
    installShell();
    expect(await goTo('https://chat.example.test/integrations/mcp/callback?code=1#f')).toBe('navigating');
    expect(assign).toHaveBeenCalledWith(`${window.location.origin}/integrations/mcp/callback?code=1#f`);
  });

  it('opens other web origin addresses in the system browser', async () => {
    const shell = installShell();
    expect(await goTo('https://chat.example.test/v1/user/auth/google/start?flow=login')).toBe('opened-externally');
    expect(shell.calls).toEqual([
      { cmd: 'native_open_external', args: { url: 'https://chat.example.test/v1/user/auth/google/start?flow=login' } },
    ]);
    expect(assign).not.toHaveBeenCalled();
  });

  it('answers only once the shell took the address, and passes on its refusal', async () => {
    const shell = installShell();
    let accept: () => void = () => {};
    shell.handlers.native_open_external = () => new Promise<void>((resolve) => (accept = resolve));
    let settled = false;
    const going = goTo('https://elsewhere.example.test/x').then((r) => ((settled = true), r));
    await new Promise((r) => setTimeout(r, 10));
    expect(settled).toBe(false);
    accept();
    expect(await going).toBe('opened-externally');

    shell.handlers.native_open_external = () => Promise.reject('refusing to open ftp URLs');
    const refused = goTo('ftp://files.example.test/x');
    await expect(refused).rejects.toThrow('refusing to open ftp URLs');
    await expect(refused).rejects.toBeInstanceOf(OpenExternalError);
  });

  it('navigates to anything in a browser tab', async () => {
    removeShell();
    expect(await goTo('https://elsewhere.example.test/x')).toBe('navigating');
    expect(assign).toHaveBeenCalledWith('https://elsewhere.example.test/x');
  });

  it('uses the framework opener without the openExternal capability', async () => {
    const shell = installShell({ capabilities: ['deepLinks'] });
    await openExternal('https://x.example.test/');
    expect(shell.calls[0]).toEqual({ cmd: 'plugin:opener|open_url', args: { url: 'https://x.example.test/', with: null } });
  });

  it('opens a new browser tab outside the shell', async () => {
    removeShell();
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await openExternal('https://x.example.test/');
    expect(open).toHaveBeenCalledWith('https://x.example.test/', '_blank', 'noopener,noreferrer');
  });
});
