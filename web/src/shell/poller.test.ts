import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { INTERVAL_ERROR, Poller, type Visibility } from './poller';

class FakeVisibility implements Visibility {
  visible = true;
  private listeners = new Set<() => void>();
  isVisible = () => this.visible;
  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  set(visible: boolean) {
    this.visible = visible;
    for (const listener of this.listeners) listener();
  }
}

/** A task whose runs finish only when the test says so, to check that runs never overlap. */
function controlledTask() {
  const finishers: ((value?: boolean) => void)[] = [];
  let concurrent = 0;
  let maxConcurrent = 0;
  const task = vi.fn(
    () =>
      new Promise<boolean | void>((resolve) => {
        concurrent += 1;
        maxConcurrent = Math.max(maxConcurrent, concurrent);
        finishers.push((value) => {
          concurrent -= 1;
          resolve(value);
        });
      }),
  );
  return {
    task,
    finish: async (value?: boolean) => {
      finishers.shift()!(value);
      await vi.advanceTimersByTimeAsync(0);
    },
    maxConcurrent: () => maxConcurrent,
  };
}

describe('Poller', () => {
  let visibility: FakeVisibility;
  beforeEach(() => {
    vi.useFakeTimers();
    visibility = new FakeVisibility();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([0, -1, Number.NaN, Number.POSITIVE_INFINITY, '1000'])('refuses the interval %j', (interval) => {
    expect(() => new Poller(() => undefined, interval as number)).toThrow(INTERVAL_ERROR);
  });

  it('runs at once, then the interval after each run has finished, never two at a time', async () => {
    const { task, finish, maxConcurrent } = controlledTask();
    const poller = new Poller(task, 1000, { visibility });
    poller.start();
    expect(task).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000); // a slow run: nothing new starts meanwhile
    expect(task).toHaveBeenCalledTimes(1);
    await finish();
    await vi.advanceTimersByTimeAsync(999);
    expect(task).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(task).toHaveBeenCalledTimes(2);
    expect(maxConcurrent()).toBe(1);
    poller.stop();
  });

  it('with wait, runs first one interval from now, and one interval after a run still going from before a stop', async () => {
    const { task, finish, maxConcurrent } = controlledTask();
    const poller = new Poller(task, 1000, { visibility });
    poller.start({ wait: true });
    await vi.advanceTimersByTimeAsync(999);
    expect(task).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(task).toHaveBeenCalledTimes(1);

    poller.stop();
    poller.start({ wait: true });
    await finish();
    await vi.advanceTimersByTimeAsync(999);
    expect(task).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(task).toHaveBeenCalledTimes(2);
    expect(maxConcurrent()).toBe(1);
    poller.stop();
  });

  it('stops when the task answers false', async () => {
    const { task, finish } = controlledTask();
    const poller = new Poller(task, 1000, { visibility });
    poller.start();
    await finish(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(task).toHaveBeenCalledTimes(1);
    expect(poller.running).toBe(false);
  });

  it('reports a failed run and goes on', async () => {
    const onError = vi.fn();
    const task = vi.fn().mockRejectedValueOnce(new Error('offline')).mockResolvedValue(undefined);
    const poller = new Poller(task, 1000, { visibility, onError });
    poller.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(onError).toHaveBeenCalledWith(new Error('offline'));
    expect(task).toHaveBeenCalledTimes(2);
    poller.stop();
  });

  it('runs nothing while hidden and runs at once when visible again', async () => {
    const task = vi.fn();
    const poller = new Poller(task, 1000, { visibility });
    visibility.visible = false;
    poller.start();
    await vi.advanceTimersByTimeAsync(5000);
    expect(task).not.toHaveBeenCalled();

    visibility.set(true);
    expect(task).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(500);
    visibility.set(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(task).toHaveBeenCalledTimes(1);
    visibility.set(true);
    expect(task).toHaveBeenCalledTimes(2);
    poller.stop();
  });

  it('when shown during a run, runs again right after that run', async () => {
    const { task, finish, maxConcurrent } = controlledTask();
    const poller = new Poller(task, 60_000, { visibility });
    poller.start();
    visibility.set(false);
    visibility.set(true);
    expect(task).toHaveBeenCalledTimes(1);
    await finish();
    expect(task).toHaveBeenCalledTimes(2);
    expect(maxConcurrent()).toBe(1);
    poller.stop();
  });

  it('stop cancels the next run', async () => {
    const task = vi.fn();
    const poller = new Poller(task, 1000, { visibility });
    poller.start();
    await vi.advanceTimersByTimeAsync(0);
    poller.stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(task).toHaveBeenCalledTimes(1);
  });
});
