// A connector authorisation that the app started can end in a browser tab
// (the provider sends the browser to the web deployment). That tab hands the
// result to the app through a deep link.
import { connectorQuery } from '../native/connectors';
import { CONNECTOR_CALLBACK_PATH } from '../native/shell';

function configuredAppIds(): string[] {
  const raw = (import.meta.env.VITE_ORNIX_APP_IDS as string | undefined) || 'com.ornix.chat,com.ornix.chat.dev,com.ornix.chat.local';
  return raw
    .split(',')
    .map((s) => s.trim())
    .filter((s) => /^[A-Za-z][A-Za-z0-9+.-]*$/.test(s));
}

export const APP_IDS: readonly string[] = Object.freeze(configuredAppIds());

const TOKEN = /^[A-Za-z0-9_-]+$/;

// The deep link for a callback whose state names one of our apps, else null.
export function connectorHandoffLink(
  pathname: string,
  search: string,
  hasNativeInfo: boolean,
  appIds: readonly string[] = APP_IDS,
): string | null {
  if (hasNativeInfo || pathname !== CONNECTOR_CALLBACK_PATH) return null;
  const params = new URLSearchParams(search);
  const state = params.get('state') ?? '';
  const sep = state.indexOf('~');
  if (sep <= 0) return null;
  const appId = state.slice(0, sep);
  const token = state.slice(sep + 1);
  if (!appIds.includes(appId) || !TOKEN.test(token)) return null;
  return `${appId}://mcp/callback?${connectorQuery(params)}`;
}
