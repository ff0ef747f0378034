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

const formats = new Map<string, Intl.DateTimeFormat>();
function format(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${lang}:${JSON.stringify(options)}`;
  let f = formats.get(key);
  if (!f) {
    // The system's regional forms where it speaks the page's language.
    const system = typeof navigator !== 'undefined' ? navigator.language : '';
    const locale = system?.toLowerCase().startsWith(lang) ? system : lang === 'de' ? 'de-DE' : 'en-GB';
    f = new Intl.DateTimeFormat(locale, options);
    formats.set(key, f);
  }
  return f;
}

// A message's time as a chat shows it: the time of day today, the day and
// time this year, the full date before. Empty for a time that does not read.
export function formatWhen(iso: string | null, now: Date = new Date()): string {
  if (!iso) return '';
  const when = new Date(iso);
  if (Number.isNaN(when.getTime())) return '';
  const time: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit' };
  if (when.toDateString() === now.toDateString()) return format(time).format(when);
  if (when.getFullYear() === now.getFullYear()) return format({ day: 'numeric', month: 'short', ...time }).format(when);
  return format({ day: 'numeric', month: 'short', year: 'numeric', ...time }).format(when);
}

// The full date and time, for a tooltip.
export function formatFull(iso: string | null): string {
  if (!iso) return '';
  const when = new Date(iso);
  return Number.isNaN(when.getTime()) ? '' : format({ dateStyle: 'full', timeStyle: 'short' }).format(when);
}
