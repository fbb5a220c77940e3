import { describe, expect, it, vi } from 'vitest';
import type { InvokeFn } from '../download/inputCheck';
import { distributedJobStatus } from '../download/distributed';
import { type FollowedRun, followedRunOf, FollowedRuns } from './followedRuns';

const RUN: FollowedRun = {
  id: 'job-1',
  name: 'night',
  serverUrl: 'http://10.0.0.2:8787',
  pairingCode: 'CODE-1234',
  state: 'running',
  total: 10,
  completed: 4,
  success: 4,
  failed: 0,
  percent: 40,
  outputDir: '/out',
  startedAtMillis: 1,
  updatedAtMillis: 2,
};

describe('followed runs', () => {
  it('shows "cancelling" while the controller is asked, and goes back to the state when it refuses', async () => {
    let refuse!: (error: Error) => void;
    const invoke = vi.fn(() => new Promise((_, reject) => (refuse = reject))) as unknown as InvokeFn;
    const onError = vi.fn();
    const runs = new FollowedRuns(invoke, onError);
    runs.follow(RUN);
    const cancelled = runs.cancel('job-1');
    expect(runs.getSnapshot()[0].state).toBe('cancelling');
    expect(invoke).toHaveBeenCalledWith('cancel_session_distributed_download', {
      serverUrl: RUN.serverUrl,
      jobId: 'job-1',
      pairingCode: 'CODE-1234',
    });
    refuse(new Error('Distributed worker service is unavailable: refused'));
    await cancelled;
    expect(runs.getSnapshot()[0].state).toBe('running');
    expect(onError).toHaveBeenCalledOnce();
  });

  it('stays "cancelling" through polls that still report the run, until one reports it ended', async () => {
    const runs = new FollowedRuns(vi.fn(async () => ({ jobId: 'job-1', state: 'running' })) as unknown as InvokeFn, vi.fn());
    runs.follow(RUN);
    await runs.cancel('job-1');
    runs.follow({ ...RUN, completed: 5 });
    expect(runs.getSnapshot()[0]).toMatchObject({ state: 'cancelling', completed: 5 });
    runs.follow({ ...RUN, state: 'cancelled' });
    expect(runs.getSnapshot()[0].state).toBe('cancelled');
  });
});

describe('runs to follow', () => {
  const status = distributedJobStatus({
    jobId: 'job-1',
    state: 'running',
    outputDir: '/out',
    createdAtMillis: 1,
    progress: { total: 10, queued: 6, leased: 0, completed: 3, failed: 1, cancelled: 0, skippedExisting: 0 },
  });

  it('follows a run sent to another controller with its code, and not one of the local controller', () => {
    const remote = { target: 'worker', serverUrl: 'http://10.0.0.2:8787', pairingCode: 'CODE-1234', name: 'night' } as const;
    expect(followedRunOf(status, remote, 2)).toEqual({ ...RUN, success: 3, failed: 1 });
    expect(followedRunOf(status, { ...remote, target: 'controller' }, 2)).toBeNull();
  });
});
