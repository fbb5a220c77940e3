import {
  type ControllerJobProgress,
  type DistributedWorker,
  FINISHED_CONTROLLER_JOB_STATES,
  type NodeRuntimeStatus,
  type StartWorkerNodeRequest,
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
