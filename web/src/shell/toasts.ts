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

export class ToastStore {
  private toasts: Toast[] = [];
  private nextId = 1;
  private readonly listeners = new Set<() => void>();

  show(kind: ToastKind, text: string, durationMs = DEFAULT_TOAST_MS[kind]): number {
    const id = this.nextId++;
    this.toasts = [...this.toasts, { id, kind, text }];
    this.emit();
    globalThis.setTimeout(() => this.dismiss(id), durationMs);
    return id;
  }

  dismiss(id: number): void {
    const next = this.toasts.filter((toast) => toast.id !== id);
    if (next.length === this.toasts.length) return;
    this.toasts = next;
    this.emit();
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
