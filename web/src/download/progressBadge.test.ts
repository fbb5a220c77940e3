import { describe, expect, it, vi } from 'vitest';
import { ProgressBadge, progressPercent, runProgress } from './progressBadge';

describe('progress badge', () => {
  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [0, 3, 0],
    [1, 3, 33],
    [2, 3, 67],
    [3, 3, 100],
    [7, 3, 100],
    [Number.NaN, 3, 0],
  ])('%s of %s is %s%%', (completed, total, percent) => {
    expect(progressPercent(completed, total)).toBe(percent);
  });

  it('shows a running job in preference to a finished one and syncs only changes', () => {
    const sync = vi.fn();
    const badge = new ProgressBadge(sync);
    badge.report('area', runProgress('area', 'completed', 'done', 10, 10), false);
    expect(badge.getSnapshot()?.kind).toBe('area');

    const running = runProgress('download', 'running', 'tiles', 1, 4);
    badge.report('download', running, true);
    expect(badge.getSnapshot()).toEqual({ kind: 'download', state: 'running', stage: 'tiles', total: 4, completed: 1, percent: 25 });
    expect(sync).toHaveBeenLastCalledWith(running, true);

    badge.report('download', runProgress('download', 'running', 'tiles', 1, 4), true);
    expect(sync).toHaveBeenCalledTimes(2);

    badge.report('area', runProgress('area', 'completed', 'done', 10, 10), false);
    expect(badge.getSnapshot()?.kind).toBe('download');

    // With nothing going, the run reported last is shown.
    badge.report('download', runProgress('download', 'cancelled', 'done', 2, 4), true);
    expect(badge.getSnapshot()).toMatchObject({ kind: 'download', state: 'cancelled', percent: 50 });
  });
});
