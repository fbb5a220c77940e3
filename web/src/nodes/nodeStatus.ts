import {
  type ControllerJobProgress,
  type DistributedWorker,
  FINISHED_CONTROLLER_JOB_STATES,
  type NodeRuntimeStatus,
  type StartWorkerNodeRequest,
  type WorkerProcessInfo,
} from '../shell/commands.generated';
import {
  isValidControllerUrl,
  isValidPairingCode,
  trimControllerUrl,
  type WorkerSetup,
} from '../storage/workerSetup';

// The small rules around what the node commands answer: the polled port, the local controller's URL, the address a
// join command names, and the checks before this device starts a worker. The replies themselves are written from
// the server's record tables; the controller's worker and job lists pass through garvik unchanged, so every field
// of those is optional there and read defensively here.

export type {
  ChannelProbeResult,
  ControllerJobProgress,
  DistributedJob,
  DistributedWorker,
  NodeRuntimeStatus,
  PairingCheck,
  ServiceCheckResult,
  WorkerProcessInfo,
} from '../shell/commands.generated';

export const NODE_POLL_MS = 2000;
export const DEFAULT_POLL_PORT = 8787;
export const JOBS_SHOWN = 20;

const FINISHED_JOB_STATES: readonly string[] = FINISHED_CONTROLLER_JOB_STATES;

/** The state a worker of the controller list is shown in; older controllers only say whether it is online. */
export function workerState(worker: DistributedWorker): string {
  return typeof worker.state === 'string' ? worker.state : worker.online === false ? 'offline' : 'idle';
}

/** A pause reaches a worker with its next call to the controller: a worker that no longer calls would never get it. */
export const workerTakesPause = (worker: DistributedWorker): boolean => workerState(worker) !== 'offline';

export const isFinishedDistributedState = (state: string): boolean => FINISHED_JOB_STATES.includes(state);

export const INVALID_CONTROLLER_URL = 'Enter a valid controller URL (http:// or https://).';
export const INVALID_PAIRING_CODE = 'Enter a 4-64 character pairing code (letters, numbers, -, _).';
export const MISSING_PROXY_PORT = "Set this device's proxy port on the Nodes page before starting a Worker.";

/** The port the status is asked for: whole, and within the range a controller may listen on. */
export function pollPort(port: number): number {
  if (!Number.isFinite(port)) return DEFAULT_POLL_PORT;
  return Math.min(65535, Math.max(1024, Math.round(port)));
}

export function localControllerUrl(port: number): string {
  return `http://127.0.0.1:${pollPort(port)}`;
}

/** The address other machines reach this controller at: its first LAN address, else the loopback one. */
export function joinServerUrl(status: NodeRuntimeStatus | null, port: number): string {
  const lan = status?.lanUrls?.find((url) => typeof url === 'string' && url.trim() !== '');
  return lan ?? localControllerUrl(port);
}

/** What start_worker_node reads, declared with the command on the server. */
export type StartWorkerRequest = StartWorkerNodeRequest;

/**
 * The request that makes this device a worker of `serverUrl` with `pairingCode`, built from the setup; throws
 * with the text the user is shown when the address, the code or the proxy port is missing or wrong.
 */
export function startWorkerRequest(setup: WorkerSetup, serverUrl: string, pairingCode: string, nodeName: string): StartWorkerRequest {
  const url = trimControllerUrl(serverUrl);
  if (!isValidControllerUrl(url)) throw new Error(INVALID_CONTROLLER_URL);
  if (!isValidPairingCode(pairingCode)) throw new Error(INVALID_PAIRING_CODE);
  if (setup.proxyPort === null) throw new Error(MISSING_PROXY_PORT);
  return {
    serverUrl: url,
    pairingCode: pairingCode.trim(),
    nodeName: nodeName.trim() || setup.nodeName.trim(),
    workers: setup.maxWorkers,
    proxyPort: setup.proxyPort,
    controllerPort: setup.controllerPort,
  };
}

/** The list with `worker` in place of the entry of the same node; a node not listed yet is left out. */
export function replaceWorker(list: readonly DistributedWorker[], worker: unknown): DistributedWorker[] {
  if (!worker || typeof worker !== 'object' || typeof (worker as DistributedWorker).nodeId !== 'string') return [...list];
  const next = worker as DistributedWorker;
  return list.map((entry) => (entry.nodeId === next.nodeId ? next : entry));
}

/**
 * A job's progress as its list shows it: the tasks worked through (downloaded, found on disk or failed) of the
 * total, and apart from them the tasks a cancel ended before any worker took them. A cancelled job of five tasks
 * that never ran has done none of them.
 */
export function jobListProgress(progress: ControllerJobProgress | undefined): { done: number; cancelled: number; total: number } {
  const p = progress ?? {};
  return {
    done: (p.completed ?? 0) + (p.skippedExisting ?? 0) + (p.failed ?? 0),
    cancelled: p.cancelled ?? 0,
    total: p.total ?? 0,
  };
}

/** Counts every finished task, whatever its outcome, so that a job's done count can reach its total. */
export function doneCount(progress: ControllerJobProgress | undefined): number {
  const { done, cancelled } = jobListProgress(progress);
  return done + cancelled;
}

/**
 * A worker process of this device that has ended (stopped from the page, replaced by a newer one for the same
 * controller, or gone by itself): the controller only learns of it when its heartbeats stay away for its window.
 */
export interface EndedWorkerProcess {
  serverUrl: string;
  nodeName: string;
  startedAtMillis: number;
  /** When this page saw it gone. */
  endedAtMillis: number;
  /** The start of the next process for the same controller: nodes registered from then on are that one's. */
  successorStartedAtMillis: number | null;
}

/**
 * How early a process's registration may be stamped against its recorded start: garvik records a worker once it has
 * stopped the one it replaces, and the new one may have registered meanwhile (both clocks are this machine's).
 */
const REGISTRATION_SLACK_MS = 1000;
/** How long an ended process is kept in mind: past this the controller has itself seen its heartbeats stop. */
export const ENDED_WORKER_MEMORY_MS = 60_000;

/** The form of a controller address that two spellings of it share. */
export const sameController = (a: string, b: string): boolean => a.trim().replace(/\/+$/, '') === b.trim().replace(/\/+$/, '');

/**
 * The entries of `before` that `after` no longer holds, as ended processes seen at `nowMillis`; `earlier` (the
 * processes already known to have ended) learns the start of any newer process for its controller.
 */
export function endedWorkerProcesses(
  earlier: readonly EndedWorkerProcess[],
  before: readonly WorkerProcessInfo[],
  after: readonly WorkerProcessInfo[],
  nowMillis: number,
): EndedWorkerProcess[] {
  const alive = new Set(after.map((entry) => entry.pid));
  const gone = before
    .filter((entry) => !alive.has(entry.pid))
    .map((entry) => ({
      serverUrl: entry.serverUrl,
      nodeName: entry.nodeName,
      startedAtMillis: entry.startedAtMillis,
      endedAtMillis: nowMillis,
      successorStartedAtMillis: null as number | null,
    }));
  return [...earlier, ...gone]
    .filter((ended) => nowMillis - ended.endedAtMillis < ENDED_WORKER_MEMORY_MS)
    .map((ended) => {
      if (ended.successorStartedAtMillis !== null) return ended;
      const successor = after.find((entry) => sameController(entry.serverUrl, ended.serverUrl) && entry.startedAtMillis > ended.startedAtMillis);
      return successor ? { ...ended, successorStartedAtMillis: successor.startedAtMillis } : ended;
    });
}

/** Whether `worker`, listed by the controller at `serverUrl`, is the node of a process that has ended. */
function isNodeOfEnded(worker: DistributedWorker, serverUrl: string, ended: readonly EndedWorkerProcess[]): boolean {
  const registered = worker.registeredAtMillis;
  if (typeof registered !== 'number') return false;
  return ended.some(
    (process) =>
      sameController(process.serverUrl, serverUrl) &&
      process.nodeName === worker.name &&
      registered >= process.startedAtMillis - REGISTRATION_SLACK_MS &&
      registered < process.endedAtMillis &&
      (process.successorStartedAtMillis === null || registered < process.successorStartedAtMillis - REGISTRATION_SLACK_MS),
  );
}

/**
 * The controller's list as this device knows it: a node whose process here has ended is offline at once, with
 * no task, rather than online until the controller's heartbeat window runs out. The summary's online count
 * follows.
 */
export function workersSeenHere(
  workers: readonly DistributedWorker[],
  summary: { online: number; total: number } | null,
  serverUrl: string,
  ended: readonly EndedWorkerProcess[],
): { workers: DistributedWorker[]; summary: { online: number; total: number } | null } {
  let wentOffline = 0;
  const seen = workers.map((worker) => {
    if (workerState(worker) === 'offline' || !isNodeOfEnded(worker, serverUrl, ended)) return worker;
    wentOffline += 1;
    return { ...worker, state: 'offline' as const, online: false, current: null, runningTasks: 0, idleReason: null };
  });
  const counted = summary && { ...summary, online: Math.max(0, summary.online - wentOffline) };
  return { workers: seen, summary: counted };
}
