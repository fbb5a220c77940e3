// One poller for every periodic request. A run starts only after the previous one finished (a slow server never
// sees overlapping requests), and nothing runs while the page is hidden: a background tab costs the server
// nothing, and a tab brought back shows fresh values at once.

export interface Visibility {
  isVisible(): boolean;
  /** Calls `listener` whenever visibility changes; returns the unsubscribe function. */
  subscribe(listener: () => void): () => void;
}

export interface PollerTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface PollerOptions {
  onError?: (error: unknown) => void;
  visibility?: Visibility;
  timers?: PollerTimers;
}

/** A task answers false to stop polling; anything else (or nothing) keeps it going. */
export type PollTask = () => Promise<boolean | void> | boolean | void;

export const INTERVAL_ERROR = 'Polling interval must be a positive finite number.';

export function documentVisibility(doc: Document = document): Visibility {
  return {
    isVisible: () => doc.visibilityState !== 'hidden',
    subscribe: (listener) => {
      doc.addEventListener('visibilitychange', listener);
      return () => doc.removeEventListener('visibilitychange', listener);
    },
  };
}

const defaultTimers: PollerTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class Poller {
  private timer: unknown = null;
  private inFlight = false;
  private runAgain = false;
  private active = false;
  private unsubscribe: (() => void) | null = null;
  private readonly visibility: Visibility;
  private readonly timers: PollerTimers;

  constructor(
    private readonly task: PollTask,
    private readonly intervalMs: number,
    private readonly options: PollerOptions = {},
  ) {
    if (typeof intervalMs !== 'number' || !Number.isFinite(intervalMs) || intervalMs <= 0) {
      throw new Error(INTERVAL_ERROR);
    }
    this.visibility = options.visibility ?? documentVisibility();
    this.timers = options.timers ?? defaultTimers;
  }

  get running(): boolean {
    return this.active;
  }

  /**
   * Starts polling: the first run at once, or with `wait` one interval from now, for a value that was just asked
   * some other way. A page shown again runs at once either way.
   */
  start({ wait = false }: { wait?: boolean } = {}): void {
    if (this.active) return;
    this.active = true;
    this.unsubscribe = this.visibility.subscribe(() => this.onVisibilityChange());
    if (!this.visibility.isVisible()) return;
    // A run left over from before a stop is still going: follow it rather than overlap it (its end sets the timer
    // when the first run is to wait).
    if (this.inFlight) this.runAgain = !wait;
    else if (wait) this.timer = this.timers.setTimeout(() => void this.run(), this.intervalMs);
    else void this.run();
  }

  stop(): void {
    this.active = false;
    this.runAgain = false;
    this.clearTimer();
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  private onVisibilityChange(): void {
    if (!this.active) return;
    if (!this.visibility.isVisible()) {
      this.clearTimer();
      return;
    }
    if (this.inFlight) {
      this.runAgain = true;
    } else {
      this.clearTimer();
      void this.run();
    }
  }

  private async run(): Promise<void> {
    this.timer = null;
    this.inFlight = true;
    let result: boolean | void = undefined;
    try {
      result = await this.task();
    } catch (error) {
      this.options.onError?.(error);
    } finally {
      this.inFlight = false;
    }
    if (result === false) {
      this.stop();
      return;
    }
    if (!this.active || !this.visibility.isVisible()) return;
    if (this.runAgain) {
      this.runAgain = false;
      void this.run();
      return;
    }
    this.timer = this.timers.setTimeout(() => void this.run(), this.intervalMs);
  }

  private clearTimer(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
