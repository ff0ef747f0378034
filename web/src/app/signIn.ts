// Starting sign-ins and completing the ones that come back into the app.
import { apiJson, isObject } from './api';
import { storeTokens } from './session';
import { startAppSignIn, takeVerifier, type AppSignInParams, type SignInProvider } from '../native/appSignIn';
import type { GoToOptions, GoToResult, SignInRouteState } from '../native/links';
import { linkCommands } from './lazyNative';
import { apiBase } from '../native/shell';

export const PENDING_SIGNUP_KEY = 'ornix.pending_signup';
export const POST_LOGIN_REDIRECT_KEY = 'post_login_redirect';
const PENDING_SIGNUP_TTL_MS = 60 * 60 * 1000;
export const ACCOUNT_TYPES = ['personal', 'business'] as const;
export type AccountType = (typeof ACCOUNT_TYPES)[number];

// Where a sign-in that leaves the window is told its address (to offer it).
type OnExternal = GoToOptions['onExternal'];

async function goTo(url: string, onExternal?: OnExternal): Promise<GoToResult> {
  return (await linkCommands()).goTo(url, { onExternal });
}

function withParams(url: string, params: AppSignInParams | null): string {
  if (!params) return url;
  const query = new URLSearchParams({ ...params }).toString();
  return url + (url.includes('?') ? '&' : '?') + query;
}

export async function startGoogleSignIn(flow: string, onExternal?: OnExternal): Promise<GoToResult> {
  const params = await startAppSignIn('google');
  const url = `${apiBase()}/user/auth/google/start?flow=${encodeURIComponent(flow)}`;
  return goTo(withParams(url, params), onExternal);
}

export async function startEntraSignIn(orgId: string, onExternal?: OnExternal): Promise<GoToResult> {
  const params = await startAppSignIn('entra');
  const url = `${apiBase()}/auth/entra/start/${encodeURIComponent(orgId)}`;
  return goTo(withParams(url, params), onExternal);
}

// Only web addresses may come back from the backend as a place to go; anything
// else (javascript:, data:, a custom scheme) would run or open in our window.
export function isWebAddress(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  try {
    const u = new URL(value);
    return u.protocol === 'https:' || u.protocol === 'http:';
  } catch {
    return false;
  }
}

export async function discoverEntraSignIn(email: string, onExternal?: OnExternal): Promise<GoToResult> {
  const params = await startAppSignIn('entra');
  const answer = await apiJson('/auth/entra/discover', { method: 'POST', json: { email, ...params } });
  const target = isObject(answer) ? answer.authorize_url : undefined;
  if (!isWebAddress(target)) throw new Error('The sign-in service sent no usable address');
  return goTo(target, onExternal);
}

export function beginSignup(type: AccountType): void {
  localStorage.setItem(PENDING_SIGNUP_KEY, JSON.stringify({ type, createdAt: Date.now() }));
}

export function pendingSignup(now = Date.now()): AccountType | null {
  try {
    const v: unknown = JSON.parse(localStorage.getItem(PENDING_SIGNUP_KEY) ?? 'null');
    if (!isObject(v) || typeof v.createdAt !== 'number' || now - v.createdAt > PENDING_SIGNUP_TTL_MS) return null;
    return ACCOUNT_TYPES.find((t) => t === v.type) ?? null;
  } catch {
    return null;
  }
}

export function clearPendingSignup(): void {
  localStorage.removeItem(PENDING_SIGNUP_KEY);
}

// A path inside this page, never another site: "//host" and "/\host" are
// read by browsers as addresses of other sites.
export function isLocalPath(value: unknown): value is string {
  return typeof value === 'string' && value.startsWith('/') && !value.startsWith('//') && !value.includes('\\');
}

export function takePostLoginTarget(): string | null {
  try {
    const target = sessionStorage.getItem(POST_LOGIN_REDIRECT_KEY);
    if (target === null) return null;
    sessionStorage.removeItem(POST_LOGIN_REDIRECT_KEY);
    return isLocalPath(target) ? target : null;
  } catch {
    return null;
  }
}

export function afterSignInTarget(email: string | null): string {
  const signup = pendingSignup();
  if (signup) {
    const q = new URLSearchParams({ type: signup });
    if (email) q.set('email', email);
    return `/register/name?${q.toString()}`;
  }
  return takePostLoginTarget() ?? '/chat';
}

export function readSignInRouteState(value: unknown): SignInRouteState | null {
  if (!isObject(value)) return null;
  const { provider, state, code, error } = value;
  if ((provider !== 'google' && provider !== 'entra') || typeof state !== 'string') return null;
  const out: SignInRouteState = { provider, state };
  if (typeof code === 'string' && code) out.code = code;
  if (typeof error === 'string' && error) out.error = error;
  return out;
}

export type ReturnOutcome =
  | { kind: 'navigate'; to: string }
  | { kind: 'message'; key: string; fallback?: string; loginLink?: boolean };

const EXCHANGE_PATH: Record<SignInProvider, string> = {
  google: '/user/auth/google/exchange',
  entra: '/auth/entra/exchange',
};

// Every outcome of "/login/app-return"; navigations always replace the entry.
export async function completeAppSignIn(navState: unknown, isSignedIn: boolean): Promise<ReturnOutcome> {
  const route = readSignInRouteState(navState);
  const verifier = route ? takeVerifier(route.provider, route.state) : null;
  if (!route || !verifier) {
    if (isSignedIn) return { kind: 'navigate', to: '/chat' };
    return { kind: 'message', key: 'auth.appSignIn.sessionExpired', loginLink: true };
  }
  if (route.error === 'google_account_exists') {
    return { kind: 'navigate', to: '/login?oauth_error=google_account_exists' };
  }
  if (route.error || !route.code) {
    return {
      kind: 'message',
      key: `auth.entraErrors.${route.error ?? 'missing_code'}`,
      fallback: 'auth.entraErrors.login_failed',
      loginLink: true,
    };
  }
  const failed: ReturnOutcome = { kind: 'message', key: 'auth.entraErrors.login_failed', loginLink: true };
  let answer: unknown;
  try {
    answer = await apiJson(EXCHANGE_PATH[route.provider], {
      method: 'POST',
      json: { code: route.code, code_verifier: verifier },
    });
  } catch {
    return failed;
  }
  if (!isObject(answer) || typeof answer.access_token !== 'string' || !answer.access_token) return failed;
  storeTokens(answer.access_token, answer.refresh_token);
  const userRec = isObject(answer.user) ? answer.user : answer;
  const email = typeof userRec.email === 'string' ? userRec.email : null;
  return { kind: 'navigate', to: afterSignInTarget(email) };
}
