import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultJobForm } from '../storage/jobForm';
import type { InvokeFn } from './inputCheck';
import { JobRunner } from './jobRunner';
import { type ListedJob, type SentStart, START_LOOK_LIMIT_MS, START_LOOK_MS, startedJobOf } from './lostStart';

const visibility = { isVisible: () => true, subscribe: () => () => undefined };

describe('the job a lost start filed', () => {
  // Clicked at 10_000 on the page's clock; looked for at 13_000 (3 s later).
  const start: SentStart = { at: 10_000, outputDir: '/srv/out', remote: null };
  // The job list's clock runs an hour ahead of the page's: only ages are compared.
  const listed = (id: string, outputDir: string, agoMillis: number): ListedJob => ({
    id, outputDir, startedAtMillis: 3_600_000 + 13_000 - agoMillis, serverTimeMillis: 3_600_000 + 13_000,
  });

  it.each([
    ['filed after the click, into its folder', [listed('new', '/srv/out', 2000)], 'new'],
    ['its folder spelt with a trailing slash', [listed('new', '/srv/out/', 2000)], 'new'],
    ['an older run of the folder is no job of the start', [listed('old', '/srv/out', 60_000)], null],
    ['a job into another folder is another start', [listed('other', '/srv/elsewhere', 1000)], null],
    ['the first filed when two are', [listed('later', '/srv/out', 500), listed('first', '/srv/out', 2500)], 'first'],
    ['nothing yet', [], null],
  ] as const)('%s', (_, jobs, expected) => {
    expect(startedJobOf(start, jobs, 13_000)).toBe(expected);
  });
});

describe('a start whose answer the page never got', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const snapshot = (id: string) => ({
    id, state: 'running', stage: 'tiles', stageProgress: [], total: 3, queued: 0, completed: 1, success: 1, exists: 0, failed: 0,
    noStreetview: 0, noMetadata: 0, imagesPerMinute: null, bytesPerSecond: null, bytesWritten: 0, inFlightWorkers: 0,
    lastCancelCheckMillis: null, cancellingStartedAtMillis: null, startedAtMillis: 1, finishedAtMillis: null, outputDir: '/srv/out',
    manifestPath: null, failedListPath: null, failedRetryPath: null, previewImagePath: null, depthMapPreviewPath: null, recentErrors: [],
  });

  /** An engine whose job list holds an older run of the folder, and the new one once `filed` is set. */
  function engine() {
    const calls: [string, Record<string, unknown>][] = [];
    const state = { filed: false };
    const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args]);
      const now = Date.now();
      if (cmd === 'list_download_jobs') {
        const jobs = [{ id: 'job-old', state: 'completed', outputDir: '/srv/out', startedAtMillis: now - 600_000 }];
        if (state.filed) jobs.unshift({ id: 'job-new', state: 'running', outputDir: '/srv/out', startedAtMillis: now - 500 });
        return { jobs, serverTimeMillis: now };
      }
      if (cmd === 'get_job_snapshot') return snapshot(String(args.jobId));
      if (cmd === 'start_download') return 'job-mine';
      return null;
    }) as InvokeFn;
    return { invoke, calls, state, asked: (cmd: string) => calls.filter(([name]) => name === cmd).map(([, args]) => args) };
  }

  it('is found among this machine\'s jobs once filed, and followed in place of the run restored meanwhile', async () => {
    const server = engine();
    const onStarted = vi.fn();
    const run = new JobRunner({ invoke: server.invoke, onError: vi.fn(), onStarted, visibility, now: () => Date.now() });
    const found = run.findLostStart({ at: Date.now(), outputDir: '/srv/out', remote: null });
    await run.restore('job-old');
    await vi.advanceTimersByTimeAsync(3 * START_LOOK_MS);
    expect(run.getSnapshot().jobId).toBe('job-old');
    server.state.filed = true;
    await vi.advanceTimersByTimeAsync(START_LOOK_MS);
    expect(await found).toBe('job-new');
    expect(onStarted).toHaveBeenCalledWith('job-new', null);
    await vi.advanceTimersByTimeAsync(START_LOOK_MS);
    expect(run.getSnapshot()).toMatchObject({ jobId: 'job-new', status: { id: 'job-new', state: 'running' } });
    const looks = server.asked('list_download_jobs').length;
    await vi.advanceTimersByTimeAsync(10 * START_LOOK_MS);
    expect(server.asked('list_download_jobs').length, 'no look once found').toBe(looks);
    run.dispose();
  });

  it('is given up when nothing is filed in time, or when the user starts another run', async () => {
    const server = engine();
    const onStarted = vi.fn();
    const run = new JobRunner({ invoke: server.invoke, onError: vi.fn(), onStarted, visibility, now: () => Date.now() });
    const found = run.findLostStart({ at: Date.now(), outputDir: '/srv/out', remote: null });
    await vi.advanceTimersByTimeAsync(START_LOOK_LIMIT_MS + START_LOOK_MS);
    expect(await found).toBeNull();
    expect(onStarted).toHaveBeenCalledWith(null, null);
    expect(run.getSnapshot().jobId).toBeNull();

    const again = run.findLostStart({ at: Date.now(), outputDir: '/srv/out', remote: null });
    await run.start({ ...defaultJobForm(), outputDir: '/srv/mine', inlinePanoids: 'AAAAAAAAAA' }, 'start');
    expect(await again).toBeNull();
    server.state.filed = true;
    await vi.advanceTimersByTimeAsync(5 * START_LOOK_MS);
    expect(run.getSnapshot().jobId).toBe('job-mine');
    run.dispose();
  });

  it('is found among its controller\'s jobs, and the start notes itself before it is sent and once it is answered', async () => {
    const remote = { target: 'controller', serverUrl: 'http://127.0.0.1:8787', pairingCode: '', name: 'Big' } as const;
    const order: string[] = [];
    const invoke = (async (cmd: string) => {
      order.push(cmd);
      if (cmd === 'create_session_distributed_download') return 'dj_new';
      if (cmd === 'get_distributed_jobs') {
        // The controller's clock is a day behind the page's.
        const serverTimeMillis = Date.now() - 86_400_000;
        return { jobs: [{ jobId: 'dj_new', state: 'running', outputDir: '/srv/out', createdAtMillis: serverTimeMillis - 800, serverTimeMillis }] };
      }
      if (cmd === 'get_distributed_job') return { jobId: 'dj_new', state: 'running', outputDir: '/srv/out' };
      return { workers: [] };
    }) as InvokeFn;
    const onStartSent = vi.fn((start: SentStart) => order.push(`sent ${start.outputDir}`));
    const onStarted = vi.fn((jobId: string | null) => order.push(`started ${jobId}`));
    const run = new JobRunner({ invoke, onError: vi.fn(), onStartSent, onStarted, visibility, now: () => Date.now() });
    await run.start({ ...defaultJobForm(), outputDir: '/srv/out', inlinePanoids: 'AAAAAAAAAA' }, 'start', [], { kind: 'controller', url: '', name: 'Big', pairingCode: '' });
    expect(order.slice(0, 3)).toEqual(['sent /srv/out', 'create_session_distributed_download', 'started dj_new']);
    expect(onStartSent.mock.calls[0][0].remote).toEqual({ ...remote, serverUrl: 'http://127.0.0.1:8787' });
    run.dispose();

    const after = new JobRunner({ invoke, onError: vi.fn(), onStarted, visibility, now: () => Date.now() });
    const found = after.findLostStart({ at: Date.now() - 1000, outputDir: '/srv/out', remote });
    await vi.advanceTimersByTimeAsync(START_LOOK_MS);
    expect(await found).toBe('dj_new');
    expect(onStarted).toHaveBeenLastCalledWith('dj_new', remote);
    expect(after.getSnapshot()).toMatchObject({ jobId: 'dj_new', target: 'controller' });
    after.dispose();
  });
});
