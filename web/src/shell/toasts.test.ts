import { describe, expect, it } from 'vitest';
import { MAX_TOASTS, ToastStore, type ToastTimers } from './toasts';

/** Timers that fire only when the test says so. */
function manualTimers() {
  let now = 0;
  const pending = new Map<number, { at: number; callback: () => void }>();
  let next = 1;
  const timers: ToastTimers = {
    setTimeout: (callback, ms) => {
      const id = next++;
      pending.set(id, { at: now + ms, callback });
      return id;
    },
    clearTimeout: (handle) => void pending.delete(handle as number),
  };
  const advance = (ms: number) => {
    now += ms;
    for (const [id, entry] of [...pending]) {
      if (entry.at <= now) {
        pending.delete(id);
        entry.callback();
      }
    }
  };
  return { timers, advance, pending };
}

describe('ToastStore', () => {
  it('shows a repeated message once and keeps it up from its latest repeat', () => {
    const { timers, advance } = manualTimers();
    const store = new ToastStore(timers);
    for (let i = 0; i < 10; i += 1) {
      store.show('error', 'controller is gone');
      advance(5_000);
    }
    expect(store.getSnapshot()).toHaveLength(1);
    // 5 s after the last repeat: still there; 10 s after it: gone.
    advance(4_000);
    expect(store.getSnapshot()).toHaveLength(1);
    advance(1_000);
    expect(store.getSnapshot()).toHaveLength(0);
  });

  it('keeps messages of another kind or text apart, and at most a few, the newest', () => {
    const { timers, pending } = manualTimers();
    const store = new ToastStore(timers);
    store.show('error', 'a');
    store.show('warning', 'a');
    for (const text of ['b', 'c', 'd']) store.show('error', text);
    expect(store.getSnapshot().map((toast) => toast.text)).toEqual(['b', 'c', 'd']);
    expect(store.getSnapshot()).toHaveLength(MAX_TOASTS);
    // The ones that made room leave no timer behind.
    expect(pending.size).toBe(MAX_TOASTS);
  });

  it('withdraws the messages picked at once, leaves the others and their timers alone', () => {
    const { timers, advance, pending } = manualTimers();
    const store = new ToastStore(timers);
    store.show('error', 'gone: a');
    store.show('warning', 'gone: b');
    store.show('error', 'other');
    store.withdraw((toast) => toast.kind === 'error' && toast.text.startsWith('gone:'));
    expect(store.getSnapshot().map((toast) => toast.text)).toEqual(['gone: b', 'other']);
    expect(pending.size).toBe(2);
    advance(10_000);
    expect(store.getSnapshot()).toHaveLength(0);
  });
});
