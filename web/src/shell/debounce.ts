import type { PollerTimers } from './poller';

const defaultTimers: PollerTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface Debounced<A extends unknown[]> {
  /** Schedules `fn` with these arguments `delayMs` from now, replacing a call still waiting. */
  call(...args: A): void;
  cancel(): void;
  /** Runs a waiting call at once. */
  flush(): void;
}

/**
 * Runs `fn` once input has been quiet for `delayMs`: a check of the job form waits for the user to stop typing
 * instead of asking the server on every keystroke.
 */
export function debounce<A extends unknown[]>(
  fn: (...args: A) => void,
  delayMs: number,
  timers: PollerTimers = defaultTimers,
): Debounced<A> {
  let handle: unknown = null;
  let pending: A | null = null;
  const run = () => {
    handle = null;
    const args = pending;
    pending = null;
    if (args) fn(...args);
  };
  return {
    call(...args: A) {
      pending = args;
      if (handle !== null) timers.clearTimeout(handle);
      handle = timers.setTimeout(run, delayMs);
    },
    cancel() {
      if (handle !== null) timers.clearTimeout(handle);
      handle = null;
      pending = null;
    },
    flush() {
      if (handle === null) return;
      timers.clearTimeout(handle);
      run();
    },
  };
}

/**
 * Hands out tickets so that only the answer to the newest request is used: an older answer that arrives late
 * (a slow preview, a slow folder listing) must not overwrite a newer one.
 */
export class LatestOnly {
  private newest = 0;

  next(): number {
    this.newest += 1;
    return this.newest;
  }

  isCurrent(ticket: number): boolean {
    return ticket === this.newest;
  }
}
