import { describe, expect, it } from 'vitest';
import { type CounterKey, counterSums, outcomeParts, sumText } from './counters';
import { retryOffer } from './runOffers';
import type { JobState, JobStatus } from './types';

function status(changes: Partial<JobStatus>, state: JobState = 'completed'): JobStatus {
  return {
    id: 'job-1', state, stage: 'done', stageProgress: [], total: 0, queued: 0, completed: 0, success: 0, exists: 0,
    failed: 0, noStreetview: 0, noMetadata: 0, imagesPerMinute: null, bytesPerSecond: null, bytesWritten: 0,
    inFlightWorkers: 0, lastCancelCheckMillis: null, cancellingStartedAtMillis: null, startedAtMillis: 1,
    finishedAtMillis: 2, outputDir: '/srv/out', manifestPath: null, failedListPath: null, failedRetryPath: null,
    previewImagePath: null, depthMapPreviewPath: null, recentErrors: [], ...changes,
  };
}

const LABELS: Record<CounterKey, string> = {
  total: 'Total', completed: 'Completed', success: 'Downloaded', exists: 'Already present', failed: 'Failed',
  noStreetview: 'No imagery', noMetadata: 'No metadata', cancelled: 'Cancelled', notStarted: 'Not started',
};
const label = (key: CounterKey) => LABELS[key];
const sum = (parts: { value: number }[]) => parts.reduce((total, part) => total + part.value, 0);

describe('run counters that add up', () => {
  it('writes a cancelled run as sums whose parts make the whole', () => {
    const cancelled = status({ total: 120, completed: 99, success: 81 }, 'cancelled');
    const sums = counterSums(cancelled, true);
    expect(sums.map((line) => sumText(line, label))).toEqual([
      'Completed 99 = Downloaded 81 + Cancelled 18',
      'Total 120 = Completed 99 + Not started 21',
    ]);
    for (const line of sums) expect(sum(line.parts)).toBe(line.whole.value);
  });

  it.each([
    ['a clean run', status({ total: 3, completed: 3, success: 3 }), []],
    ['a run still going, short of its total', status({ total: 9, completed: 4, success: 2, noStreetview: 2 }, 'running'), ['Completed 4 = Downloaded 2 + No imagery 2']],
    ['every outcome once', status({ total: 6, completed: 6, success: 1, exists: 1, failed: 1, noStreetview: 1, noMetadata: 1 }), [
      'Completed 6 = Downloaded 1 + Already present 1 + Failed 1 + No imagery 1 + No metadata 1 + Cancelled 1',
    ]],
  ])('%s', (_name, shown, expected) => {
    expect(counterSums(shown, shown.state !== 'running').map((line) => sumText(line, label))).toEqual(expected);
  });

  it('never counts more outcomes than completed items, even when the server reports them first', () => {
    const ahead = status({ total: 5, completed: 2, success: 3 }, 'running');
    expect(outcomeParts(ahead)).toEqual([{ key: 'success', value: 3 }]);
  });
});

describe('retry of the shown run', () => {
  it.each([
    ['nothing shown', null, 'local', 'none'],
    ['a run still going', status({ failed: 1 }, 'running'), 'local', 'none'],
    ['a clean local run', status({ success: 2 }), 'local', 'none'],
    ['a local run with ids without imagery', status({ noStreetview: 1 }), 'local', 'offered'],
    ['a local run that left a failed list', status({ failedListPath: '/srv/out/failed.txt' }, 'cancelled'), 'local', 'offered'],
    ['a run on the local controller with failures', status({ noStreetview: 1 }), 'controller', 'offered'],
    ['a run on another controller with failures', status({ failed: 1 }, 'failed'), 'worker', 'remote'],
  ] as const)('%s: %s', (_name, shown, target, offer) => {
    expect(retryOffer(shown, target)).toBe(offer);
  });
});
