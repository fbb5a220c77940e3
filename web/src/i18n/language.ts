import en, { type Messages } from './en';
import { KEYS } from '../storage/keys';
import type { StoredValues } from '../storage/kv';

export type Language = 'en' | 'zh' | 'ja' | 'es';

export const LANGUAGES: readonly { code: Language; label: string }[] = [
  { code: 'en', label: 'English' },
  { code: 'zh', label: '简体中文' },
  { code: 'ja', label: '日本語' },
  { code: 'es', label: 'Español' },
];

export function isLanguage(value: unknown): value is Language {
  return LANGUAGES.some((language) => language.code === value);
}

/** The stored language code (kept as JSON text); anything missing, unreadable or unknown is English. */
export function readLanguage(values: StoredValues): Language {
  const stored = values.readJson(KEYS.language);
  return isLanguage(stored) ? stored : 'en';
}

export function storeLanguage(values: StoredValues, language: Language): void {
  values.writeJson(KEYS.language, language);
}

type Loader = () => Promise<{ default: Messages }>;

// Each catalogue is its own chunk, fetched only when that language is chosen.
const LOADERS: Record<Exclude<Language, 'en'>, Loader> = {
  zh: () => import('./zh'),
  ja: () => import('./ja'),
  es: () => import('./es'),
};

/** The catalogue of `language`, or English when it cannot be loaded (the page must render either way). */
export async function loadMessages(
  language: Language,
  loaders: Partial<Record<Language, Loader>> = LOADERS,
): Promise<{ language: Language; messages: Messages }> {
  const loader = language === 'en' ? undefined : loaders[language];
  if (!loader) return { language: 'en', messages: en };
  try {
    return { language, messages: (await loader()).default };
  } catch {
    return { language: 'en', messages: en };
  }
}

/** Replaces each "{name}" with its value; unknown names are left as they are. */
export function format(template: string, values: Record<string, string | number>): string {
  return template.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole));
}

/**
 * Picks a text written inline in a view, given in the order zh, en, es, ja; a missing Spanish or Japanese text
 * falls back to the English one.
 */
export function pick(language: Language, zh: string, enText: string, es?: string, ja?: string): string {
  switch (language) {
    case 'zh':
      return zh;
    case 'es':
      return es ?? enText;
    case 'ja':
      return ja ?? enText;
    default:
      return enText;
  }
}

export { en };
export type { Messages };

/** A count with its noun: `forms.one` for exactly one, else `forms.other`; "{count}" is the number. */
export function plural(count: number, forms: { one: string; other: string }): string {
  return format(count === 1 ? forms.one : forms.other, { count });
}
