export interface Timers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

export const browserTimers: Timers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

/**
 * Coalesces frequent writes (a running job updates its progress every second) into one write after a quiet
 * period, but never later than `maxDelayMs` after the first deferred change, so a job that never goes quiet is
 * still saved. `write` always writes the latest state, so coalescing loses nothing.
 */
export class DeferredWriter {
  private handle: unknown = null;
  private firstDeferredAt: number | null = null;

  constructor(
    private readonly write: () => void,
    private readonly quietMs = 2000,
    private readonly maxDelayMs = 15000,
    private readonly timers: Timers = browserTimers,
  ) {}

  get pending(): boolean {
    return this.handle !== null;
  }

  writeNow(): void {
    this.cancel();
    this.write();
  }

  writeLater(): void {
    const now = this.timers.now();
    if (this.firstDeferredAt === null) this.firstDeferredAt = now;
    const due = Math.min(now + this.quietMs, this.firstDeferredAt + this.maxDelayMs);
    if (this.handle !== null) this.timers.clearTimeout(this.handle);
    this.handle = this.timers.setTimeout(() => this.writeNow(), Math.max(0, due - now));
  }

  /** Writes a pending change at once (the page is being hidden or left). */
  flush(): void {
    if (this.pending) this.writeNow();
  }

  cancel(): void {
    if (this.handle !== null) this.timers.clearTimeout(this.handle);
    this.handle = null;
    this.firstDeferredAt = null;
  }
}
