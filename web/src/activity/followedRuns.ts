import type { InvokeFn } from '../download/inputCheck';
import type { RemoteRun } from '../download/jobRunner';
import { progressPercent } from '../download/progressBadge';
import type { JobStatus } from '../download/types';

// Runs spread over workers of a remote controller that this page follows. Whoever starts such a run files it
// here; the Activity view lists them and can cancel them.

export interface FollowedRun {
  id: string;
  name: string;
  serverUrl: string;
  pairingCode: string;
  state: string;
  total: number;
  completed: number;
  success: number;
  failed: number;
  percent: number;
  outputDir: string;
  startedAtMillis: number;
  updatedAtMillis: number;
  /** Why the controller holds the run up, while it has not ended. */
  waiting?: string;
}

/** A status of a run sent to another controller as the entry to follow; runs on the local controller are not. */
export function followedRunOf(status: JobStatus, remote: RemoteRun, nowMillis: number): FollowedRun | null {
  if (remote.target !== 'worker') return null;
  const run: FollowedRun = {
    id: status.id,
    name: remote.name,
    serverUrl: remote.serverUrl,
    pairingCode: remote.pairingCode,
    state: status.state,
    total: status.total,
    completed: status.completed,
    success: status.success,
    failed: status.failed,
    percent: progressPercent(status.completed, status.total),
    outputDir: status.outputDir,
    startedAtMillis: status.startedAtMillis,
    updatedAtMillis: status.finishedAtMillis ?? nowMillis,
  };
  if (status.waiting) run.waiting = status.waiting;
  return run;
}

export class FollowedRuns {
  private runs: FollowedRun[] = [];
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly invoke: InvokeFn,
    private readonly onError: (error: unknown) => void,
  ) {}

  getSnapshot = (): readonly FollowedRun[] => this.runs;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /**
   * Adds a run, or replaces the entry of the same id with its newer facts. A run whose cancel was asked for stays
   * "cancelling" until the controller reports it ended: the polls in between still say it runs.
   */
  follow(run: FollowedRun): void {
    const known = this.runs.find((entry) => entry.id === run.id);
    const cancelling = known?.state === 'cancelling' && (run.state === 'queued' || run.state === 'running');
    const others = this.runs.filter((entry) => entry.id !== run.id);
    this.set([cancelling ? { ...run, state: 'cancelling' } : run, ...others]);
  }

  /** Shows the run as "cancelling" at once; it goes back to its state when the controller refuses. */
  async cancel(id: string): Promise<void> {
    const run = this.runs.find((entry) => entry.id === id);
    if (!run || run.state === 'cancelling') return;
    this.patch(id, 'cancelling');
    try {
      await this.invoke('cancel_session_distributed_download', {
        serverUrl: run.serverUrl,
        jobId: run.id,
        pairingCode: run.pairingCode,
      });
    } catch (error) {
      this.patch(id, run.state);
      this.onError(error);
    }
  }

  private patch(id: string, state: string): void {
    this.set(this.runs.map((entry) => (entry.id === id ? { ...entry, state } : entry)));
  }

  private set(next: FollowedRun[]): void {
    this.runs = next;
    for (const listener of this.listeners) listener();
  }
}
