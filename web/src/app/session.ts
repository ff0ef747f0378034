// The signed-in user: tokens in localStorage, the user record from the backend.
import { ACCESS_TOKEN_KEY, REFRESH_TOKEN_KEY, accessToken, apiJson, isObject, ApiError } from './api';

export interface User {
  id: string;
  email: string | null;
  name: string | null;
}

type Listener = () => void;
const listeners = new Set<Listener>();
let user: User | null = null;
let loading: Promise<User | null> | null = null;
let loadingFor: string | null = null;

export function currentUser(): User | null {
  return user;
}

export function currentUserId(): string | null {
  return user?.id ?? null;
}

export function signedIn(): boolean {
  return accessToken() !== null;
}

export function subscribeSession(fn: Listener): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function emit(): void {
  for (const fn of listeners) fn();
}

export function storeTokens(access: string, refresh: unknown): void {
  localStorage.setItem(ACCESS_TOKEN_KEY, access);
  window.dispatchEvent(new Event('auth:changed'));
  if (typeof refresh === 'string' && refresh) localStorage.setItem(REFRESH_TOKEN_KEY, refresh);
  else localStorage.removeItem(REFRESH_TOKEN_KEY);
}

export function signOut(): void {
  localStorage.removeItem(ACCESS_TOKEN_KEY);
  localStorage.removeItem(REFRESH_TOKEN_KEY);
  window.dispatchEvent(new Event('auth:changed'));
}

export function readUser(v: unknown): User | null {
  if (!isObject(v)) return null;
  const id = typeof v.id === 'string' || typeof v.id === 'number' ? String(v.id) : '';
  if (!id) return null;
  return {
    id,
    email: typeof v.email === 'string' ? v.email : null,
    name: typeof v.name === 'string' ? v.name : null,
  };
}

export function loadUser(): Promise<User | null> {
  if (!signedIn()) {
    user = null;
    emit();
    return Promise.resolve(null);
  }
  const token = accessToken();
  if (loading && loadingFor === token) return loading;
  loadingFor = token;
  const run: Promise<User | null> = apiJson('/user/me')
    .then((data) => {
      // An answer for a token that was replaced meanwhile is not our user.
      if (accessToken() !== token) return user;
      user = readUser(isObject(data) && 'user' in data ? data.user : data);
      return user;
    })
    .catch((err: unknown) => {
      if (accessToken() !== token) return user;
      // A rejected token is a signed-out user; anything else keeps the token.
      if (err instanceof ApiError && err.status === 401) signOut();
      user = null;
      return null;
    })
    .finally(() => {
      if (loading === run) loading = null;
      emit();
    });
  loading = run;
  return run;
}

window.addEventListener('auth:changed', () => {
  void loadUser();
});
