import { describe, expect, it } from 'vitest';
import { defaultWorkerSetup } from '../storage/workerSetup';
import {
  type DistributedWorker,
  ENDED_WORKER_MEMORY_MS,
  endedWorkerProcesses,
  INVALID_CONTROLLER_URL,
  INVALID_PAIRING_CODE,
  jobListProgress,
  joinServerUrl,
  MISSING_PROXY_PORT,
  type NodeRuntimeStatus,
  pollPort,
  replaceWorker,
  startWorkerRequest,
  workerTakesPause,
  workersSeenHere,
} from './nodeStatus';

const SETUP = { ...defaultWorkerSetup('Garvik Worker'), proxyPort: 7890, maxWorkers: 4, controllerPort: 9000 };

describe('node status rules', () => {
  it.each([
    [80, 1024],
    [1023.6, 1024],
    [8787.4, 8787],
    [70000, 65535],
    [Number.NaN, 8787],
    [Number.POSITIVE_INFINITY, 8787],
  ])('polls port %s as %s', (port, expected) => {
    expect(pollPort(port)).toBe(expected);
  });

  it('names the first LAN address in a join command, else the loopback one on the setup port', () => {
    const status = { lanUrls: ['http://192.168.1.5:9000'] } as NodeRuntimeStatus;
    expect(joinServerUrl(status, 9000)).toBe('http://192.168.1.5:9000');
    expect(joinServerUrl({ lanUrls: [] } as unknown as NodeRuntimeStatus, 80)).toBe('http://127.0.0.1:1024');
    expect(joinServerUrl(null, 9000)).toBe('http://127.0.0.1:9000');
  });

  it('builds the worker start from the setup, trimming address, code and name', () => {
    expect(startWorkerRequest(SETUP, ' http://10.0.0.2:8787/ ', ' CODE_1 ', '  ')).toEqual({
      serverUrl: 'http://10.0.0.2:8787',
      pairingCode: 'CODE_1',
      nodeName: 'Garvik Worker',
      workers: 4,
      proxyPort: 7890,
      controllerPort: 9000,
    });
    expect(startWorkerRequest(SETUP, 'http://a', 'abcd', ' Box ').nodeName).toBe('Box');
  });

  it.each([
    [SETUP, 'ftp://10.0.0.2', 'abcd', INVALID_CONTROLLER_URL],
    [SETUP, 'http://', 'abcd', INVALID_CONTROLLER_URL],
    [SETUP, 'http://10.0.0.2', 'abc', INVALID_PAIRING_CODE],
    [SETUP, 'http://10.0.0.2', 'ab cd', INVALID_PAIRING_CODE],
    [{ ...SETUP, proxyPort: null }, 'http://10.0.0.2', 'abcd', MISSING_PROXY_PORT],
  ])('refuses a worker start (%#)', (setup, url, code, message) => {
    expect(() => startWorkerRequest(setup, url, code, '')).toThrow(message);
  });

  it('puts a paused worker in place of its entry and ignores an answer without one', () => {
    const list = [{ nodeId: 'node_a', state: 'idle' }, { nodeId: 'node_b', state: 'running' }];
    expect(replaceWorker(list, { nodeId: 'node_b', state: 'paused' })).toEqual([list[0], { nodeId: 'node_b', state: 'paused' }]);
    expect(replaceWorker(list, { nodeId: 'node_c', state: 'paused' })).toEqual(list);
    expect(replaceWorker(list, null)).toEqual(list);
  });
});

describe('a worker in the controller list', () => {
  it.each([
    [{ nodeId: 'n', state: 'idle' }, true],
    [{ nodeId: 'n', state: 'paused', paused: true }, true],
    // Left from an earlier start of the controller: nothing would ever carry the pause to it.
    [{ nodeId: 'n', state: 'offline' }, false],
    [{ nodeId: 'n', state: 'offline', paused: true }, false],
    [{ nodeId: 'n', online: false }, false],
    [{ nodeId: 'n', online: true }, true],
  ])('takes a pause or resume when it is %j: %s', (worker, takes) => {
    expect(workerTakesPause(worker)).toBe(takes);
  });
});

describe('a job in the controller list', () => {
  it.each([
    [{ total: 5, cancelled: 5 }, { done: 0, cancelled: 5, total: 5 }],
    [{ total: 5, completed: 2, skippedExisting: 1, failed: 1, cancelled: 1 }, { done: 4, cancelled: 1, total: 5 }],
    [undefined, { done: 0, cancelled: 0, total: 0 }],
  ])('%j reads as %j', (progress, shown) => {
    expect(jobListProgress(progress)).toEqual(shown);
  });
});

describe('worker processes of this device that ended', () => {
  const URL = 'http://127.0.0.1:8787';
  const process = (pid: number, startedAtMillis: number, nodeName = 'Garvik Worker', serverUrl = URL) => ({
    serverUrl,
    nodeName,
    pid,
    startedAtMillis,
    command: '',
    logPath: null,
  });
  const node = (nodeId: string, registeredAtMillis: number, extra: Partial<DistributedWorker> = {}): DistributedWorker => ({
    nodeId,
    name: 'Garvik Worker',
    state: 'running',
    online: true,
    registeredAtMillis,
    current: { jobId: 'job_1', taskId: 't_1', panoid: 'PANO' },
    ...extra,
  });
  const shown = (workers: DistributedWorker[], ended: ReturnType<typeof endedWorkerProcesses>) =>
    workersSeenHere(workers, { online: workers.filter((w) => w.online).length, total: workers.length }, `${URL}/`, ended);

  it('shows the node of a stopped process offline at once, with no task, and counts it out of the online ones', () => {
    const ended = endedWorkerProcesses([], [process(41, 1_000)], [], 9_000);
    const { workers, summary } = shown([node('node_old', 1_500), node('node_remote', 500, { name: 'Other' })], ended);
    expect(workers.map((w) => [w.nodeId, w.state, w.online, w.current ?? null])).toEqual([
      ['node_old', 'offline', false, null],
      ['node_remote', 'running', true, { jobId: 'job_1', taskId: 't_1', panoid: 'PANO' }],
    ]);
    expect(summary).toEqual({ online: 1, total: 2 });
  });

  it.each([
    ['the replaced process registered before its successor started', 1_500, 'offline'],
    ['the successor, registered even before the page saw the start answered', 5_200, 'running'],
    ['the successor, registered before garvik recorded its start (it stopped the old one first)', 4_800, 'running'],
    ['a node of that name registered well before the process started (another worker)', -5_000, 'running'],
  ])('a worker replaced by a newer one for the same controller: %s', (_, registered, state) => {
    const ended = endedWorkerProcesses([], [process(41, 1_000)], [process(42, 5_000)], 6_000);
    expect(ended).toMatchObject([{ nodeName: 'Garvik Worker', successorStartedAtMillis: 5_000 }]);
    expect(shown([node('node_x', registered)], ended).workers[0].state).toBe(state);
  });

  it('learns a later successor, keeps nothing past its memory, and leaves other controllers and names alone', () => {
    let ended = endedWorkerProcesses([], [process(41, 1_000), process(43, 1_000, 'Garvik Worker', 'http://10.0.0.2:8787')], [], 2_000);
    expect(ended).toHaveLength(2);
    ended = endedWorkerProcesses(ended, [], [process(44, 3_000)], 3_100);
    expect(ended.map((entry) => entry.successorStartedAtMillis)).toEqual([3_000, null]);
    expect(shown([node('node_other', 1_500, { name: 'Kept' })], ended).workers[0].state).toBe('running');
    expect(endedWorkerProcesses(ended, [], [], 2_000 + ENDED_WORKER_MEMORY_MS)).toEqual([]);
  });
});
