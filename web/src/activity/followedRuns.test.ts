import { describe, expect, it, vi } from 'vitest';
import type { InvokeFn } from '../download/inputCheck';
import { type FollowedRun, FollowedRuns } from './followedRuns';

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
});
