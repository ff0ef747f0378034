// Connector authorisations this page sent to the browser and still waits for.
import { base64Url, randomBytes } from './encoding';

export const CONNECTOR_STATES_KEY = 'ornix.connector_auth';
const CONNECTOR_TTL_MS = 30 * 60 * 1000;

interface PendingConnector {
  state: string;
  createdAt: number;
}

function read(now: number): PendingConnector[] {
  let list: unknown;
  try {
    list = JSON.parse(localStorage.getItem(CONNECTOR_STATES_KEY) ?? '[]');
  } catch {
    list = [];
  }
  if (!Array.isArray(list)) return [];
  return list.filter(
    (e): e is PendingConnector =>
      !!e && typeof e.state === 'string' && typeof e.createdAt === 'number' && now - e.createdAt <= CONNECTOR_TTL_MS,
  );
}

const CONNECTOR_KEYS = ['code', 'state', 'error', 'error_description'] as const;

// The query a connector callback is handed on with: only the parameters of
// the authorisation's answer.
export function connectorQuery(params: URLSearchParams): string {
  const out = new URLSearchParams();
  for (const key of CONNECTOR_KEYS) {
    const value = params.get(key);
    if (value) out.set(key, value);
  }
  return out.toString();
}

export function isPendingConnectorState(state: string, now = Date.now()): boolean {
  return read(now).some((e) => e.state === state);
}

// In the app the state names the app, so that a callback that lands in a
// browser tab can find its way back (see the connector callback page).
export function newConnectorState(appId: string | null, now = Date.now()): string {
  const token = base64Url(randomBytes(24));
  const state = appId ? `${appId}~${token}` : token;
  const list = read(now).slice(-9);
  list.push({ state, createdAt: now });
  localStorage.setItem(CONNECTOR_STATES_KEY, JSON.stringify(list));
  return state;
}

export function consumeConnectorState(state: string, now = Date.now()): boolean {
  const list = read(now);
  const rest = list.filter((e) => e.state !== state);
  localStorage.setItem(CONNECTOR_STATES_KEY, JSON.stringify(rest));
  return rest.length !== list.length;
}
