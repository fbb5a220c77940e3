import {
  isValidControllerUrl,
  isValidPairingCode,
  trimControllerUrl,
  type WorkerSetup,
} from '../storage/workerSetup';

// What the node commands answer, and the small rules around them: the polled port, the local controller's URL,
// the address a join command names, and the checks before this device starts a worker.

export interface WorkerProcessInfo {
  serverUrl: string;
  nodeName: string;
  pid: number;
  startedAtMillis: number;
  command: string;
}

export interface NodeRuntimeStatus {
  controllerRunning: boolean;
  controllerManaged: boolean;
  controllerPid: number | null;
  controllerStartedAtMillis: number | null;
  controllerCommand: string;
  workerRunning: boolean;
  workerPid: number | null;
  workerStartedAtMillis: number | null;
  workerCommand: string;
  workers: WorkerProcessInfo[];
  lanUrls: string[];
}

export interface ChannelProbe {
  ok: boolean;
  controllerName: string;
  protocolVersion: string;
  latencyMs: number;
  bytesPerSecond: number;
  megabitsPerSecond: number;
  probeBytes: number;
}

export interface ServiceCheck {
  ok: boolean;
  healthOk: boolean;
  versionOk: boolean;
  name: string;
  version: string;
  message: string;
  warnings: string[];
}

// The controller's worker and job lists pass through garvik unchanged: every field is read defensively.

export interface DistributedWorker {
  nodeId: string;
  name?: string;
  state?: string;
  online?: boolean;
  paused?: boolean;
  providers?: string[];
  capacity?: { maxWorkers?: number } | null;
  current?: { jobId?: string; taskId?: string; panoid?: string } | null;
  metrics?: { success?: number; failed?: number; imagesPerMinute?: number | null; bytesPerSecond?: number } | null;
  lastHeartbeatMillis?: number;
}

export interface DistributedProgress {
  total: number;
  queued: number;
  leased: number;
  completed: number;
  failed: number;
  cancelled: number;
  skippedExisting: number;
  /** Of the failed tasks, those whose panorama has no imagery, and those without metadata (newer controllers). */
  noStreetview: number;
  noMetadata: number;
}

export interface DistributedJob {
  jobId: string;
  name?: string | null;
  state: string;
  outputDir?: string;
  progress?: Partial<DistributedProgress>;
  /** The newest failed tasks; `status` is the outcome of their manifest row, when they ended with one. */
  failures?: { panoid?: string; status?: string; error?: string }[];
  createdAtMillis?: number;
  updatedAtMillis?: number;
  finishedAtMillis?: number | null;
}

export const NODE_POLL_MS = 2000;
export const DEFAULT_POLL_PORT = 8787;
export const JOBS_SHOWN = 20;

export const WORKER_STATES = ['idle', 'running', 'pausing', 'paused', 'stopping', 'error'] as const;
export const DISTRIBUTED_JOB_STATES = ['queued', 'running', 'completed', 'completed_with_errors', 'failed', 'cancelled'] as const;
const FINISHED_JOB_STATES: readonly string[] = ['completed', 'completed_with_errors', 'failed', 'cancelled'];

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

export interface StartWorkerRequest {
  serverUrl: string;
  pairingCode: string;
  nodeName: string;
  workers: number;
  proxyPort: number;
  controllerPort: number;
}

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

/** Counts every finished task, whatever its outcome, so that a job's done count can reach its total. */
export function doneCount(progress: Partial<DistributedProgress> | undefined): number {
  const p = progress ?? {};
  return (p.completed ?? 0) + (p.skippedExisting ?? 0) + (p.failed ?? 0) + (p.cancelled ?? 0);
}
