// Sign-ins that start in the app, finish in the system browser and come back
// as a deep link: the PKCE verifier and state wait here in between.
import { base64Url, hasWebCrypto, randomBytes, sha256 } from './encoding';
import { hasCapability, inShell, nativeInfo } from './shell';

export type SignInProvider = 'google' | 'entra';

export const APP_SIGN_IN_KEY = 'ornix.app_sign_in';
export const APP_SIGN_IN_TTL_MS = 15 * 60 * 1000;

export interface AppSignInRecord {
  provider: SignInProvider;
  verifier: string;
  state: string;
  createdAt: number;
}

export interface AppSignInParams {
  app: string;
  code_challenge: string;
  app_state: string;
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// Reads the record for one provider. Expired and unreadable records are
// removed; a record of another provider is left for its own sign-in.
export function peekAppSignIn(provider: SignInProvider, now = Date.now()): AppSignInRecord | null {
  const store = storage();
  const raw = store?.getItem(APP_SIGN_IN_KEY);
  if (!store || raw == null) return null;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    value = null;
  }
  const rec = value as Partial<AppSignInRecord> | null;
  if (!rec || typeof rec !== 'object' || typeof rec.createdAt !== 'number' || !Number.isFinite(rec.createdAt)) {
    store.removeItem(APP_SIGN_IN_KEY);
    return null;
  }
  if (now - rec.createdAt > APP_SIGN_IN_TTL_MS) {
    store.removeItem(APP_SIGN_IN_KEY);
    return null;
  }
  if (rec.provider !== provider || typeof rec.state !== 'string' || typeof rec.verifier !== 'string') return null;
  return { provider, state: rec.state, verifier: rec.verifier, createdAt: rec.createdAt };
}

export async function startAppSignIn(provider: SignInProvider): Promise<AppSignInParams | null> {
  const app = nativeInfo()?.appId;
  if (!inShell() || !hasCapability('deepLinks') || !app || !hasWebCrypto()) return null;
  const verifier = base64Url(randomBytes(32));
  const state = base64Url(randomBytes(24));
  const challenge = base64Url(await sha256(verifier));
  const record: AppSignInRecord = { provider, verifier, state, createdAt: Date.now() };
  storage()?.setItem(APP_SIGN_IN_KEY, JSON.stringify(record));
  return { app, code_challenge: challenge, app_state: state };
}

export function takeVerifier(provider: SignInProvider, state: string): string | null {
  const rec = peekAppSignIn(provider);
  if (!rec || rec.state !== state) return null;
  storage()?.removeItem(APP_SIGN_IN_KEY);
  return rec.verifier;
}
