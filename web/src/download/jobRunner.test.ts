import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultJobForm, type FrontEndJobConfig } from '../storage/jobForm';
import { createWebBridge } from '../shell/bridge';
import { watchPageLeave } from '../shell/pageLeave';
import type { InvokeFn } from './inputCheck';
import { DISTRIBUTED_RETRY_REFUSED, distributedStartArgs, JobRunner, RECONNECT_POLL_MS } from './jobRunner';
import { storedRemoteRunOf } from './tabRuns';
import { placeNote } from './runTarget';
import { INTERRUPTED, type JobState, type JobStatus } from './types';

const visibility = { isVisible: () => true, subscribe: () => () => undefined };

/** A fake's invoke as a wrapper that passes any command on calls it. */
type PassOn = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

function status(state: JobState, changes: Partial<JobStatus> = {}): JobStatus {
  return {
    id: 'job-1', state, stage: 'tiles', stageProgress: [], total: 3, queued: 0, completed: 0, success: 0, exists: 0,
    failed: 0, noStreetview: 0, noMetadata: 0, imagesPerMinute: null, bytesPerSecond: null, bytesWritten: 0,
    inFlightWorkers: 0, lastCancelCheckMillis: null, cancellingStartedAtMillis: null, startedAtMillis: 1,
    finishedAtMillis: null, outputDir: '/srv/out', manifestPath: null, failedListPath: null, failedRetryPath: null,
    previewImagePath: null, depthMapPreviewPath: null, recentErrors: [], ...changes,
  };
}

const FORM: FrontEndJobConfig = { ...defaultJobForm(), workspaceRoot: '/srv', workspaceName: 'w', outputDir: '/srv/w/images', inlinePanoids: 'AAAAAAAAAA' };

/**
 * A server stand-in: job ids in order from `jobIds`, snapshots from `snapshots` (the last one repeats), and any
 * command in `held` answered only when the test releases it.
 */
function fakeServer(snapshots: JobStatus[], jobIds = ['job-1', 'job-2']) {
  const calls: [string, Record<string, unknown>][] = [];
  const held = new Map<string, () => void>();
  const hold = new Set<string>();
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    if (hold.has(cmd)) await new Promise<void>((resolve) => held.set(cmd, resolve));
    switch (cmd) {
      case 'start_download':
      case 'resume_download':
      case 'retry_failed':
        return jobIds.shift();
      case 'get_job_snapshot':
        return snapshots.length > 1 ? snapshots.shift() : snapshots[0];
      case 'read_preview_image':
        return `data:image/jpeg;base64,${String(args.path)}`;
      default:
        return null;
    }
  }) as InvokeFn;
  return { invoke, calls, hold, held, commands: () => calls.map(([cmd]) => cmd) };
}

function runner(server: ReturnType<typeof fakeServer>, onError = vi.fn()) {
  return new JobRunner({ invoke: server.invoke, onError, visibility, now: () => 5000, startToken: () => 'tok-1' });
}

describe('job runner', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('prepares the workspace, starts, then polls every second until the job has ended', async () => {
    const server = fakeServer([status('running'), status('running', { completed: 2 }), status('completed', { completed: 3 })]);
    const run = runner(server);
    await run.start(FORM, 'start');
    expect(server.calls.slice(0, 2)).toEqual([
      ['ensure_workspace', { root: '/srv', name: 'w' }],
      ['start_download', { config: FORM, startToken: 'tok-1' }],
    ]);
    await vi.advanceTimersByTimeAsync(0);
    expect(run.getSnapshot().status?.state).toBe('running');
    expect(run.isBusy()).toBe(true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(run.getSnapshot().status).toMatchObject({ state: 'completed', completed: 3 });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(server.commands().filter((cmd) => cmd === 'get_job_snapshot')).toHaveLength(3);
    expect(run.isBusy()).toBe(false);
  });

  it('ignores a second start while the job runs', async () => {
    const server = fakeServer([status('running')]);
    const run = runner(server);
    await run.start(FORM, 'start');
    await vi.advanceTimersByTimeAsync(0);
    expect(await run.start(FORM, 'start')).toBeNull();
    expect(server.commands().filter((cmd) => cmd === 'start_download')).toHaveLength(1);
    run.dispose();
  });

  it('shows "cancelling" before the server answers the cancel, also when a poll still says running', async () => {
    const server = fakeServer([status('running'), status('running'), status('cancelling'), status('cancelled')]);
    const run = runner(server);
    await run.start({ ...FORM, workspaceRoot: '' }, 'start');
    await vi.advanceTimersByTimeAsync(0);
    server.hold.add('cancel_job');
    const cancelled = run.cancel();
    expect(run.getSnapshot().status).toMatchObject({ state: 'cancelling', cancellingStartedAtMillis: 5000 });
    await vi.advanceTimersByTimeAsync(1000); // a poll answered before the cancel reached the job
    expect(run.getSnapshot().status?.state).toBe('cancelling');
    server.held.get('cancel_job')!();
    await cancelled;
    expect(server.calls).toContainEqual(['cancel_job', { jobId: 'job-1' }]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(run.getSnapshot().status?.state).toBe('cancelled');
  });

  it('retries the failed ids of the shown job with the chosen kinds; a run on workers from its folder\'s lists', async () => {
    const server = fakeServer([status('completed', { failed: 1, failedRetryPath: '/srv/out/failed_retries.json' })]);
    const run = runner(server);
    await run.start(FORM, 'start');
    await vi.advanceTimersByTimeAsync(0);
    await run.start(FORM, 'retry', ['tile_error']);
    expect(server.calls).toContainEqual(['retry_failed', { config: FORM, jobId: 'job-1', retryCategories: ['tile_error'], startToken: 'tok-1' }]);
    expect(run.getSnapshot().jobId).toBe('job-2');
    run.dispose();

    // This machine's controller left the lists in the run's folder: the retry runs here over them, into that folder.
    const onWorkers = fakeServer([status('completed')]);
    const distributed = runner(onWorkers);
    const ended = status('completed', { failed: 1, outputDir: '/srv/workers-out' });
    (distributed as unknown as { state: object }).state = {
      ...distributed.getSnapshot(), jobId: 'd-1', target: 'controller', status: ended,
    };
    await distributed.start(FORM, 'retry', ['tile_error']);
    expect(onWorkers.calls).toContainEqual(['retry_failed', {
      config: { ...FORM, outputDir: '/srv/workers-out' }, jobId: 'd-1', retryCategories: ['tile_error'], fromOutputFolder: true, startToken: 'tok-1',
    }]);
    distributed.dispose();
  });

  it('says of a retry of a run on workers, while it runs and once it ended, that it runs here, whatever target is chosen', async () => {
    const server = fakeServer([status('running'), status('completed', { failed: 1 })], ['job-2', 'job-3', 'job-4']);
    const run = runner(server);
    (run as unknown as { state: object }).state = {
      ...run.getSnapshot(), jobId: 'd-1', target: 'controller', status: status('completed', { failed: 1, outputDir: '/srv/workers-out' }),
    };
    // The run on workers itself: the chosen target's own explanation.
    expect([placeNote('controller', run.getSnapshot()), placeNote('local', run.getSnapshot())]).toEqual(['workers', 'none']);

    server.hold.add('get_job_snapshot');
    await run.start(FORM, 'retry');
    expect(run.getSnapshot()).toMatchObject({ phase: 'launching', target: 'local', retriedFolder: '/srv/workers-out' });
    expect(placeNote('controller', run.getSnapshot())).toBe('retrying');
    server.hold.delete('get_job_snapshot');
    server.held.get('get_job_snapshot')!();
    await vi.advanceTimersByTimeAsync(0);
    expect(run.getSnapshot().status?.state).toBe('running');
    expect((['local', 'controller', 'worker'] as const).map((chosen) => placeNote(chosen, run.getSnapshot()))).toEqual(['retrying', 'retrying', 'retrying']);
    await vi.advanceTimersByTimeAsync(1000);
    expect(run.getSnapshot().status?.state).toBe('completed');
    expect(placeNote('controller', run.getSnapshot())).toBe('retried');

    // The retry of that local retry, and any later run, is an ordinary local run again.
    await run.start(FORM, 'retry');
    expect(server.calls.filter(([cmd]) => cmd === 'retry_failed').at(-1)?.[1]).not.toHaveProperty('fromOutputFolder');
    expect(run.getSnapshot().retriedFolder).toBeNull();
    expect(placeNote('controller', run.getSnapshot())).toBe('workers');
    await vi.advanceTimersByTimeAsync(0);
    await run.start(FORM, 'start');
    expect(run.getSnapshot().retriedFolder).toBeNull();
    run.dispose();
  });

  it('reads the newest image only when its path changed, and once more when the job ends', async () => {
    const server = fakeServer([
      status('running', { previewImagePath: '/srv/out/a.jpg' }),
      status('running', { previewImagePath: '/srv/out/a.jpg' }),
      status('running', { previewImagePath: '/srv/out/a.jpg' }),
      status('running', { previewImagePath: '/srv/out/a.jpg' }),
      status('running', { previewImagePath: '/srv/out/a.jpg' }),
      status('running', { previewImagePath: '/srv/out/a.jpg' }),
      status('running', { previewImagePath: '/srv/out/a.jpg' }),
      status('completed', { previewImagePath: '/srv/out/b.jpg' }),
    ]);
    const run = runner(server);
    await run.start(FORM, 'start');
    await vi.advanceTimersByTimeAsync(5000);
    expect(run.getSnapshot().preview).toEqual({ path: '/srv/out/a.jpg', url: 'data:image/jpeg;base64,/srv/out/a.jpg' });
    await vi.advanceTimersByTimeAsync(10_000);
    const reads = server.calls.filter(([cmd]) => cmd === 'read_preview_image').map(([, args]) => args.path);
    expect(reads).toEqual(['/srv/out/a.jpg', '/srv/out/b.jpg']);
    expect(run.getSnapshot().preview?.path).toBe('/srv/out/b.jpg');
  });

  it('a failed poll is reported and polling goes on', async () => {
    const server = fakeServer([status('running'), status('completed')]);
    let failOnce = true;
    const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === 'get_job_snapshot' && failOnce && server.commands().includes('get_job_snapshot')) {
        failOnce = false;
        throw new Error('Invoke failed: get_job_snapshot');
      }
      return (server.invoke as PassOn)(cmd, args);
    }) as InvokeFn;
    const onError = vi.fn();
    const run = new JobRunner({ invoke, onError, visibility });
    await run.start(FORM, 'start');
    await vi.advanceTimersByTimeAsync(3000);
    expect(onError).toHaveBeenCalledWith(new Error('Invoke failed: get_job_snapshot'));
    expect(run.getSnapshot().status?.state).toBe('completed');
  });

  it('after a reload shows a finished job as it ended, follows a running one, and quietly drops an unknown one', async () => {
    const ended = fakeServer([status('completed', { previewImagePath: '/srv/out/a.jpg' })]);
    const onStatus = vi.fn();
    const shown = new JobRunner({ invoke: ended.invoke, onError: vi.fn(), onStatus, visibility });
    await shown.restore('job-1');
    expect(onStatus).toHaveBeenCalledWith(expect.objectContaining({ id: 'job-1', state: 'completed' }), null);
    await vi.advanceTimersByTimeAsync(3000);
    expect(shown.getSnapshot()).toMatchObject({ phase: 'idle', jobId: 'job-1', status: { state: 'completed' }, preview: { path: '/srv/out/a.jpg' } });
    expect(ended.commands().filter((cmd) => cmd === 'get_job_snapshot')).toHaveLength(1);

    const going = fakeServer([status('running'), status('running'), status('completed')]);
    const followed = runner(going);
    await followed.restore('job-1');
    await vi.advanceTimersByTimeAsync(3000);
    expect(followed.getSnapshot().status?.state).toBe('completed');

    const onError = vi.fn();
    const gone = new JobRunner({ invoke: (() => Promise.reject(new Error('Job not found'))) as InvokeFn, onError, visibility });
    await gone.restore('job-9');
    expect(gone.getSnapshot()).toMatchObject({ jobId: null, status: null });
    expect(onError).not.toHaveBeenCalled();
  });

  // The refusal stays where the run is shown, in the words it came in, for a run here and one on workers alike.
  it.each([
    ['here', 'start_download', null],
    ['on workers', 'create_session_distributed_download', { kind: 'controller', url: '', name: '', pairingCode: '' } as const],
  ])('keeps why a start %s was refused until the next start or a dismiss', async (_where, command, target) => {
    const refusal = '/srv/out is being written by another job (garvik-tui pid 42); wait until it ends, or choose another output folder';
    let refuse = true;
    const server = fakeServer([status('running')]);
    const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === command && refuse) throw new Error(refusal);
      return cmd === 'create_session_distributed_download' ? 'dj_1' : (server.invoke as unknown as PassOn)(cmd, args);
    }) as InvokeFn;
    const onError = vi.fn();
    const run = new JobRunner({ invoke, onError, visibility, now: () => 5000 });
    const form = { ...FORM, workspaceRoot: '' };

    expect(await run.start(form, 'start', [], target)).toBeNull();
    expect(run.getSnapshot()).toMatchObject({ phase: 'idle', jobId: null, startError: refusal });
    expect(onError).toHaveBeenCalledWith(new Error(refusal));
    run.dismissStartError();
    expect(run.getSnapshot().startError).toBeNull();

    expect(await run.start(form, 'start', [], target)).toBeNull();
    refuse = false;
    const started = run.start(form, 'start', [], target);
    // The start under way no longer shows the last one's refusal.
    expect(run.getSnapshot()).toMatchObject({ phase: 'launching', startError: null });
    expect(await started).not.toBeNull();
    expect(run.getSnapshot().startError).toBeNull();
    run.dispose();
  });

  it('stops a Mapillary start on a bad proxy port before anything is sent', async () => {
    const server = fakeServer([status('running')]);
    const onError = vi.fn();
    const run = runner(server, onError);
    const form: FrontEndJobConfig = { ...FORM, provider: 'mapillary', mapillary: { ...FORM.mapillary, proxyPort: 0 } };
    expect(await run.start(form, 'start')).toBeNull();
    expect(onError).toHaveBeenCalledWith(new Error('Mapillary HTTP proxy port: 1–65535'));
    expect(server.calls).toEqual([]);
  });
});

describe('job runner, distributed', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  /** This machine's controller, as a run sent there is kept. */
  const remote = { target: 'controller', serverUrl: 'http://127.0.0.1:8787', pairingCode: '', name: 'Run' } as const;
  const job = (state: string, completed: number) => ({
    jobId: 'dj_1', state, outputDir: '/srv/out',
    progress: { total: 2, queued: 2 - completed, leased: 0, completed, failed: 0, cancelled: 0, skippedExisting: 0 },
  });

  /**
   * Jobs in order from `jobs` (the last one repeats); the worker list fails when `workersDown` says so, and the job
   * is not answered for while `down` is set (the controller stopped answering).
   */
  function controller(jobs: object[], workersDown = false) {
    const calls: [string, Record<string, unknown>][] = [];
    const hold = new Set<string>();
    const held = new Map<string, () => void>();
    const state = { down: false, gone: false };
    const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args]);
      if (hold.has(cmd)) await new Promise<void>((resolve) => held.set(cmd, resolve));
      if (cmd === 'create_session_distributed_download') return 'dj_1';
      if (state.down && cmd === 'get_distributed_job') throw new Error('Distributed job service is unavailable: connection refused');
      if (state.gone && cmd === 'get_distributed_job') throw new Error('Service returned 404 Not Found: {"error":"job_not_found"}');
      if (cmd === 'get_distributed_job') return jobs.length > 1 ? jobs.shift() : jobs[0];
      if (cmd === 'get_distributed_workers') {
        if (workersDown) throw new Error('Distributed worker service is unavailable: refused');
        return { workers: [{ nodeId: 'node_a', current: { jobId: 'dj_1' }, metrics: { imagesPerMinute: 60 } }] };
      }
      return { jobId: 'dj_1', state: 'cancelled' };
    }) as InvokeFn;
    return { invoke, calls, hold, held, state, commands: () => calls.map(([cmd]) => cmd) };
  }

  it('creates the job on the target controller and polls it with its workers every second until it ends', async () => {
    const server = controller([job('running', 0), job('running', 1), job('completed', 2)]);
    const onStatus = vi.fn();
    const run = new JobRunner({ invoke: server.invoke, onError: vi.fn(), onStatus, visibility, serviceUrl: () => 'http://127.0.0.1:9100', startToken: () => 'tok-9' });
    const target = { kind: 'controller', url: '', name: ' Run ', pairingCode: '' } as const;
    expect(await run.start({ ...FORM, workspaceRoot: '' }, 'start', [], target)).toBe('dj_1');
    expect(server.calls[0]).toEqual([
      'create_session_distributed_download',
      { config: { ...FORM, workspaceRoot: '' }, serverUrl: 'http://127.0.0.1:9100', name: 'Run', startToken: 'tok-9' },
    ]);
    await vi.advanceTimersByTimeAsync(0);
    expect(run.getSnapshot()).toMatchObject({ target: 'controller', status: { state: 'running', stage: 'distributed', imagesPerMinute: 60 } });
    await vi.advanceTimersByTimeAsync(5000);
    expect(run.getSnapshot().status).toMatchObject({ state: 'completed', stage: 'done', completed: 2, total: 2 });
    expect(server.commands().filter((cmd) => cmd === 'get_distributed_job')).toHaveLength(3);
    expect(server.calls).toContainEqual(['get_distributed_workers', { serverUrl: 'http://127.0.0.1:9100' }]);
    expect(server.commands()).not.toContain('get_job_snapshot');
    expect(onStatus.mock.calls.at(-1)?.[1]).toEqual({ target: 'controller', serverUrl: 'http://127.0.0.1:9100', pairingCode: '', name: 'Run' });
    expect(run.isBusy()).toBe(false);
  });

  it('makes no local workspace for a remote controller, goes on without the worker list, and cancels on the controller with the code it was started with', async () => {
    const server = controller([job('running', 0), job('running', 0), job('cancelled', 0)], true);
    const onError = vi.fn();
    const run = new JobRunner({ invoke: server.invoke, onError, visibility, now: () => 5000 });
    await run.start(FORM, 'start', [], { kind: 'worker', url: 'http://10.0.0.2:8787', name: '', pairingCode: ' CODE-9 ' });
    // The remote controller writes into its own folders: no local workspace is made for it.
    expect(server.commands()[0]).toBe('create_session_distributed_download');
    await vi.advanceTimersByTimeAsync(0);
    expect(run.getSnapshot().status).toMatchObject({ state: 'running', imagesPerMinute: null });
    expect(onError).not.toHaveBeenCalled();
    server.hold.add('cancel_session_distributed_download');
    const cancelled = run.cancel();
    expect(run.getSnapshot().status?.state).toBe('cancelling');
    server.held.get('cancel_session_distributed_download')!();
    await cancelled;
    expect(server.calls).toContainEqual([
      'cancel_session_distributed_download',
      { serverUrl: 'http://10.0.0.2:8787', jobId: 'dj_1', pairingCode: 'CODE-9' },
    ]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(run.getSnapshot().status?.state).toBe('cancelled');
    expect(await run.start(FORM, 'retry')).toBeNull();
    expect(onError).toHaveBeenCalledWith(new Error(DISTRIBUTED_RETRY_REFUSED));
  });

  it('shows a run whose controller stopped answering as interrupted, reports that once, and follows it again once the controller answers', async () => {
    const server = controller([job('running', 1)]);
    const { invoke } = server;
    const onError = vi.fn();
    const onStatus = vi.fn();
    const run = new JobRunner({ invoke, onError, onStatus, visibility });
    await run.start({ ...FORM, workspaceRoot: '' }, 'start', [], { kind: 'controller', url: '', name: '', pairingCode: '' });
    await vi.advanceTimersByTimeAsync(0);
    expect(run.isBusy()).toBe(true);
    server.state.down = true;
    await vi.advanceTimersByTimeAsync(30_000);
    // Said once; asked quietly every few seconds since, not every second.
    expect(onError).toHaveBeenCalledTimes(1);
    expect(run.getSnapshot().status).toMatchObject({ state: INTERRUPTED, completed: 1, inFlightWorkers: 0 });
    expect(onStatus.mock.calls.at(-1)?.[0]).toMatchObject({ state: INTERRUPTED });
    // Nothing runs any more as far as the page can tell: a new run may start.
    expect(run.isBusy()).toBe(false);

    // Another controller's job of the same id, or another job, tells it nothing.
    const serverUrl = 'http://127.0.0.1:8787';
    run.adoptListed(job('completed', 2), 'http://127.0.0.1:9999');
    run.adoptListed({ ...job('completed', 2), jobId: 'dj_2' }, serverUrl);
    expect(run.getSnapshot().status).toMatchObject({ state: INTERRUPTED, completed: 1 });

    // The controller answers again (it was started again) and the job goes on: the run is followed every second.
    server.state.down = false;
    await vi.advanceTimersByTimeAsync(RECONNECT_POLL_MS);
    expect(run.getSnapshot().status).toMatchObject({ state: 'running', completed: 1 });
    expect(run.isBusy()).toBe(true);
    const asked = server.commands().filter((cmd) => cmd === 'get_distributed_job').length;
    await vi.advanceTimersByTimeAsync(3000);
    expect(server.commands().filter((cmd) => cmd === 'get_distributed_job').length).toBeGreaterThanOrEqual(asked + 3);
    expect(onError).toHaveBeenCalledTimes(1);
    run.dispose();
  });

  it('takes no poll cut short by the page\'s own unload for a controller that stopped: the run stays followed, unreported', async () => {
    // The page's real bridge: the browser aborts the poll in flight, then tells the page it is being left.
    const page = new EventTarget();
    let abort: (error: Error) => void = () => undefined;
    let cutShort = false;
    const fetch = async (_url: string, init: RequestInit) => {
      const { cmd } = JSON.parse(init.body as string) as { cmd: string };
      if (cmd === 'get_distributed_job' && cutShort) return new Promise<Response>((_answer, fail) => (abort = fail));
      const value = cmd === 'create_session_distributed_download' ? 'dj_1' : cmd === 'get_distributed_job' ? job('running', 1) : { workers: [] };
      return new Response(JSON.stringify({ value }));
    };
    const bridge = createWebBridge({ fetch: fetch as unknown as typeof globalThis.fetch, promptPath: async () => null, pageLeave: watchPageLeave(page) });
    const onError = vi.fn();
    const onStatus = vi.fn();
    const run = new JobRunner({ invoke: bridge.invoke as InvokeFn, onError, onStatus, visibility });
    await run.start({ ...FORM, workspaceRoot: '' }, 'start', [], { kind: 'controller', url: '', name: '', pairingCode: '' });
    await vi.advanceTimersByTimeAsync(0);
    expect(run.getSnapshot().status?.state).toBe('running');

    cutShort = true;
    await vi.advanceTimersByTimeAsync(1000);
    abort(new TypeError('Failed to fetch'));
    await vi.advanceTimersByTimeAsync(0);
    page.dispatchEvent(new Event('pagehide'));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(run.getSnapshot().status?.state).toBe('running');
    expect(onStatus.mock.calls.map(([status]) => status.state)).not.toContain(INTERRUPTED);
    expect(onError).not.toHaveBeenCalled();
    run.dispose();
  });

  it.each([
    ['follows it again once it answers, this machine still reading it stopped', 'back', 'running'],
    ['drops it, saying so, once it answers that it no longer has the run', 'gone', null],
  ] as const)('shows the run of a controller known stopped here as interrupted without a fault, asks it all the same, and %s', async (_, after, state) => {
    const server = controller([job('running', 1)]);
    const { invoke } = server;
    const onError = vi.fn();
    // Stopped at the user's word, or started by something else than this machine: it reads stopped throughout.
    const knownStopped = vi.fn(() => true);
    const onControllerBack = vi.fn();
    const run = new JobRunner({ invoke, onError, visibility, knownStopped, onControllerBack });
    await run.start({ ...FORM, workspaceRoot: '' }, 'start', [], { kind: 'controller', url: '', name: '', pairingCode: '' });
    await vi.advanceTimersByTimeAsync(0);
    server.state.down = true;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(run.getSnapshot().status?.state).toBe(INTERRUPTED);
    expect(knownStopped).toHaveBeenCalledWith('http://127.0.0.1:8787');
    expect(onError).not.toHaveBeenCalled();
    expect(onControllerBack).not.toHaveBeenCalled();

    server.state.down = false;
    server.state.gone = after === 'gone';
    await vi.advanceTimersByTimeAsync(RECONNECT_POLL_MS + 1000);
    expect(run.getSnapshot().status?.state ?? null).toBe(state);
    // Whatever said it could not be reached is taken down.
    expect(onControllerBack).toHaveBeenCalledWith('http://127.0.0.1:8787');
    if (after === 'gone') expect(run.getSnapshot().gone).toEqual({ jobId: 'dj_1', serverUrl: 'http://127.0.0.1:8787' });
    expect(onError).not.toHaveBeenCalled();
    run.dispose();
  });

  it.each([
    ['while it follows the run', false],
    ['once it reads the run interrupted', true],
  ])('shows the end another tab recorded while this one did not look, %s, its controller not answering: never interrupted again, never asked again', async (_, interruptedFirst) => {
    const server = controller([job('running', 1)]);
    const onStatus = vi.fn();
    const onError = vi.fn();
    const held: { status: JobStatus | null } = { status: null };
    const run = new JobRunner({ invoke: server.invoke, onError, onStatus, visibility, knownStopped: () => true, lastSeen: () => held.status });
    await run.start({ ...FORM, workspaceRoot: '' }, 'start', [], { kind: 'controller', url: '', name: '', pairingCode: '' });
    await vi.advanceTimersByTimeAsync(0);
    expect(run.getSnapshot().status).toMatchObject({ state: 'running', completed: 1 });
    if (interruptedFirst) {
      server.state.down = true;
      await vi.advanceTimersByTimeAsync(1000);
      expect(run.getSnapshot().status?.state).toBe(INTERRUPTED);
    }

    // Meanwhile another tab followed the run to its end and recorded it; then the controller was stopped.
    held.status = status('completed', { id: 'dj_1', total: 2, completed: 2, success: 1, noStreetview: 1 });
    const guesses = onStatus.mock.calls.length;
    server.state.down = true;
    await vi.advanceTimersByTimeAsync(RECONNECT_POLL_MS * 2);
    expect(run.getSnapshot()).toMatchObject({ jobId: 'dj_1', status: held.status });
    expect(run.isBusy()).toBe(false);
    expect(onStatus).toHaveBeenLastCalledWith(held.status, expect.objectContaining({ target: 'controller' }), true);
    expect(onStatus.mock.calls.slice(guesses).map(([shown]) => shown.state)).not.toContain(INTERRUPTED);
    const asked = server.commands().length;
    await vi.advanceTimersByTimeAsync(3 * RECONNECT_POLL_MS);
    expect(server.commands().length, 'not asked again').toBe(asked);
    expect(onError).not.toHaveBeenCalled();
    run.dispose();
  });

  it('an interrupted run takes the end its controller tells when it answers again, to its own ask or in its job list, and what said it could not be reached is taken down', async () => {
    for (const via of ['ask', 'list'] as const) {
      const jobs = [job('running', 1)];
      const server = controller(jobs);
      const { invoke } = server;
      const onControllerBack = vi.fn();
      const run = new JobRunner({ invoke, onError: vi.fn(), visibility, onControllerBack });
      await run.start({ ...FORM, workspaceRoot: '' }, 'start', [], { kind: 'controller', url: '', name: '', pairingCode: '' });
      await vi.advanceTimersByTimeAsync(0);
      server.state.down = true;
      await vi.advanceTimersByTimeAsync(1000);
      expect(run.getSnapshot().status?.state).toBe(INTERRUPTED);
      jobs[0] = job('completed', 2);
      if (via === 'list') {
        run.adoptListed(job('completed', 2), 'http://127.0.0.1:8787/');
      } else {
        server.state.down = false;
        await vi.advanceTimersByTimeAsync(2 * RECONNECT_POLL_MS);
      }
      expect(run.getSnapshot().status, via).toMatchObject({ state: 'completed', completed: 2, total: 2 });
      expect(run.isBusy()).toBe(false);
      expect(onControllerBack, via).toHaveBeenCalledWith('http://127.0.0.1:8787');
      run.dispose();
    }
  });

  it('after a reload follows a running job on its controller, shows a finished one as it ended, and quietly drops one its controller no longer has', async () => {
    const remote = { target: 'worker', serverUrl: 'http://10.0.0.2:8787', pairingCode: 'CODE-9', name: '' } as const;
    const going = controller([job('running', 0), job('running', 1), job('completed', 2)]);
    const followed = new JobRunner({ invoke: going.invoke, onError: vi.fn(), visibility });
    await followed.restore('dj_1', remote);
    await vi.advanceTimersByTimeAsync(3000);
    expect(followed.getSnapshot()).toMatchObject({ target: 'worker', status: { state: 'completed', completed: 2 } });
    expect(going.commands()).not.toContain('get_job_snapshot');
    expect(going.calls).toContainEqual(['get_distributed_job', { serverUrl: 'http://10.0.0.2:8787', jobId: 'dj_1' }]);

    // A job that ended while the page was away: shown as it ended, and its recent task learns so.
    const ended = controller([job('completed', 2)]);
    const onStatus = vi.fn();
    const shown = new JobRunner({ invoke: ended.invoke, onError: vi.fn(), onStatus, visibility });
    await shown.restore('dj_1', remote);
    await vi.advanceTimersByTimeAsync(3000);
    expect(shown.getSnapshot()).toMatchObject({ phase: 'idle', jobId: 'dj_1', target: 'worker', status: { state: 'completed' } });
    expect(ended.commands()).toEqual(['get_distributed_job']);
    expect(onStatus).toHaveBeenCalledWith(expect.objectContaining({ id: 'dj_1', state: 'completed' }), remote);

    const onError = vi.fn();
    const notFound = (() => Promise.reject(new Error('Distributed job service returned 404 Not Found.'))) as InvokeFn;
    const gone = new JobRunner({ invoke: notFound, onError, visibility });
    await gone.restore('dj_1', remote);
    expect(gone.getSnapshot()).toMatchObject({ jobId: null, status: null });
    expect(onError).not.toHaveBeenCalled();
  });

  it('after a reload shows a run whose controller does not answer as interrupted, as last seen, and follows it once it answers', async () => {
    const server = controller([job('running', 1), job('completed', 2)]);
    server.state.down = true;
    const { invoke } = server;
    const onError = vi.fn();
    const onStatus = vi.fn();
    const run = new JobRunner({ invoke, onError, onStatus, visibility });
    const lastSeen = { ...status('running', { id: 'dj_1', total: 2, completed: 1 }), waiting: 'the folder is full' };
    await run.restore('dj_1', remote, lastSeen);
    // Shown, said to be interrupted (nothing is known of what held it up), and kept as the tab's run: no toast.
    expect(run.getSnapshot()).toMatchObject({ jobId: 'dj_1', target: 'controller', status: { state: INTERRUPTED, completed: 1, total: 2 } });
    expect(run.getSnapshot().status).not.toHaveProperty('waiting');
    expect(onStatus).toHaveBeenLastCalledWith(expect.objectContaining({ id: 'dj_1', state: INTERRUPTED }), remote);
    expect(onError).not.toHaveBeenCalled();

    server.state.down = false;
    await vi.advanceTimersByTimeAsync(2 * RECONNECT_POLL_MS + 2000);
    expect(run.getSnapshot().status).toMatchObject({ state: 'completed', completed: 2 });
    expect(onError).not.toHaveBeenCalled();
    run.dispose();
  });

  it('after a reload shows a run that ended as it ended while its controller does not answer, and never records a guess of it', async () => {
    const server = controller([job('running', 1)]);
    server.state.down = true;
    const onStatus = vi.fn();
    const onError = vi.fn();
    const run = new JobRunner({ invoke: server.invoke, onError, onStatus, visibility });
    const lastSeen = status('completed', { id: 'dj_1', total: 10, completed: 10, success: 8, noStreetview: 2 });
    await run.restore('dj_1', remote, lastSeen);
    expect(run.getSnapshot()).toMatchObject({ jobId: 'dj_1', target: 'controller', status: lastSeen });
    expect(run.cancelNeedsCodeOf()).toBeNull();
    await vi.advanceTimersByTimeAsync(3 * RECONNECT_POLL_MS);
    // Nothing is asked again, said or recorded: the run's record already holds its end.
    expect(server.commands()).toEqual(['get_distributed_job']);
    expect(onStatus).not.toHaveBeenCalled();
    expect(onError).not.toHaveBeenCalled();
    run.dispose();
  });

  it('drops an interrupted run, saying so, once its controller answers that it no longer has it', async () => {
    const server = controller([job('running', 1)]);
    server.state.down = true;
    const onGone = vi.fn();
    const run = new JobRunner({ invoke: server.invoke, onError: vi.fn(), onGone, visibility });
    await run.restore('dj_1', remote, status('running', { id: 'dj_1', total: 2, completed: 1 }));
    expect(run.getSnapshot().status?.state).toBe(INTERRUPTED);
    await vi.advanceTimersByTimeAsync(2 * RECONNECT_POLL_MS);
    expect(run.getSnapshot().status?.state).toBe(INTERRUPTED);
    server.state.down = false;
    server.state.gone = true;
    await vi.advanceTimersByTimeAsync(2 * RECONNECT_POLL_MS);
    expect(run.getSnapshot()).toMatchObject({ jobId: null, status: null, gone: { jobId: 'dj_1', serverUrl: remote.serverUrl } });
    expect(onGone).toHaveBeenCalledWith('dj_1');
    const asked = server.commands().length;
    await vi.advanceTimersByTimeAsync(3 * RECONNECT_POLL_MS);
    expect(server.commands().length, 'no longer asked').toBe(asked);
    run.dispose();
  });

  it('sends a cancel of a run on a controller elsewhere only with a code: the run\'s own, else the one the tab has for it', async () => {
    const server = controller([job('running', 1)]);
    let tabCode = '';
    const run = new JobRunner({ invoke: server.invoke, onError: vi.fn(), visibility, pairingCodeFor: () => tabCode });
    // A run another tab of this browser started: its code stayed in that tab.
    await run.restore('dj_1', { target: 'worker', serverUrl: 'http://10.0.0.2:8787', pairingCode: '', name: '' });
    await vi.advanceTimersByTimeAsync(0);
    expect(run.cancelNeedsCodeOf()).toBe('http://10.0.0.2:8787');
    await run.cancel();
    expect(server.commands()).not.toContain('cancel_session_distributed_download');
    tabCode = 'TYPED-HERE';
    expect(run.cancelNeedsCodeOf()).toBeNull();
    await run.cancel();
    expect(server.calls).toContainEqual(['cancel_session_distributed_download', { serverUrl: 'http://10.0.0.2:8787', jobId: 'dj_1', pairingCode: 'TYPED-HERE' }]);
    run.dispose();

    // This machine's controller takes a cancel from here without one; the code of this tab's own setup, which the
    // run's start did not use, is not sent to it.
    const local = controller([job('running', 1)]);
    const here = new JobRunner({ invoke: local.invoke, onError: vi.fn(), visibility, pairingCodeFor: () => 'TAB-OWN-CODE' });
    await here.restore('dj_1', { target: 'controller', serverUrl: 'http://127.0.0.1:8787', pairingCode: '', name: '' });
    await vi.advanceTimersByTimeAsync(0);
    expect(here.cancelNeedsCodeOf()).toBeNull();
    await here.cancel();
    expect(local.calls).toContainEqual(['cancel_session_distributed_download', { serverUrl: 'http://127.0.0.1:8787', jobId: 'dj_1' }]);
    here.dispose();
  });

  it.each([
    [{ jobId: 'dj_1', target: 'controller', serverUrl: 'http://127.0.0.1:8787', pairingCode: '', name: 'Run' }, true],
    [{ jobId: 'dj_1', target: 'local', serverUrl: 'http://127.0.0.1:8787', pairingCode: '', name: '' }, false],
    [{ jobId: '', target: 'worker', serverUrl: 'http://10.0.0.2:8787', pairingCode: 'C', name: '' }, false],
    [{ jobId: 'dj_1', target: 'worker', serverUrl: 'http://10.0.0.2:8787', name: '' }, false],
    ['dj_1', false],
    [null, false],
  ])('reads back a stored remote run %j: %s', (value, valid) => {
    const run = storedRemoteRunOf(value);
    expect(run !== null).toBe(valid);
    if (run) expect(run).toEqual(value);
  });

  it('resumes locally whatever the target, since only a local job has files to resume', async () => {
    const server = controller([job('running', 0)]);
    const calls: string[] = [];
    const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
      calls.push(cmd);
      return cmd === 'resume_download' ? 'job-9' : (server.invoke as PassOn)(cmd, args);
    }) as InvokeFn;
    const run = new JobRunner({ invoke, onError: vi.fn(), visibility });
    await run.start({ ...FORM, workspaceRoot: '' }, 'resume', [], { kind: 'controller', url: '', name: '', pairingCode: '' });
    expect(calls[0]).toBe('resume_download');
    expect(run.getSnapshot().target).toBe('local');
    run.dispose();
  });
});

describe('distributed start arguments', () => {
  it.each([
    [{ kind: 'controller', url: 'http://10.0.0.2:8787', name: '  ', pairingCode: '' }, { serverUrl: 'http://127.0.0.1:8787' }],
    [{ kind: 'worker', url: ' http://10.0.0.2:8787 ', name: ' Run 1 ', pairingCode: ' CODE-1 ' }, { serverUrl: 'http://10.0.0.2:8787', name: 'Run 1', pairingCode: 'CODE-1' }],
    [{ kind: 'worker', url: '', name: '', pairingCode: '' }, { serverUrl: 'http://127.0.0.1:8787' }],
  ] as const)('%j', (target, expected) => {
    expect(distributedStartArgs({ zoom: 3 }, target)).toEqual({ config: { zoom: 3 }, ...expected });
  });
});
