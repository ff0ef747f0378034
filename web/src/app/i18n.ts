// The page's texts in English and German. Keys may come from outside (error
// codes in links), so lookups only see the table's own entries.
import { en } from './locales/en';
import { de } from './locales/de';

export type Lang = 'en' | 'de';
type Table = Readonly<Record<string, string>>;

const TABLES: Record<Lang, Table> = { en, de };
export const LANG_KEY = 'ornix.lang';

function initialLang(): Lang {
  try {
    const saved = localStorage.getItem(LANG_KEY);
    if (saved === 'en' || saved === 'de') return saved;
  } catch {
    // storage blocked: fall through to the browser's language
  }
  return typeof navigator !== 'undefined' && navigator.language?.toLowerCase().startsWith('de') ? 'de' : 'en';
}

let lang: Lang = initialLang();
const listeners = new Set<() => void>();

export function language(): Lang {
  return lang;
}

export function setLanguage(next: Lang): void {
  lang = next;
  try {
    localStorage.setItem(LANG_KEY, next);
  } catch {
    // keep the choice for this page only
  }
  document.documentElement.lang = next;
  for (const fn of listeners) fn();
}

export function subscribeLanguage(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function lookup(key: string): string | undefined {
  for (const table of [TABLES[lang], TABLES.en]) {
    if (Object.prototype.hasOwnProperty.call(table, key)) return table[key];
  }
  return undefined;
}

export function hasText(key: string): boolean {
  return lookup(key) !== undefined;
}

export function t(key: string, params: Record<string, string> = {}): string {
  const text = lookup(key);
  if (text === undefined) return key;
  return text.replace(/\{\{(\w+)\}\}/g, (m, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? params[name] : m,
  );
}

// The text of `key`, or of `fallback` when the table has no such key.
export function tOr(key: string, fallback: string, params: Record<string, string> = {}): string {
  return hasText(key) ? t(key, params) : t(fallback, params);
}
