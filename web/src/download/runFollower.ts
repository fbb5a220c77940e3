import { type DistributedWorker, isFinishedDistributedState } from '../nodes/nodeStatus';
import { Poller, type PollerTimers, type Visibility } from '../shell/poller';
import type { CancelSessionArgs } from '../shell/commands.generated';
import { distributedJobStatus } from './distributed';
import type { InvokeFn } from './inputCheck';
import { isFinalState, type JobStatus } from './types';

// Following one run until it ends, wherever it runs: this machine's engine answers for a local job, a controller
// for a job it spreads over its workers. The Download view's runner and a project's downloads both follow their
// runs here; each says what a failed poll means to it (the runner polls a local job on and shows a distributed one
// as interrupted; a project records the run as interrupted).

export const JOB_POLL_MS = 1000;

/** Where a run goes: this machine's engine, or a controller that spreads it over its workers. */
export type RunPlace =
  | { mode: 'local' }
  | { mode: 'distributed'; serverUrl: string; name?: string; pairingCode?: string };

export const LOCAL_RUN: RunPlace = { mode: 'local' };

/** One poll's answer: the run as a local job shows it, and how it ended once it has (null while it runs). */
export interface RunSnapshot {
  status: JobStatus;
  end: string | null;
}

/** What following a run came to: the last status read (null when none was) and how it ended (null when unknown). */
export interface RunEnd {
  status: JobStatus | null;
  state: string | null;
}

/** The state a finished local job ends in: a completed job that lost some images says so, as a controller's does. */
export function recordedFinalState(snapshot: JobStatus): string {
  return snapshot.state === 'completed' && snapshot.failed > 0 ? 'completed_with_errors' : snapshot.state;
}

/** Asks the engine or the controller to stop a run; its follower sees it end. */
export function cancelRun(invoke: InvokeFn, jobId: string, place: RunPlace): Promise<unknown> {
  if (place.mode === 'local') return invoke('cancel_job', { jobId });
  const args: CancelSessionArgs = { serverUrl: place.serverUrl, jobId };
  if (place.pairingCode) args.pairingCode = place.pairingCode;
  return invoke('cancel_session_distributed_download', args);
}

export interface RunFollowerOptions {
  invoke: InvokeFn;
  /** Also reads the controller's workers with each poll of a distributed run: they give its rate. */
  withWorkers?: boolean;
  /** Every status read, the last one included; answer false to stop following (the caller has moved on). */
  onSnapshot: (snapshot: RunSnapshot) => boolean | void;
  /** A poll that failed: answer true to poll again at the next beat, false to stop following. */
  onPollError: (error: unknown) => boolean;
  timers?: PollerTimers;
  visibility?: Visibility;
}

/** Polls a run every second until it ends or is stopped; a stopped follower shows nothing more. */
export class RunFollower {
  /** Settles once, when the run has ended or following it stopped. */
  readonly ended: Promise<RunEnd>;
  private resolveEnded: (end: RunEnd) => void = () => undefined;
  private readonly poller: Poller;
  private workers: DistributedWorker[] = [];
  private last: JobStatus | null = null;
  private stopped = false;

  constructor(
    private readonly jobId: string,
    private readonly place: RunPlace,
    private readonly options: RunFollowerOptions,
  ) {
    this.ended = new Promise((resolve) => {
      this.resolveEnded = resolve;
    });
    this.poller = new Poller(() => this.poll(), JOB_POLL_MS, {
      // What the caller does with an answer may fail too; it counts as a failed poll.
      onError: (error) => {
        if (!this.options.onPollError(error)) this.finish(null);
      },
      timers: options.timers,
      visibility: options.visibility,
    });
  }

  start(): void {
    if (!this.stopped) this.poller.start();
  }

  stop(): void {
    this.finish(null);
  }

  private finish(state: string | null): void {
    if (this.stopped) return;
    this.stopped = true;
    this.poller.stop();
    this.resolveEnded({ status: this.last, state });
  }

  private async poll(): Promise<boolean> {
    let snapshot: RunSnapshot;
    try {
      snapshot = await this.read();
    } catch (error) {
      if (this.stopped) return false;
      if (this.options.onPollError(error)) return true;
      this.finish(null);
      return false;
    }
    if (this.stopped) return false;
    this.last = snapshot.status;
    const wanted = this.options.onSnapshot(snapshot) !== false;
    if (snapshot.end !== null) this.finish(snapshot.end);
    else if (!wanted) this.finish(null);
    return !this.stopped;
  }

  private async read(): Promise<RunSnapshot> {
    const { invoke } = this.options;
    if (this.place.mode === 'local') {
      const status = await invoke('get_job_snapshot', { jobId: this.jobId });
      return { status, end: isFinalState(status.state) ? recordedFinalState(status) : null };
    }
    const serverUrl = this.place.serverUrl;
    const [job, workers] = await Promise.all([
      invoke('get_distributed_job', { serverUrl, jobId: this.jobId }),
      // The workers only add the rate; a list that cannot be read leaves the last one.
      this.options.withWorkers
        ? invoke('get_distributed_workers', { serverUrl }).catch(() => null)
        : null,
    ]);
    if (workers && Array.isArray(workers.workers)) this.workers = workers.workers;
    return { status: distributedJobStatus(job, this.workers), end: isFinishedDistributedState(job.state) ? job.state : null };
  }
}

/** Always shown: for a follower whose run must be seen to its end even while the page is hidden. */
export const ALWAYS_VISIBLE: Visibility = { isVisible: () => true, subscribe: () => () => undefined };

/** Timers over a sleep function, for a follower whose caller decides how waiting is done. */
export function sleepTimers(sleep: (ms: number) => Promise<void>): PollerTimers {
  return {
    setTimeout: (callback, ms) => {
      const handle = { cleared: false };
      void sleep(ms).then(() => {
        if (!handle.cleared) callback();
      });
      return handle;
    },
    clearTimeout: (handle) => {
      (handle as { cleared: boolean }).cleared = true;
    },
  };
}
