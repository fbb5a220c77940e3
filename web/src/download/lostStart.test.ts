import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultJobForm } from '../storage/jobForm';
import type { InvokeFn } from './inputCheck';
import { JobRunner } from './jobRunner';
import { type ListedJob, newStartToken, type SentStart, START_LOOK_LIMIT_MS, START_LOOK_MS, startedJobOf } from './lostStart';

const visibility = { isVisible: () => true, subscribe: () => () => undefined };

describe('the job a lost start filed', () => {
  const start: SentStart = { at: 10_000, token: 'tok-mine-1', outputDir: '/srv//out', remote: null };
  const listed = (id: string, startToken?: string): ListedJob => ({ id, startToken });

  it.each([
    ['the job that carries its token, whatever folder spelling is listed', [listed('other', 'tok-other'), listed('mine', 'tok-mine-1')], 'mine'],
    ['not another start\'s job into the same folder a moment later', [listed('other', 'tok-other')], null],
    ['not a job filed without a token (the console, an older page)', [listed('console')], null],
    ['nothing yet', [], null],
  ] as const)('%s', (_, jobs, expected) => {
    expect(startedJobOf(start, jobs)).toBe(expected);
  });

  it('makes a token of its own for each start, in the form the servers take', () => {
    const tokens = new Set(Array.from({ length: 50 }, newStartToken));
    expect(tokens.size).toBe(50);
    for (const token of tokens) expect(token).toMatch(/^[0-9a-f]{32}$/);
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
        // Another start's job into the same folder, filed a moment after the click, and the start's own once filed.
        const jobs = [
          { id: 'job-old', state: 'completed', outputDir: '/srv/out', startedAtMillis: now - 600_000 },
          { id: 'job-other', state: 'running', outputDir: '/srv/out', startedAtMillis: now - 200, startToken: 'tok-other' },
        ];
        if (state.filed) jobs.unshift({ id: 'job-new', state: 'running', outputDir: '/srv/out', startedAtMillis: now - 500, startToken: 'tok-lost' });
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
    const found = run.findLostStart({ at: Date.now(), token: 'tok-lost', outputDir: '/srv/out', remote: null });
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
    const found = run.findLostStart({ at: Date.now(), token: 'tok-lost', outputDir: '/srv/out', remote: null });
    await vi.advanceTimersByTimeAsync(START_LOOK_LIMIT_MS + START_LOOK_MS);
    expect(await found).toBeNull();
    expect(onStarted).toHaveBeenCalledWith(null, null);
    // Another start's job into the folder is no job of this one's: nothing is shown but that the start filed nothing.
    expect(run.getSnapshot()).toMatchObject({ jobId: null, lostStart: { looking: false, outputDir: '/srv/out', serverUrl: null } });

    const again = run.findLostStart({ at: Date.now(), token: 'tok-lost', outputDir: '/srv/out', remote: null });
    await run.start({ ...defaultJobForm(), outputDir: '/srv/mine', inlinePanoids: 'AAAAAAAAAA' }, 'start');
    expect(await again).toBeNull();
    expect(run.getSnapshot().lostStart).toBeNull();
    server.state.filed = true;
    await vi.advanceTimersByTimeAsync(5 * START_LOOK_MS);
    expect(run.getSnapshot().jobId).toBe('job-mine');
    run.dispose();
  });

  it('is found among its controller\'s jobs by the token the start carried, however the folder was written; the start notes itself before it is sent and once it is answered', async () => {
    const remote = { target: 'controller', serverUrl: 'http://127.0.0.1:8787', pairingCode: '', name: 'Big' } as const;
    const order: string[] = [];
    let carried = '';
    const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
      order.push(cmd);
      if (cmd === 'create_session_distributed_download') {
        carried = String(args.startToken);
        return 'dj_new';
      }
      if (cmd === 'get_distributed_jobs') {
        // The controller lists folders resolved; another start's job into the same folder came a moment later.
        return {
          jobs: [
            { jobId: 'dj_other', state: 'running', outputDir: '/srv/out', options: { startToken: 'tok-other' } },
            { jobId: 'dj_new', state: 'running', outputDir: '/srv/out', options: { startToken: carried } },
          ],
        };
      }
      if (cmd === 'get_distributed_job') return { jobId: 'dj_new', state: 'running', outputDir: '/srv/out' };
      return { workers: [] };
    }) as InvokeFn;
    const onStartSent = vi.fn((start: SentStart) => order.push(`sent ${start.outputDir}`));
    const onStarted = vi.fn((jobId: string | null) => order.push(`started ${jobId}`));
    const run = new JobRunner({ invoke, onError: vi.fn(), onStartSent, onStarted, visibility, now: () => Date.now() });
    await run.start({ ...defaultJobForm(), outputDir: '/srv/./out', inlinePanoids: 'AAAAAAAAAA' }, 'start', [], { kind: 'controller', url: '', name: 'Big', pairingCode: '' });
    expect(order.slice(0, 3)).toEqual(['sent /srv/./out', 'create_session_distributed_download', 'started dj_new']);
    const sent = onStartSent.mock.calls[0][0];
    expect(sent.remote).toEqual(remote);
    expect(sent.token).toBe(carried);
    run.dispose();

    const after = new JobRunner({ invoke, onError: vi.fn(), onStarted, visibility, now: () => Date.now() });
    const found = after.findLostStart(sent);
    expect(after.getSnapshot().lostStart).toEqual({ looking: true, outputDir: '/srv/./out', serverUrl: remote.serverUrl });
    await vi.advanceTimersByTimeAsync(START_LOOK_MS);
    expect(await found).toBe('dj_new');
    expect(onStarted).toHaveBeenLastCalledWith('dj_new', remote);
    expect(after.getSnapshot()).toMatchObject({ jobId: 'dj_new', target: 'controller', lostStart: null });
    after.dispose();
  });
});
