import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { debounce } from './debounce';

describe('debounce', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('runs once, with the last arguments, the delay after the last call', () => {
    const fn = vi.fn();
    const check = debounce(fn, 450);
    check.call('a');
    vi.advanceTimersByTime(300);
    check.call('ab');
    vi.advanceTimersByTime(300);
    check.call('abc');
    vi.advanceTimersByTime(449);
    expect(fn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenCalledExactlyOnceWith('abc');
  });

  it('cancel drops a waiting call and flush runs it at once', () => {
    const fn = vi.fn();
    const check = debounce(fn, 500);
    check.call(1);
    check.cancel();
    vi.advanceTimersByTime(1000);
    expect(fn).not.toHaveBeenCalled();
    check.call(2);
    check.flush();
    expect(fn).toHaveBeenCalledExactlyOnceWith(2);
    vi.advanceTimersByTime(1000);
    expect(fn).toHaveBeenCalledTimes(1);
  });
});
