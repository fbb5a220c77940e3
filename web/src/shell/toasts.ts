import { errorText } from './errors';

// Messages that float over the page for a while. Errors keep their raw text and are worded at render time, so a
// language switch also rewords the errors already on screen.

export type ToastKind = 'error' | 'warning' | 'success' | 'info';

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export const ERROR_TOAST_MS = 10_000;
const DEFAULT_TOAST_MS: Record<ToastKind, number> = {
  error: ERROR_TOAST_MS,
  warning: 8_000,
  success: 5_000,
  info: 5_000,
};

/** At most this many messages are on screen; an older one makes room for a newer. */
export const MAX_TOASTS = 3;

export interface ToastTimers {
  setTimeout: (callback: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

const GLOBAL_TIMERS: ToastTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class ToastStore {
  private toasts: Toast[] = [];
  private readonly timers = new Map<number, unknown>();
  private nextId = 1;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly clock: ToastTimers = GLOBAL_TIMERS) {}

  /**
   * Shows a message, or, when the same message is already on screen, keeps that one there for longer: a failure
   * that repeats with every poll is one message, not a pile of them.
   */
  show(kind: ToastKind, text: string, durationMs = DEFAULT_TOAST_MS[kind]): number {
    const same = this.toasts.find((toast) => toast.kind === kind && toast.text === text);
    const id = same?.id ?? this.nextId++;
    if (!same) {
      const kept = this.toasts.slice(Math.max(0, this.toasts.length - (MAX_TOASTS - 1)));
      for (const dropped of this.toasts.slice(0, this.toasts.length - kept.length)) this.forget(dropped.id);
      this.toasts = [...kept, { id, kind, text }];
      this.emit();
    }
    this.forget(id);
    this.timers.set(
      id,
      this.clock.setTimeout(() => this.dismiss(id), durationMs),
    );
    return id;
  }

  dismiss(id: number): void {
    this.forget(id);
    const next = this.toasts.filter((toast) => toast.id !== id);
    if (next.length === this.toasts.length) return;
    this.toasts = next;
    this.emit();
  }

  /** Takes down at once every message `test` picks (what they said is no longer true). */
  withdraw(test: (toast: Toast) => boolean): void {
    const gone = this.toasts.filter(test);
    if (gone.length === 0) return;
    for (const toast of gone) this.forget(toast.id);
    this.toasts = this.toasts.filter((toast) => !gone.includes(toast));
    this.emit();
  }

  private forget(id: number): void {
    const timer = this.timers.get(id);
    if (timer === undefined) return;
    this.clock.clearTimeout(timer);
    this.timers.delete(id);
  }

  getSnapshot = (): readonly Toast[] => this.toasts;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private emit(): void {
    for (const listener of this.listeners) listener();
  }
}

export const toasts = new ToastStore();

/** Shows what a failed command or action threw; the toast host words it through the error catalogue. */
export function reportError(error: unknown): void {
  toasts.show('error', errorText(error));
}
