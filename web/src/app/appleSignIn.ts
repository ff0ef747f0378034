// Sign in with Apple, page side. Offered only where the shell lists it.
import { apiJson, isObject } from './api';
import { storeTokens } from './session';
import { invoke } from '../native/bridge';
import { hasCapability, nativeInfo } from '../native/shell';
import { hex, randomBytes, sha256 } from '../native/encoding';

export function appleSignInAvailable(): boolean {
  return hasCapability('appleSignIn');
}

const optionalText = (v: unknown): string | undefined => (typeof v === 'string' && v ? v : undefined);

// Resolves true when the user is signed in, false when the attempt ended
// without a result (the sheet was closed).
export async function signInWithApple(): Promise<boolean> {
  if (!appleSignInAvailable()) throw new Error('Sign in with Apple is not available on this platform');
  const nonce = hex(randomBytes(32));
  const nonceSha256 = hex(await sha256(nonce));
  const result: unknown = await invoke('native_apple_sign_in', { nonceSha256 });
  if (!isObject(result) || result.cancelled === true) return false;
  const identityToken = optionalText(result.identityToken);
  if (!identityToken) return false;
  const body: Record<string, string> = {
    identity_token: identityToken,
    nonce,
    signup_channel: nativeInfo()?.platform === 'ios' ? 'ios' : 'macos',
  };
  const extra = {
    authorization_code: optionalText(result.authorizationCode),
    first_name: optionalText(result.firstName),
    last_name: optionalText(result.lastName),
  };
  for (const [k, v] of Object.entries(extra)) if (v) body[k] = v;
  const answer = await apiJson('/user/auth/apple/native', { method: 'POST', json: body }, 'Sign in with Apple failed');
  if (!isObject(answer) || typeof answer.access_token !== 'string' || !answer.access_token) {
    throw new Error('Sign in with Apple returned no access token');
  }
  storeTokens(answer.access_token, answer.refresh_token);
  return true;
}
