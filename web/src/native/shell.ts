// What the page knows about the desktop shell that hosts it (if any): the
// desktop flag, the native info record and the origins derived from them.

import type { Capability } from './bridge';

export interface NativeInfo {
  platform: string;
  shellVersion: string | null;
  bridgeVersion: number | null;
  flavor: string | null;
  webOrigin: string | null;
  appId: string | null;
  capabilities: readonly string[];
  webBuild: string | null;
}

const DESKTOP_UA_MARKER = 'OrnixChatDesktop';

function trimTrailingSlashes(text: string): string {
  return text.replace(/\/+$/, '');
}

// The deployment the desktop build belongs to, used when a shell hosts the
// page without telling us where the web deployment lives.
export const BUILT_IN_WEB_ORIGIN = trimTrailingSlashes(
  (import.meta.env.VITE_ORNIX_WEB_ORIGIN as string | undefined) || 'https://chat.ornix.app',
);

const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);

// The record comes from the shell, but a page script could have defined a
// look-alike before us; read it field by field and never trust its shape.
export function readNativeInfo(value: unknown): NativeInfo | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  const caps = Array.isArray(v.capabilities)
    ? v.capabilities.filter((c): c is string => typeof c === 'string')
    : [];
  return {
    platform: str(v.platform) ?? '',
    shellVersion: str(v.shellVersion),
    bridgeVersion: typeof v.bridgeVersion === 'number' ? v.bridgeVersion : null,
    flavor: str(v.flavor),
    webOrigin: str(v.webOrigin),
    appId: str(v.appId) || null,
    capabilities: Object.freeze(caps),
    webBuild: str(v.webBuild),
  };
}

export interface ShellEnv {
  desktop: boolean;
  info: NativeInfo | null;
  inShell: boolean;
  webOrigin: string;
}

export function detectShell(win: Window = window): ShellEnv {
  const ua = typeof win.navigator?.userAgent === 'string' ? win.navigator.userAgent : '';
  const desktop = '__ORNIX_IPC__' in win || ua.includes(DESKTOP_UA_MARKER);
  const info = readNativeInfo(win.__ORNIX_NATIVE__);
  let webOrigin: string;
  if (info) webOrigin = trimTrailingSlashes(info.webOrigin ?? BUILT_IN_WEB_ORIGIN);
  else if (desktop) webOrigin = BUILT_IN_WEB_ORIGIN;
  else webOrigin = win.location.origin;
  return { desktop, info, inShell: desktop || info !== null, webOrigin };
}

let current: ShellEnv | null = null;
const capabilityListeners = new Set<() => void>();

// The event's capabilities, read as carefully as the record itself.
export function capabilitiesFromEvent(event: Event): readonly string[] | null {
  const detail = (event as CustomEvent<unknown>).detail;
  if (!detail || typeof detail !== 'object') return null;
  const list = (detail as Record<string, unknown>).capabilities;
  if (!Array.isArray(list)) return null;
  return Object.freeze(list.filter((c): c is string => typeof c === 'string'));
}

// A service that comes or goes while the page is open (a notification server
// that starts late): the shell sends the capabilities it has now.
function onCapabilitiesChanged(event: Event): void {
  const capabilities = capabilitiesFromEvent(event);
  const env = shell();
  if (!capabilities || !env.info) return;
  current = { ...env, info: { ...env.info, capabilities } };
  capabilityListeners.forEach((listener) => listener());
}

// Computed once: the shell publishes its record before any page script runs,
// and later changes of its capabilities as events.
export function shell(): ShellEnv {
  if (!current) {
    current = detectShell();
    if (current.info && typeof window !== 'undefined') {
      window.removeEventListener('ornix:capabilities-changed', onCapabilitiesChanged);
      window.addEventListener('ornix:capabilities-changed', onCapabilitiesChanged);
    }
  }
  return current;
}

// Calls `listener` after each change of the capabilities; returns the unsubscribe.
export function watchCapabilities(listener: () => void): () => void {
  shell();
  capabilityListeners.add(listener);
  return () => capabilityListeners.delete(listener);
}

// Tests switch between shells and browsers within one page.
export function resetShell(): void {
  current = null;
}

export function nativeInfo(): NativeInfo | null {
  return shell().info;
}

export function hasCapability(name: Capability): boolean {
  const info = shell().info;
  return info !== null && info.capabilities.includes(name);
}

export function inShell(): boolean {
  return shell().inShell;
}

export function webOrigin(): string {
  return shell().webOrigin;
}

// Root-relative backend paths belong to the web deployment, not to the app
// origin the shell serves us from.
export function serviceUrl(text: string): string {
  if (inShell() && text.startsWith('/') && !text.startsWith('//')) return webOrigin() + text;
  return text;
}

export function apiBase(): string {
  return serviceUrl('/v1');
}

export const CONNECTOR_CALLBACK_PATH = '/integrations/mcp/callback';

export function connectorCallbackUrl(): string {
  return webOrigin() + CONNECTOR_CALLBACK_PATH;
}

// Custom schemes have an opaque URL origin in some engines, so origins are
// compared by protocol and host rather than by URL.origin.
export function sameOrigin(a: URL, b: { protocol: string; host: string }): boolean {
  return a.protocol === b.protocol && a.host === b.host;
}

export function parseOrigin(origin: string): URL | null {
  try {
    return new URL(origin);
  } catch {
    return null;
  }
}
