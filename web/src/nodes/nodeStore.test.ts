import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../storage/kv';
import { defaultWorkerSetup } from '../storage/workerSetup';
import { controllerDown, controllerOutside, NodeStore, staleFactsCleared } from './nodeStore';

const visibility = { isVisible: () => true, subscribe: () => () => undefined };
const SETUP = { ...defaultWorkerSetup('Garvik Worker'), controllerPort: 9100, proxyPort: 7890 };

/** Answers by command; a function answer sees the arguments, an Error is thrown, a held command waits. */
function fakeServer(answers: Record<string, unknown>) {
  const calls: [string, Record<string, unknown>][] = [];
  const held = new Map<string, () => void>();
  const hold = new Set<string>();
  const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    if (hold.has(cmd)) await new Promise<void>((resolve) => held.set(cmd, resolve));
    const answer = answers[cmd];
    if (answer instanceof Error) throw answer;
    return (typeof answer === 'function' ? answer(args) : answer) as never;
  };
  return { invoke, calls, hold, held, commands: () => calls.map(([cmd]) => cmd) };
}

const RUNNING = { controllerRunning: true, workers: [], lanUrls: ['http://10.0.0.9:9100'] };
const WORKERS = { workers: [{ nodeId: 'node_aaa', state: 'idle' }], summary: { online: 1, total: 1 } };

function store(server: ReturnType<typeof fakeServer>, onError = vi.fn(), onServiceCheck = vi.fn()) {
  return new NodeStore({ invoke: server.invoke, onError, onServiceCheck, visibility });
}

describe('node store', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('polls the status every 2 s once a port is known; a later port changes only the next request', async () => {
    const server = fakeServer({ get_node_runtime_status: RUNNING });
    const nodes = store(server);
    nodes.watch(80);
    await vi.advanceTimersByTimeAsync(0);
    nodes.watch(9100);
    await vi.advanceTimersByTimeAsync(2000);
    expect(server.calls).toEqual([
      ['get_node_runtime_status', { controllerPort: 1024 }],
      ['get_node_runtime_status', { controllerPort: 9100 }],
    ]);
    expect(nodes.getSnapshot().status).toEqual(RUNNING);
  });

  it('asks the lists only while shown, the workers only while the controller runs; a failed poll keeps the last lists', async () => {
    const answers: Record<string, unknown> = {
      get_node_runtime_status: RUNNING,
      get_distributed_workers: WORKERS,
      get_distributed_jobs: { jobs: [{ jobId: 'job_1', state: 'running' }] },
    };
    const server = fakeServer(answers);
    const nodes = store(server);
    nodes.watch(9100);
    await vi.advanceTimersByTimeAsync(0);
    const hide = nodes.showLists();
    await vi.advanceTimersByTimeAsync(0);
    expect(server.calls.slice(1)).toEqual([
      ['get_node_runtime_status', { controllerPort: 9100 }],
      ['get_distributed_workers', { serverUrl: 'http://127.0.0.1:9100' }],
      ['get_distributed_jobs', { serverUrl: 'http://127.0.0.1:9100', limit: 20 }],
    ]);
    answers.get_distributed_workers = new Error('down');
    answers.get_distributed_jobs = new Error('down');
    await vi.advanceTimersByTimeAsync(2000);
    expect(server.commands().slice(4)).toEqual(['get_node_runtime_status', 'get_distributed_workers', 'get_distributed_jobs']);
    expect(nodes.getSnapshot()).toMatchObject({ workers: WORKERS.workers, summary: { online: 1, total: 1 } });
    expect(nodes.getSnapshot().jobs).toHaveLength(1);
    // Once the controller no longer runs, its workers are not asked for.
    answers.get_node_runtime_status = { ...RUNNING, controllerRunning: false };
    await vi.advanceTimersByTimeAsync(2000);
    expect(server.commands().slice(7)).toEqual(['get_node_runtime_status', 'get_distributed_jobs']);
    hide();
    await vi.advanceTimersByTimeAsync(2000);
    expect(server.commands().slice(9)).toEqual(['get_node_runtime_status']);
  });

  it('drops the lists when no view shows them, so a view coming back shows the next answer rather than its last visit', async () => {
    const answers: Record<string, unknown> = {
      get_node_runtime_status: RUNNING,
      get_distributed_workers: WORKERS,
      get_distributed_jobs: { jobs: [{ jobId: 'job_1', state: 'running' }] },
    };
    const server = fakeServer(answers);
    const nodes = store(server);
    nodes.watch(9100);
    let hide = nodes.showLists();
    await vi.advanceTimersByTimeAsync(0);
    expect(nodes.getSnapshot()).toMatchObject({ workers: WORKERS.workers, listsCurrent: true });
    hide();
    expect(nodes.getSnapshot()).toMatchObject({ workers: [], summary: null, jobs: [], listsCurrent: false });

    // Back while the worker is paused: nothing from before shows, then the paused worker does.
    const paused = { workers: [{ nodeId: 'node_aaa', state: 'paused' }], summary: { online: 1, total: 1 } };
    answers.get_distributed_workers = paused;
    server.hold.add('get_distributed_jobs');
    hide = nodes.showLists();
    await vi.advanceTimersByTimeAsync(0);
    expect(nodes.getSnapshot()).toMatchObject({ workers: paused.workers, listsCurrent: false });
    // Left before the jobs came: their answer no longer lands in lists nobody keeps current.
    hide();
    server.held.get('get_distributed_jobs')?.();
    await vi.advanceTimersByTimeAsync(0);
    expect(nodes.getSnapshot()).toMatchObject({ workers: [], jobs: [], listsCurrent: false });
  });

  it('asks the job list alone for a job watcher, only while the controller runs, and tells it the lists a view asks for too', async () => {
    const listing = { jobs: [{ jobId: 'job_1', state: 'running' }] };
    const answers: Record<string, unknown> = { get_node_runtime_status: RUNNING, get_distributed_workers: WORKERS, get_distributed_jobs: listing };
    const server = fakeServer(answers);
    const nodes = store(server);
    const heard = vi.fn();
    nodes.watch(9100);
    const unwatch = nodes.watchJobs(heard);
    await vi.advanceTimersByTimeAsync(0);
    expect(server.commands()).toEqual(['get_node_runtime_status', 'get_distributed_jobs']);
    expect(heard).toHaveBeenLastCalledWith(listing.jobs, 'http://127.0.0.1:9100');
    // What a watcher hears is not a list on show: a view coming later waits for its own answer. That the controller
    // answered is known all the same.
    expect(nodes.getSnapshot()).toMatchObject({ jobs: [], answering: true, listsCurrent: false });

    answers.get_node_runtime_status = { ...RUNNING, controllerRunning: false };
    await vi.advanceTimersByTimeAsync(2000);
    expect(server.commands().slice(2)).toEqual(['get_node_runtime_status']);

    answers.get_node_runtime_status = RUNNING;
    const hide = nodes.showLists();
    await vi.advanceTimersByTimeAsync(0);
    expect(heard).toHaveBeenCalledTimes(2);
    unwatch();
    await vi.advanceTimersByTimeAsync(2000);
    expect(heard).toHaveBeenCalledTimes(2);
    hide();
  });

  it('reads a controller that answers its lists as running, though this machine reads none of its own running (one started by hand)', async () => {
    const listing = { jobs: [{ jobId: 'job_1', state: 'running' }] };
    const answers: Record<string, unknown> = {
      get_node_runtime_status: { ...RUNNING, controllerRunning: false },
      get_distributed_workers: WORKERS,
      get_distributed_jobs: listing,
    };
    const server = fakeServer(answers);
    const nodes = store(server);
    nodes.watch(9100);
    await vi.advanceTimersByTimeAsync(0);
    server.hold.add('get_distributed_jobs');
    nodes.showLists();
    await vi.advanceTimersByTimeAsync(0);
    // Not asked yet: nothing is said of it either way.
    expect(controllerDown(nodes.getSnapshot())).toBe(false);
    expect(nodes.getSnapshot().listsCurrent).toBe(false);
    server.hold.delete('get_distributed_jobs');
    server.held.get('get_distributed_jobs')?.();
    await vi.advanceTimersByTimeAsync(0);
    expect(controllerDown(nodes.getSnapshot())).toBe(false);
    expect(controllerOutside(nodes.getSnapshot())).toBe(true);
    expect(nodes.getSnapshot()).toMatchObject({ jobs: listing.jobs, listsCurrent: true });
    // Having answered, it is asked for its workers as well.
    await vi.advanceTimersByTimeAsync(2000);
    expect(nodes.getSnapshot()).toMatchObject({ workers: WORKERS.workers, summary: { online: 1, total: 1 } });

    // Silent: down, and its jobs read as nothing runs there.
    answers.get_distributed_jobs = new Error('Failed to connect');
    await vi.advanceTimersByTimeAsync(2000);
    expect(controllerDown(nodes.getSnapshot())).toBe(true);
    expect(controllerOutside(nodes.getSnapshot())).toBe(false);
  });

  it('runs one controller start at a time, then checks the service once for callers that ask meanwhile', async () => {
    const check = { ok: true, message: 'Service is ready.', warnings: [] };
    const server = fakeServer({ start_controller_node: RUNNING, get_node_runtime_status: RUNNING, check_service_status: check });
    const onServiceCheck = vi.fn();
    const nodes = store(server, vi.fn(), onServiceCheck);
    nodes.watch(9100);
    await vi.advanceTimersByTimeAsync(0);
    server.hold.add('check_service_status');
    const first = nodes.startController({ ...SETUP, pairingCode: ' CODE-1 ' });
    expect(await nodes.startController(SETUP)).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    const second = nodes.checkService();
    server.held.get('check_service_status')?.();
    expect(await first).toBe(true);
    expect(await second).toEqual(check);
    const sent = server.calls.filter(([cmd]) => cmd !== 'get_node_runtime_status');
    expect(sent).toEqual([
      ['start_controller_node', { pairingCode: 'CODE-1', controllerPort: 9100, proxyPort: 7890 }],
      ['check_service_status', { serverUrl: 'http://127.0.0.1:9100' }],
    ]);
    expect(onServiceCheck).toHaveBeenCalledTimes(1);
    expect(nodes.getSnapshot().busy).toBe(false);
  });

  it.each([
    ['runs with another code', new Error('Controller rejected this connection: invalid_pairing_code'), 'codeRefused', 0],
    ['did not start', new Error('Garvik controller service did not become ready in time.'), 'failed', 1],
    ['started', RUNNING, 'ready', 0],
  ])('tells a start for a view of its own work whether the controller %s; only a failure is an error', async (_name, answer, use, errors) => {
    const server = fakeServer({
      start_controller_node: answer,
      get_node_runtime_status: RUNNING,
      check_service_status: { ok: true, message: 'Service is ready.', warnings: [] },
    });
    const onError = vi.fn();
    const nodes = store(server, onError);
    nodes.watch(9100);
    await vi.advanceTimersByTimeAsync(0);
    // A start of the Workers view under way is waited for, not taken for a start that failed.
    server.hold.add('start_controller_node');
    const pressed = nodes.startController(SETUP);
    const used = nodes.startControllerForUse({ ...SETUP, pairingCode: ' GARVIK-tab-one ' });
    await vi.advanceTimersByTimeAsync(0);
    server.held.get('start_controller_node')?.();
    server.hold.clear();
    await pressed;
    expect(await used).toBe(use);
    expect(server.calls.filter(([cmd]) => cmd === 'start_controller_node').map(([, args]) => args.pairingCode)).toEqual([
      SETUP.pairingCode,
      'GARVIK-tab-one',
    ]);
    // The Workers view's own press still reports what it met; the start for the view's work only a failure.
    expect(onError).toHaveBeenCalledTimes(errors + (answer instanceof Error ? 1 : 0));
  });

  it('keeps the refusal met by a start as the answer to the code while any view compares it, without asking again', async () => {
    const refusal = 'Controller rejected this connection: invalid_pairing_code';
    // Started elsewhere and adopted: nothing in the status tells that it was started again with another code.
    const answers: Record<string, unknown> = {
      get_node_runtime_status: RUNNING,
      check_controller_pairing: { accepted: true, refusal: null },
      start_controller_node: new Error(refusal),
    };
    const server = fakeServer(answers);
    const nodes = store(server);
    nodes.watch(9100);
    await vi.advanceTimersByTimeAsync(0);
    const collection = nodes.comparePairingWhileShown('GARVIK-tab-one');
    const download = nodes.comparePairingWhileShown('GARVIK-tab-one');
    await vi.advanceTimersByTimeAsync(0);
    const asked = () => server.commands().filter((cmd) => cmd === 'check_controller_pairing').length;
    expect(nodes.getSnapshot().pairing).toMatchObject({ accepted: true });

    expect(await nodes.startControllerForUse({ ...SETUP, pairingCode: 'GARVIK-tab-one' })).toBe('codeRefused');
    await vi.advanceTimersByTimeAsync(4000);
    expect(nodes.getSnapshot().pairing).toMatchObject({ code: 'GARVIK-tab-one', accepted: false, refusal });
    expect(asked()).toBe(1);
    download();
    await vi.advanceTimersByTimeAsync(2000);
    expect(nodes.getSnapshot().pairing).toMatchObject({ accepted: false });
    collection();
    expect(nodes.getSnapshot().pairing).toBeNull();
  });

  it('asks again about the code when the controller it started was started again between two polls', async () => {
    const answers: Record<string, unknown> = {
      get_node_runtime_status: { ...RUNNING, controllerManaged: true, controllerStartedAtMillis: 1 },
      check_controller_pairing: { accepted: true, refusal: null },
    };
    const nodes = store(fakeServer(answers));
    nodes.watch(9100);
    await vi.advanceTimersByTimeAsync(0);
    nodes.comparePairing('GARVIK-tab-one');
    await vi.advanceTimersByTimeAsync(0);
    expect(nodes.getSnapshot().pairing).toMatchObject({ accepted: true });
    // Another tab pressed "Stop controller and workers", then "Start controller" with its own code.
    answers.get_node_runtime_status = { ...RUNNING, controllerManaged: true, controllerStartedAtMillis: 2 };
    answers.check_controller_pairing = { accepted: false, refusal: 'Controller rejected this connection: invalid_pairing_code' };
    await vi.advanceTimersByTimeAsync(2000);
    expect(nodes.getSnapshot().pairing).toMatchObject({ code: 'GARVIK-tab-one', accepted: false });
  });

  it('sends a blank pairing code of the local service as none, and no proxy port as null', async () => {
    const server = fakeServer({ ensure_local_service: RUNNING });
    await store(server).ensureLocalService({ ...SETUP, pairingCode: '   ', proxyPort: null });
    expect(server.calls).toEqual([['ensure_local_service', { controllerPort: 9100, proxyPort: null, pairingCode: null }]]);
  });

  it('starts a worker for a remote controller and remembers it; a bad setup sends nothing', async () => {
    const channel = { ok: true, controllerName: 'C', protocolVersion: 'p3.2', latencyMs: 3, bytesPerSecond: 1, megabitsPerSecond: 0, probeBytes: 8388608 };
    const server = fakeServer({ start_worker_node: { runtime: RUNNING, channel }, get_node_runtime_status: RUNNING });
    const onError = vi.fn();
    const nodes = store(server, onError);
    const save = vi.fn();
    const target = { serverUrl: 'http://10.0.0.2:8787/', pairingCode: 'CODE-2', nodeName: 'Box', remember: true };
    expect(await nodes.startWorker(SETUP, target, save)).toBe(true);
    // Node polling starts with the worker.
    expect(server.commands()).toContain('get_node_runtime_status');
    expect(server.calls.find(([cmd]) => cmd === 'start_worker_node')).toEqual([
      'start_worker_node',
      { request: { serverUrl: 'http://10.0.0.2:8787', pairingCode: 'CODE-2', nodeName: 'Box', workers: 8, proxyPort: 7890, controllerPort: 9100 } },
    ]);
    expect(save.mock.calls[0][0].pairedControllers[0]).toMatchObject({ url: 'http://10.0.0.2:8787', pairingCode: 'CODE-2' });
    expect(nodes.getSnapshot().channel).toEqual(channel);

    server.calls.length = 0;
    expect(await nodes.startWorker({ ...SETUP, proxyPort: null }, target, save)).toBe(false);
    expect(server.commands()).not.toContain('start_worker_node');
    expect(onError).toHaveBeenCalledTimes(1);
  });

  it('stops the worker of one controller and shows the status that remains', async () => {
    const remaining = { ...RUNNING, workers: [{ serverUrl: 'http://10.0.0.3:8787', nodeName: 'B', pid: 12, startedAtMillis: 1, command: 'w' }] };
    const server = fakeServer({ stop_worker_node: remaining, get_node_runtime_status: remaining });
    const nodes = store(server);
    nodes.watch(9100);
    await vi.advanceTimersByTimeAsync(0);
    expect(await nodes.stopWorker('http://10.0.0.2:8787')).toBe(true);
    expect(server.calls.find(([cmd]) => cmd === 'stop_worker_node')?.[1]).toEqual({
      controllerPort: 9100,
      serverUrl: 'http://10.0.0.2:8787',
    });
    expect(nodes.getSnapshot()).toMatchObject({ status: remaining, busy: false });
  });

  it('shows the node of a worker process it stopped or replaced offline at once, and names the replaced one', async () => {
    vi.setSystemTime(100_000);
    const LOCAL = 'http://127.0.0.1:9100';
    const entry = (pid: number, startedAtMillis: number) => ({ serverUrl: LOCAL, nodeName: 'Garvik Worker', pid, startedAtMillis, command: 'w', logPath: null });
    const node = (nodeId: string, registeredAtMillis: number) => ({
      nodeId,
      name: 'Garvik Worker',
      state: 'running',
      online: true,
      registeredAtMillis,
      current: { jobId: 'job_1', taskId: 't_1', panoid: 'PANO' },
    });
    const first = { ...RUNNING, workers: [entry(41, 90_000)] };
    const channel = { ok: true, controllerName: 'C', protocolVersion: 'p3.2', latencyMs: 3, bytesPerSecond: 1, megabitsPerSecond: 0, probeBytes: 8388608 };
    const answers: Record<string, unknown> = {
      get_node_runtime_status: first,
      get_distributed_jobs: { jobs: [] },
      // The controller still counts the first worker online: its heartbeat window has not run out.
      get_distributed_workers: { workers: [node('node_first', 91_000)], summary: { online: 1, total: 1 } },
    };
    const server = fakeServer(answers);
    const nodes = store(server);
    nodes.watch(9100);
    nodes.showLists();
    await vi.advanceTimersByTimeAsync(0);
    expect(nodes.getSnapshot().summary).toEqual({ online: 1, total: 1 });

    // A second worker for the same controller replaces the first; the new node registers before the answer.
    const second = { ...RUNNING, workers: [entry(42, 100_000)] };
    answers.start_worker_node = { runtime: second, channel };
    answers.get_node_runtime_status = second;
    answers.get_distributed_workers = { workers: [node('node_first', 91_000), node('node_second', 100_050)], summary: { online: 2, total: 2 } };
    await vi.advanceTimersByTimeAsync(100);
    expect(await nodes.startWorker(SETUP, { serverUrl: LOCAL, pairingCode: SETUP.pairingCode, nodeName: '', remember: false }, vi.fn())).toBe(true);
    expect(nodes.getSnapshot().replaced).toEqual([entry(41, 90_000)]);
    await vi.advanceTimersByTimeAsync(0);
    expect(nodes.getSnapshot().workers.map((w) => [w.nodeId, w.state, w.current ?? null])).toEqual([
      ['node_first', 'offline', null],
      ['node_second', 'running', { jobId: 'job_1', taskId: 't_1', panoid: 'PANO' }],
    ]);
    expect(nodes.getSnapshot().summary).toEqual({ online: 1, total: 2 });

    // Stopped from the page: offline with the stop's answer, before the controller lists anything new.
    const none = { ...RUNNING, workers: [] };
    answers.stop_worker_node = none;
    answers.get_node_runtime_status = none;
    server.hold.add('get_distributed_workers');
    expect(await nodes.stopWorker(LOCAL)).toBe(true);
    expect(nodes.getSnapshot().workers.every((w) => w.state === 'offline' && w.online === false)).toBe(true);
    expect(nodes.getSnapshot().summary).toEqual({ online: 0, total: 2 });
    // The word of the replacement goes with the worker that replaced it.
    expect(nodes.getSnapshot().replaced).toEqual([]);
  });

  it('puts the answer of a pause in place of the worker, and clears the busy node when it fails', async () => {
    const answers: Record<string, unknown> = {
      get_node_runtime_status: RUNNING,
      get_distributed_workers: WORKERS,
      get_distributed_jobs: { jobs: [] },
      set_distributed_worker_paused: { worker: { nodeId: 'node_aaa', state: 'paused' } },
    };
    const server = fakeServer(answers);
    const onError = vi.fn();
    const nodes = store(server, onError);
    nodes.watch(9100);
    nodes.showLists();
    await vi.advanceTimersByTimeAsync(0);
    await nodes.setPaused('node_aaa', true);
    expect(server.calls.find(([cmd]) => cmd === 'set_distributed_worker_paused')?.[1]).toEqual({
      serverUrl: 'http://127.0.0.1:9100',
      nodeId: 'node_aaa',
      paused: true,
    });
    expect(nodes.getSnapshot().workers).toEqual([{ nodeId: 'node_aaa', state: 'paused' }]);
    answers.set_distributed_worker_paused = new Error('Service returned 404 Not Found: {}');
    await nodes.setPaused('node_aaa', false);
    expect(nodes.getSnapshot()).toMatchObject({ pausingNode: null, workers: [{ nodeId: 'node_aaa', state: 'paused' }] });
    expect(onError).toHaveBeenCalledTimes(1);
  });

  it('shows a job as cancelling until the controller lists it ended, and takes that back when the cancel fails', async () => {
    const answers: Record<string, unknown> = {
      get_node_runtime_status: { ...RUNNING, controllerRunning: false },
      get_distributed_jobs: { jobs: [{ jobId: 'job_1', state: 'running' }] },
      cancel_session_distributed_download: new Error('下载任务编号无效'),
    };
    const server = fakeServer(answers);
    const nodes = store(server);
    nodes.watch(9100);
    nodes.showLists();
    await vi.advanceTimersByTimeAsync(0);
    server.hold.add('cancel_session_distributed_download');
    const failing = nodes.cancelJob('job_1');
    expect(nodes.getSnapshot().cancellingJobs).toEqual(['job_1']);
    server.held.get('cancel_session_distributed_download')?.();
    await failing;
    expect(nodes.getSnapshot().cancellingJobs).toEqual([]);

    server.hold.clear();
    answers.cancel_session_distributed_download = { jobId: 'job_1', state: 'cancelled' };
    await nodes.cancelJob('job_1');
    await vi.advanceTimersByTimeAsync(0);
    expect(nodes.getSnapshot().cancellingJobs).toEqual(['job_1']);
    answers.get_distributed_jobs = { jobs: [{ jobId: 'job_1', state: 'cancelled' }] };
    await vi.advanceTimersByTimeAsync(2000);
    expect(nodes.getSnapshot().cancellingJobs).toEqual([]);
  });

  it('forgets what it knew of the controller and the worker channel once they stop, and keeps it while they run', async () => {
    const channel = { ok: true, controllerName: 'Desk', protocolVersion: 'p3.2', latencyMs: 2, bytesPerSecond: 1, megabitsPerSecond: 90, probeBytes: 8388608 };
    const worker = { serverUrl: 'http://127.0.0.1:9100', nodeName: 'Box', pid: 12, startedAtMillis: 1, command: 'w' };
    const withWorker = { ...RUNNING, workers: [worker] };
    const answers: Record<string, unknown> = {
      get_node_runtime_status: RUNNING,
      start_controller_node: RUNNING,
      check_service_status: { ok: true, message: 'Service is reachable.', warnings: [] },
      start_worker_node: { runtime: withWorker, channel },
      get_distributed_workers: WORKERS,
      get_distributed_jobs: { jobs: [{ jobId: 'job_1', state: 'running' }] },
      stop_local_service: 2,
    };
    const server = fakeServer(answers);
    const nodes = store(server);
    nodes.watch(9100);
    nodes.showLists();
    await nodes.startController(SETUP);
    const local = { serverUrl: 'http://127.0.0.1:9100/', pairingCode: 'CODE-1', nodeName: 'Box', remember: false };
    await nodes.startWorker(SETUP, local, vi.fn());
    answers.get_node_runtime_status = withWorker;
    await vi.advanceTimersByTimeAsync(2000);
    expect(nodes.getSnapshot()).toMatchObject({ channel, serviceCheck: { message: 'Service is reachable.' }, workers: WORKERS.workers });
    expect(nodes.getSnapshot().jobs).toHaveLength(1);

    // Stopped from the page: the lists and checks of what ran are gone at once, and stay gone while it is down.
    answers.get_node_runtime_status = { ...RUNNING, controllerRunning: false };
    answers.get_distributed_jobs = new Error('down');
    expect(await nodes.stopLocalService()).toBe(true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(nodes.getSnapshot()).toMatchObject({ channel: null, serviceCheck: null, workers: [], summary: null, jobs: [] });
  });

  it.each([
    ['stopped from the page', (nodes: NodeStore) => nodes.stopLocalService()],
    ['seen stopped by a poll', () => vi.advanceTimersByTimeAsync(2000)],
  ])('withdraws the service check once its controller is %s, and not before', async (_name, stop) => {
    const answers: Record<string, unknown> = {
      get_node_runtime_status: RUNNING,
      start_controller_node: RUNNING,
      check_service_status: { ok: true, message: 'Service is reachable.', warnings: [] },
      stop_local_service: 1,
    };
    const onServiceCheckGone = vi.fn();
    const nodes = new NodeStore({ invoke: fakeServer(answers).invoke, onError: vi.fn(), onServiceCheckGone, visibility });
    nodes.watch(9100);
    await nodes.startController(SETUP);
    await vi.advanceTimersByTimeAsync(2000);
    expect(onServiceCheckGone).not.toHaveBeenCalled();
    answers.get_node_runtime_status = { ...RUNNING, controllerRunning: false };
    await stop(nodes);
    await vi.advanceTimersByTimeAsync(2000);
    expect(onServiceCheckGone).toHaveBeenCalledTimes(1);
  });

  it('tells once when the controller answers again, after a stop or after its lists went unanswered, and says it is down meanwhile', async () => {
    const answers: Record<string, unknown> = {
      get_node_runtime_status: RUNNING,
      start_controller_node: RUNNING,
      check_service_status: { ok: true, message: 'Service is reachable.', warnings: [] },
      get_distributed_workers: WORKERS,
      get_distributed_jobs: { jobs: [] },
    };
    const onControllerBack = vi.fn();
    const nodes = new NodeStore({ invoke: fakeServer(answers).invoke, onError: vi.fn(), onControllerBack, visibility });
    nodes.watch(9100);
    nodes.showLists();
    await vi.advanceTimersByTimeAsync(0);
    expect(controllerDown(nodes.getSnapshot())).toBe(false);

    // Running, but its lists go unanswered: down, and back once they answer.
    answers.get_distributed_jobs = new Error('down');
    await vi.advanceTimersByTimeAsync(2000);
    expect(controllerDown(nodes.getSnapshot())).toBe(true);
    answers.get_distributed_jobs = { jobs: [] };
    await vi.advanceTimersByTimeAsync(2000);
    expect(controllerDown(nodes.getSnapshot())).toBe(false);
    expect(onControllerBack).toHaveBeenCalledTimes(1);

    // Stopped, then started from the page: back as soon as the start answers, not again with the polls after it.
    answers.get_node_runtime_status = { ...RUNNING, controllerRunning: false };
    answers.get_distributed_jobs = new Error('down');
    await vi.advanceTimersByTimeAsync(4000);
    expect(controllerDown(nodes.getSnapshot())).toBe(true);
    expect(onControllerBack).toHaveBeenCalledTimes(1);
    answers.get_node_runtime_status = RUNNING;
    await nodes.startController(SETUP);
    expect(onControllerBack).toHaveBeenCalledTimes(2);
    answers.get_distributed_jobs = { jobs: [] };
    await vi.advanceTimersByTimeAsync(4000);
    expect(controllerDown(nodes.getSnapshot())).toBe(false);
    expect(onControllerBack).toHaveBeenCalledTimes(3);
  });

  it.each([
    ['the controller stops', { controllerRunning: false, workers: [] }, ['serviceCheck', 'workers', 'summary', 'jobs', 'cancellingJobs', 'channel']],
    ['the worker of the measured controller stops', { controllerRunning: true, workers: [{ serverUrl: 'http://10.0.0.3:8787' }] }, ['channel']],
    ['both keep running (the address spelled with a slash)', { controllerRunning: true, workers: [{ serverUrl: 'http://10.0.0.2:8787/' }] }, []],
  ])('clears stale facts when %s', (_name, now, cleared) => {
    const previous = {
      status: { ...RUNNING, workers: [] },
      workers: [{ nodeId: 'node_a' }],
      summary: { online: 1, total: 1 },
      jobs: [{ jobId: 'job_1', state: 'running' }],
      channel: { controllerName: 'C' },
      serviceCheck: { message: 'Service is reachable.' },
      busy: false,
      pausingNode: null,
      cancellingJobs: ['job_1'],
    } as never;
    const status = { ...RUNNING, ...now } as never;
    expect(Object.keys(staleFactsCleared(previous, status, 'http://10.0.0.2:8787')).sort()).toEqual([...cleared].sort());
  });
  it('asks the running controller once per code and start whether it takes the code, and starts no local worker it refuses', async () => {
    const answers: Record<string, unknown> = {
      get_node_runtime_status: RUNNING,
      check_controller_pairing: ({ pairingCode }: { pairingCode: string }) =>
        pairingCode === 'GARVIK-good-code'
          ? { accepted: true }
          : { accepted: false, refusal: 'Controller rejected this connection: invalid_pairing_code' },
    };
    const server = fakeServer(answers);
    const nodes = store(server);
    nodes.watch(9100);
    await vi.advanceTimersByTimeAsync(0);
    // Nothing is asked before a view compares a code, nor for a code that could not be one.
    expect(server.commands()).not.toContain('check_controller_pairing');
    nodes.comparePairing('ab');
    await vi.advanceTimersByTimeAsync(0);
    expect(server.commands()).not.toContain('check_controller_pairing');

    nodes.comparePairing(' GARVIK-new-code ');
    await vi.advanceTimersByTimeAsync(4000);
    const asked = () => server.calls.filter(([cmd]) => cmd === 'check_controller_pairing').map(([, args]) => args);
    expect(asked()).toEqual([{ serverUrl: 'http://127.0.0.1:9100', pairingCode: 'GARVIK-new-code' }]);
    expect(nodes.getSnapshot().pairing).toMatchObject({ code: 'GARVIK-new-code', accepted: false });

    const save = vi.fn();
    const local = { serverUrl: 'http://127.0.0.1:9100', pairingCode: 'GARVIK-new-code', nodeName: 'Here', remember: false };
    expect(await nodes.startWorker({ ...SETUP, pairingCode: 'GARVIK-new-code' }, local, save)).toBe(false);
    expect(server.commands()).not.toContain('start_worker_node');

    // Another code is asked about at once; a controller that stopped and came back is asked again.
    nodes.comparePairing('GARVIK-good-code');
    await vi.advanceTimersByTimeAsync(0);
    expect(nodes.getSnapshot().pairing).toMatchObject({ code: 'GARVIK-good-code', accepted: true });
    answers.get_node_runtime_status = { ...RUNNING, controllerRunning: false };
    await vi.advanceTimersByTimeAsync(2000);
    expect(nodes.getSnapshot().pairing).toBeNull();
    answers.get_node_runtime_status = RUNNING;
    await vi.advanceTimersByTimeAsync(2000);
    expect(asked().map((args) => args.pairingCode)).toEqual(['GARVIK-new-code', 'GARVIK-good-code', 'GARVIK-good-code']);
  });
});

describe('a stop of the local controller asked in another tab', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('is a stop this tab knows of, until it sees a controller started since', async () => {
    const shared = new MemoryStorage();
    let status = { ...RUNNING, controllerManaged: true, controllerStartedAtMillis: 111 };
    const answers: Record<string, unknown> = {
      get_node_runtime_status: () => status,
      stop_local_service: 1,
      start_controller_node: () => status,
      check_service_status: { ok: true, message: 'Service is reachable.', warnings: [] },
    };
    const tab = () => new NodeStore({ invoke: fakeServer(answers).invoke, onError: vi.fn(), visibility, stopNotes: shared });
    const [stopping, other] = [tab(), tab()];
    for (const nodes of [stopping, other]) nodes.watch(9100);
    await vi.advanceTimersByTimeAsync(0);
    expect(other.stopWasAsked()).toBe(false);

    // The other tab has not polled since: it still sees the controller running, and knows it was asked to stop.
    expect(await stopping.stopLocalService()).toBe(true);
    expect(other.getSnapshot().status?.controllerRunning).toBe(true);
    expect(other.stopWasAsked()).toBe(true);
    // A tab that has not seen the controller yet takes the note for nothing.
    expect(tab().stopWasAsked()).toBe(false);

    // Started again (here from the stopping tab): the controller the other tab sees next is another one.
    status = { ...status, controllerStartedAtMillis: 222 };
    await stopping.startController(SETUP);
    expect(stopping.stopWasAsked()).toBe(false);
    expect(other.stopWasAsked()).toBe(false);
    // So is one started some other way, once seen, whatever the note says.
    shared.setItem('garvik.localControllerStop.v1', JSON.stringify({ port: 9100, startedAtMillis: 111 }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(other.stopWasAsked()).toBe(false);
  });
});
