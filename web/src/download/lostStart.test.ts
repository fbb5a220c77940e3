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
    expect(after.getSnapshot().lostStart).toEqual({ looking: true, outputDir: '/srv/./out', serverUrl: remote.serverUrl, unanswered: null });
    await vi.advanceTimersByTimeAsync(START_LOOK_MS);
    expect(await found).toBe('dj_new');
    expect(onStarted).toHaveBeenLastCalledWith('dj_new', remote);
    expect(after.getSnapshot()).toMatchObject({ jobId: 'dj_new', target: 'controller', lostStart: null });
    after.dispose();
  });
});

describe('a start on workers whose answer did not come in time', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const TIMED_OUT = 'Distributed worker service is unavailable: Operation timed out after 10001 milliseconds with 0 bytes received';
  const FORM = { ...defaultJobForm(), outputDir: '/srv/big', inlinePanoids: 'AAAAAAAAAA' };
  const TARGET = { kind: 'controller', url: '', name: 'Big', pairingCode: '' } as const;

  /**
   * A controller that fails the start with `failure` and files its job (with the start's token) once `filed` is set,
   * then runs it to `state`.
   */
  function lateController(failure: string) {
    const state = { filed: false, token: '', jobState: 'running' };
    const asked: string[] = [];
    const job = () => ({ jobId: 'dj_late', state: state.jobState, outputDir: '/srv/big', options: { startToken: state.token }, progress: { total: 10, completed: state.jobState === 'completed' ? 10 : 4 } });
    const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
      asked.push(cmd);
      if (cmd === 'create_session_distributed_download') {
        state.token = String(args.startToken);
        throw new Error(failure);
      }
      if (cmd === 'get_distributed_jobs') return { jobs: state.filed ? [job()] : [] };
      if (cmd === 'get_distributed_job') return job();
      return { workers: [] };
    }) as InvokeFn;
    return { invoke, state, asked };
  }

  it('is taken up once its controller files it, and followed to its end', async () => {
    const controller = lateController(TIMED_OUT);
    const onError = vi.fn();
    const onStarted = vi.fn();
    const run = new JobRunner({ invoke: controller.invoke, onError, onStarted, visibility, now: () => Date.now() });
    expect(await run.start(FORM, 'start', [], TARGET)).toBeNull();
    // Not told as failed: looked for, and no second run may start meanwhile.
    expect(run.getSnapshot()).toMatchObject({ startError: null, lostStart: { looking: true, outputDir: '/srv/big', unanswered: TIMED_OUT } });
    expect(run.isBusy()).toBe(true);
    await vi.advanceTimersByTimeAsync(5 * START_LOOK_MS);
    expect(run.getSnapshot().jobId).toBeNull();

    controller.state.filed = true;
    await vi.advanceTimersByTimeAsync(START_LOOK_MS);
    expect(onStarted).toHaveBeenLastCalledWith('dj_late', expect.objectContaining({ serverUrl: 'http://127.0.0.1:8787' }));
    expect(run.getSnapshot()).toMatchObject({ jobId: 'dj_late', target: 'controller', lostStart: null, status: { state: 'running' } });
    controller.state.jobState = 'completed';
    await vi.advanceTimersByTimeAsync(2000);
    expect(run.getSnapshot().status).toMatchObject({ state: 'completed', completed: 10, total: 10 });
    expect(onError).not.toHaveBeenCalled();
    run.dispose();
  });

  it('says it filed nothing once the look gives up, and Start is free again', async () => {
    const controller = lateController(TIMED_OUT);
    const onStarted = vi.fn();
    const run = new JobRunner({ invoke: controller.invoke, onError: vi.fn(), onStarted, visibility, now: () => Date.now() });
    await run.start(FORM, 'start', [], TARGET);
    await vi.advanceTimersByTimeAsync(START_LOOK_LIMIT_MS + START_LOOK_MS);
    expect(run.getSnapshot()).toMatchObject({ jobId: null, startError: null, lostStart: { looking: false, unanswered: TIMED_OUT } });
    expect(onStarted).toHaveBeenLastCalledWith(null, null);
    expect(run.isBusy()).toBe(false);
  });

  it.each([
    ['no connection was made', 'Distributed worker service is unavailable: Failed to connect to 127.0.0.1 port 8787 after 0 ms: Couldn\'t connect to server'],
    ['the name did not resolve', 'Distributed worker service is unavailable: Could not resolve host: controller.lan'],
    ['the controller refused it', 'Service returned 409 Conflict: /srv/big is being written by another job'],
  ])('is told as not started at once when %s', async (_, failure) => {
    const controller = lateController(failure);
    const onError = vi.fn();
    const run = new JobRunner({ invoke: controller.invoke, onError, visibility, now: () => Date.now() });
    await run.start(FORM, 'start', [], TARGET);
    expect(run.getSnapshot()).toMatchObject({ startError: failure, lostStart: null, phase: 'idle' });
    expect(onError).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3 * START_LOOK_MS);
    expect(controller.asked).not.toContain('get_distributed_jobs');
  });
});
