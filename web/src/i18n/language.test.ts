import { describe, expect, it } from 'vitest';
import { KEYS } from '../storage/keys';
import { MemoryStorage, StoredValues } from '../storage/kv';
import en from './en';
import es from './es';
import ja from './ja';
import { format, loadMessages, pick, readLanguage } from './language';
import zh from './zh';

function stored(text: string | null) {
  const storage = new MemoryStorage();
  if (text !== null) storage.setItem(KEYS.language, text);
  return new StoredValues(storage);
}

describe('language', () => {
  it.each([
    ['"ja"', 'ja'],
    ['"zh"', 'zh'],
    ['"xx"', 'en'],
    ['ja', 'en'],
    ['{"code":"ja"}', 'en'],
    [null, 'en'],
  ])('stored %s reads as %s', (text, language) => {
    expect(readLanguage(stored(text))).toBe(language);
  });

  it('falls back to English when a catalogue cannot be loaded', async () => {
    const failing = { ja: () => Promise.reject(new Error('chunk missing')) };
    await expect(loadMessages('ja', failing)).resolves.toEqual({ language: 'en', messages: en });
    await expect(loadMessages('ja')).resolves.toEqual({ language: 'ja', messages: ja });
  });

  it('every catalogue has the keys of the English one, and every details message keeps its placeholder', () => {
    const shape = (value: object): unknown =>
      Object.fromEntries(Object.entries(value).map(([k, v]) => [k, typeof v === 'object' ? shape(v) : typeof v]));
    for (const catalogue of [zh, ja, es]) {
      expect(shape(catalogue)).toEqual(shape(en));
      for (const [key, message] of Object.entries(en.errors)) {
        expect(catalogue.errors[key as keyof typeof en.errors].includes('{details}')).toBe(message.includes('{details}'));
      }
    }
  });

  it('picks inline texts in the order zh, en, es, ja with English as the fallback', () => {
    expect(pick('zh', '中', 'en', 'es', 'ja')).toBe('中');
    expect(pick('es', '中', 'en', 'es', 'ja')).toBe('es');
    expect(pick('ja', '中', 'en')).toBe('en');
    expect(pick('es', '中', 'en')).toBe('en');
  });

  it('formats named placeholders and leaves unknown ones', () => {
    expect(format('{count} of {total} {x}', { count: 1, total: 2 })).toBe('1 of 2 {x}');
  });
});
