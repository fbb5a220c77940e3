// Every preference lives in the browser's local storage. The browser may refuse access (privacy modes, quota,
// sandboxed frames), and a refusal must never break the page: reads fall back to defaults and writes are skipped.

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function browserLocalStorage(): KeyValueStorage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

export function browserSessionStorage(): KeyValueStorage | null {
  try {
    return typeof window === 'undefined' ? null : window.sessionStorage;
  } catch {
    return null;
  }
}

/**
 * Remembers the text last read or written under each key, so that a value is written only when its JSON text
 * actually changed. This keeps the page from rewriting storage on every render and from clobbering a value that
 * another tab wrote with an identical one.
 */
export class StoredValues {
  private readonly baselines = new Map<string, string | null>();

  constructor(private readonly storage: KeyValueStorage | null) {}

  readText(key: string): string | null {
    let text: string | null = null;
    try {
      text = this.storage ? this.storage.getItem(key) : null;
    } catch {
      text = null;
    }
    this.baselines.set(key, text);
    return text;
  }

  /** The parsed JSON under `key`, or undefined when it is missing, unreadable or not JSON. */
  readJson(key: string): unknown {
    const text = this.readText(key);
    if (text === null) return undefined;
    try {
      return JSON.parse(text) as unknown;
    } catch {
      return undefined;
    }
  }

  /** Writes `text` unless it equals the remembered text; returns whether a write happened. */
  writeText(key: string, text: string): boolean {
    if (this.baselines.get(key) === text) return false;
    try {
      this.storage?.setItem(key, text);
    } catch {
      return false;
    }
    this.baselines.set(key, text);
    return true;
  }

  writeJson(key: string, value: unknown): boolean {
    return this.writeText(key, JSON.stringify(value));
  }

  remove(key: string): void {
    try {
      this.storage?.removeItem(key);
    } catch {
      return;
    }
    this.baselines.set(key, null);
  }
}

/** A storage kept in memory; used where the browser offers none, and by tests. */
export class MemoryStorage implements KeyValueStorage {
  readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.has(key) ? (this.items.get(key) as string) : null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}
