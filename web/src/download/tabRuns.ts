import { KEYS, SESSION_KEYS } from '../storage/keys';
import type { StoredValues } from '../storage/kv';
import type { RecentTask } from '../storage/recentTasks';
import { type RemoteRun, remoteRunOf, type RunTarget, type StoredRemoteRun, storedRemoteRunOf } from './jobRunner';
import type { SentStart } from './lostStart';
import type { JobStatus } from './types';

// What the page keeps of its download runs so that the next page shows the right one. The tab's session keeps the
// run on show (a distributed run with the pairing code it was sent with, so that its controller is found again; a
// local run by its id), kept while it reads interrupted too, since its controller may answer for it again; and a
// start on its way, until it is answered. Local storage keeps the newest run a start of this browser filed, without
// a code, for a tab that has no run of its own yet.

/** A run a start of this browser filed, as local storage keeps it for a new tab: never with a pairing code. */
export interface StartedRun {
  jobId: string;
  target: RunTarget;
  serverUrl: string;
  name: string;
}

/** What the page keeps of runs to show after a load: the tab's own run (remote or local), and this browser's newest. */
export interface KeptRuns {
  remote: StoredRemoteRun | null;
  local: string | null;
  started: StartedRun | null;
}

export class TabRuns {
  constructor(
    private readonly session: StoredValues,
    private readonly local: StoredValues,
  ) {}

  /**
   * A status of the run on show. Whatever it reads, the run stays the tab's run for a reload: one read as interrupted
   * is still looked for at its controller, which may answer for it again.
   */
  status(status: Pick<JobStatus, 'id' | 'state'>, remote: RemoteRun | null): void {
    this.shown(status.id, remote);
  }

  private shown(jobId: string, remote: RemoteRun | null): void {
    if (remote) {
      this.session.writeJson(SESSION_KEYS.remoteRun, { jobId, ...remote });
      this.session.remove(SESSION_KEYS.localRun);
    } else {
      this.session.writeJson(SESSION_KEYS.localRun, { jobId });
      this.session.remove(SESSION_KEYS.remoteRun);
    }
  }

  /** A start about to be sent. */
  sent(start: SentStart): void {
    this.session.writeJson(SESSION_KEYS.sentStart, start);
  }

  /** A start answered (or given up, `jobId` null): the job it filed is the tab's run, and this browser's newest. */
  started(jobId: string | null, remote: RemoteRun | null): void {
    this.session.remove(SESSION_KEYS.sentStart);
    if (jobId === null) return;
    this.shown(jobId, remote);
    const run: StartedRun = { jobId, target: remote?.target ?? 'local', serverUrl: remote?.serverUrl ?? '', name: remote?.name ?? '' };
    this.local.writeJson(KEYS.lastStartedRun, run);
  }

  /** The start an earlier page of the tab sent and never heard back from, or null. */
  sentStart(): SentStart | null {
    return sentStartOf(this.session.readJson(SESSION_KEYS.sentStart));
  }

  kept(): KeptRuns {
    return {
      remote: storedRemoteRunOf(this.session.readJson(SESSION_KEYS.remoteRun)),
      local: storedLocalRunOf(this.session.readJson(SESSION_KEYS.localRun)),
      started: startedRunOf(this.local.readJson(KEYS.lastStartedRun)),
    };
  }
}

const isText = (value: unknown): value is string => typeof value === 'string';

/** The noted start read back, or null when the value is missing or not of that form. */
export function sentStartOf(value: unknown): SentStart | null {
  if (typeof value !== 'object' || value === null) return null;
  const start = value as Record<string, unknown>;
  if (typeof start.at !== 'number' || !Number.isFinite(start.at) || !isText(start.outputDir)) return null;
  const remote = start.remote === null ? null : remoteRunOf(start.remote);
  return start.remote === null || remote ? { at: start.at, outputDir: start.outputDir, remote } : null;
}

/** The started run read back, or null when the value is missing or not of that form. */
function startedRunOf(value: unknown): StartedRun | null {
  if (typeof value !== 'object' || value === null) return null;
  const run = value as Record<string, unknown>;
  if (!isText(run.jobId) || run.jobId === '' || !isText(run.serverUrl) || !isText(run.name)) return null;
  if (run.target !== 'local' && run.target !== 'controller' && run.target !== 'worker') return null;
  if (run.target !== 'local' && run.serverUrl === '') return null;
  return { jobId: run.jobId, target: run.target, serverUrl: run.serverUrl, name: run.name };
}

/** The run of this machine's engine the tab kept, read back; null when the value is missing or not of that form. */
function storedLocalRunOf(value: unknown): string | null {
  if (typeof value !== 'object' || value === null) return null;
  const { jobId } = value as Record<string, unknown>;
  return typeof jobId === 'string' && jobId !== '' ? jobId : null;
}

/**
 * The run to show after a load: the run this tab shows, else the newest run a start of this browser filed (a new tab:
 * a run on workers comes without a code, which its cancel asks of the tab's setup), else the newest run of this
 * machine's engine. A recent task of a controller's job that none of these names is another page's run (or one filed
 * from the controller's job list), and no job of the engine's.
 */
export function lastRunOf(tasks: readonly RecentTask[], kept: KeptRuns): { jobId: string; remote: RemoteRun | null } | null {
  if (kept.remote) {
    const { jobId, ...remote } = kept.remote;
    return { jobId, remote };
  }
  if (kept.local) return { jobId: kept.local, remote: null };
  const { started } = kept;
  if (started) {
    if (started.target === 'local') return { jobId: started.jobId, remote: null };
    return { jobId: started.jobId, remote: { target: started.target, serverUrl: started.serverUrl, pairingCode: '', name: started.name } };
  }
  const newest = tasks.find((task) => task.schemaVersion === 2 && task.kind === 'image' && !task.serverUrl);
  return newest ? { jobId: newest.id, remote: null } : null;
}
