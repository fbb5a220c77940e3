import { errorText } from '../shell/errors';
import { KEYS, SESSION_KEYS } from '../storage/keys';
import type { StoredValues } from '../storage/kv';
import type { ImageRecentTask, ImageTaskStatistics, RecentTask } from '../storage/recentTasks';
import type { SettingsStore } from '../storage/settingsStore';
import { distributedJobStatus } from './distributed';
import type { RunTarget } from './jobRunner';
import type { SentStart } from './lostStart';
import type { RunTargetChoice } from './runTarget';
import { INTERRUPTED, isActiveState, isFinalState, type JobStatus } from './types';

// What the page keeps of its download runs so that the next page shows the right one. The tab's session keeps the
// run on show (a distributed run with the pairing code it was sent with, so that its controller is found again; a
// local run by its id), kept while it reads interrupted too, since its controller may answer for it again; and a
// start on its way, until it is answered. Local storage keeps the newest run a start of this browser filed, without
// a code, for a tab that has no run of its own yet.
//
// The rules of what the page shows of those runs live here too: a run whose controller does not answer is shown as
// the browser last knew it (the counts kept with its recent task, by whichever tab saw it last), so one that ended
// reads as it ended and a state the page only guessed (interrupted) is never recorded over one the run reached; such
// a run is asked at its controller's address until that controller answers, whoever started it; a tab whose start is
// still being looked for shows only runs of its own, and keeps the place that start went to; a cancel sends a code
// that its controller takes, which a controller on this machine (as the engine reads an address) does without.

/** The controller a distributed run was sent to, as its polls and its cancel need it. */
export interface RemoteRun {
  target: 'controller' | 'worker';
  serverUrl: string;
  pairingCode: string;
  name: string;
}

/** A distributed run as the page keeps it for the tab's life: its job id and its controller. */
export interface StoredRemoteRun extends RemoteRun {
  jobId: string;
}

/** A run's controller read back from storage, or null when the value is missing or not of that form. */
export function remoteRunOf(value: unknown): RemoteRun | null {
  if (typeof value !== 'object' || value === null) return null;
  const run = value as Record<string, unknown>;
  const texts = ['serverUrl', 'pairingCode', 'name'].every((key) => typeof run[key] === 'string');
  if (!texts || (run.target !== 'controller' && run.target !== 'worker')) return null;
  return { target: run.target, serverUrl: run.serverUrl as string, pairingCode: run.pairingCode as string, name: run.name as string };
}

/** The stored run read back, or null when the value is missing or not of that form. */
export function storedRemoteRunOf(value: unknown): StoredRemoteRun | null {
  const remote = remoteRunOf(value);
  const jobId = remote && (value as Record<string, unknown>).jobId;
  return typeof jobId === 'string' && jobId !== '' ? { jobId, ...(remote as RemoteRun) } : null;
}


/** A run a start of this browser filed, as local storage keeps it for a new tab: never with a pairing code. */
export interface StartedRun {
  jobId: string;
  target: RunTarget;
  serverUrl: string;
  name: string;
}

/**
 * What the page keeps of runs to show after a load: the tab's own run (remote or local), this browser's newest, and
 * the tab's start still on its way, if any.
 */
export interface KeptRuns {
  remote: StoredRemoteRun | null;
  local: string | null;
  started: StartedRun | null;
  sent: SentStart | null;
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

  /**
   * The run on show is gone: its controller answered that it no longer has it. The tab keeps it no longer, nor does
   * the browser as its newest run.
   */
  gone(jobId: string): void {
    if (storedRemoteRunOf(this.session.readJson(SESSION_KEYS.remoteRun))?.jobId === jobId) this.session.remove(SESSION_KEYS.remoteRun);
    if (startedRunOf(this.local.readJson(KEYS.lastStartedRun))?.jobId === jobId) this.local.remove(KEYS.lastStartedRun);
  }

  kept(): KeptRuns {
    return {
      remote: storedRemoteRunOf(this.session.readJson(SESSION_KEYS.remoteRun)),
      local: storedLocalRunOf(this.session.readJson(SESSION_KEYS.localRun)),
      started: startedRunOf(this.local.readJson(KEYS.lastStartedRun)),
      sent: this.sentStart(),
    };
  }
}

const isText = (value: unknown): value is string => typeof value === 'string';

/** The noted start read back, or null when the value is missing or not of that form. */
export function sentStartOf(value: unknown): SentStart | null {
  if (typeof value !== 'object' || value === null) return null;
  const start = value as Record<string, unknown>;
  if (typeof start.at !== 'number' || !Number.isFinite(start.at) || !isText(start.outputDir)) return null;
  if (!isText(start.token) || start.token === '') return null;
  const remote = start.remote === null ? null : remoteRunOf(start.remote);
  return start.remote === null || remote ? { at: start.at, token: start.token, outputDir: start.outputDir, remote } : null;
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
 * from the controller's job list), and no job of the engine's. A tab whose own start is still looked for takes up no
 * run but its own: the browser's newest is another tab's, and so may be the engine's.
 */
export function lastRunOf(tasks: readonly RecentTask[], kept: KeptRuns): { jobId: string; remote: RemoteRun | null } | null {
  if (kept.remote) {
    const { jobId, ...remote } = kept.remote;
    return { jobId, remote };
  }
  if (kept.local) return { jobId: kept.local, remote: null };
  if (kept.sent) return null;
  const { started } = kept;
  if (started) {
    if (started.target === 'local') return { jobId: started.jobId, remote: null };
    return { jobId: started.jobId, remote: { target: started.target, serverUrl: started.serverUrl, pairingCode: '', name: started.name } };
  }
  const newest = tasks.find((task) => task.schemaVersion === 2 && task.kind === 'image' && !task.serverUrl);
  return newest ? { jobId: newest.id, remote: null } : null;
}

/**
 * Where "Run on" points after a load: where the tab's start still looked for went, else where the run shown again
 * went (`shown`, with the run's controller, or null for this machine). `current` is the choice before, whose name a
 * run here keeps.
 */
export function placeAfterLoad(sent: SentStart | null, shown: RemoteRun | null, current: RunTargetChoice): RunTargetChoice {
  const remote = sent ? sent.remote : shown;
  return remote ? { kind: remote.target, name: remote.name } : { ...current, kind: 'local' };
}

/**
 * Whether a controller's address names this machine, as the engine decides it before it sends a call that needs a
 * pairing code: a controller here takes that call without one, any other is refused it without a code. The host is
 * read as the browser's address parser reads it (IPv4 in every spelling written out in four decimals, IPv6 written
 * short, a name in lower case), as the engine's does; then it is exactly `localhost`, an IPv4 address in 127.0.0.0/8,
 * or `::1`. Names under `.localhost`, `0.0.0.0` and IPv4 addresses written as IPv6 (`::ffff:127.0.0.1`) are not.
 * An address without a scheme names no host, and the engine refuses it; a blank one is this machine's controller.
 */
export function isLoopbackUrl(url: string): boolean {
  const text = url.trim();
  if (text === '') return true;
  let host: string;
  try {
    host = new URL(text).hostname;
  } catch {
    return false;
  }
  // The engine reads a host as written, where the browser decodes it first (`%6c`, full-width letters): a host
  // written so is no address to the engine, which refuses the call.
  const authority = text.replace(/^[^:]*:[/\\]*/, '').split(/[/\\?#]/)[0];
  if (/[%\u0080-\uffff]/.test(authority.slice(authority.lastIndexOf('@') + 1))) return false;
  const bare = host.startsWith('[') && host.endsWith(']') ? host.slice(1, -1) : host;
  if (bare.toLowerCase() === 'localhost') return true;
  // A host of a scheme the parser does not know is kept as written: only four plain decimals make an address.
  const ipv4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(bare);
  if (ipv4) return ipv4[1] === '127' && ipv4.slice(1).every((part) => Number(part) <= 255 && !/^0\d/.test(part));
  return bare === '::1';
}

/**
 * The code a cancel of a run on `remote` sends: the run's own, else, for a controller elsewhere, the one this tab has
 * for it (`codeHere`). A controller on this machine takes a cancel from here without a code, while a code of this
 * tab's that its start did not use (each tab's setup makes one of its own) would be refused.
 */
export function cancelCodeOf(remote: RemoteRun, codeHere: (serverUrl: string) => string): string {
  if (remote.pairingCode !== '' || isLoopbackUrl(remote.serverUrl)) return remote.pairingCode;
  return codeHere(remote.serverUrl);
}

/** The counts of a run as its recent task keeps them: every count the run panel shows. */
export function keptStatistics(status: JobStatus): ImageTaskStatistics {
  return {
    total: status.total,
    // What the run leaves in its folder: a resumed run finds part of its images there already.
    success: status.success + status.exists,
    failed: status.failed,
    bytesWritten: status.bytesWritten,
    completed: status.completed,
    exists: status.exists,
    noStreetview: status.noStreetview,
    noMetadata: status.noMetadata,
  };
}

/**
 * A recent task as the run it last showed, with the counts kept of it: what a run whose controller does not answer is
 * shown with. An entry from before every count was kept reads its failures without imagery as none.
 */
export function lastKnownStatusOf(task: ImageRecentTask): JobStatus {
  const { total, success: inFolder, failed, bytesWritten } = task.statistics;
  const exists = task.statistics.exists ?? 0;
  const noStreetview = task.statistics.noStreetview ?? 0;
  const noMetadata = task.statistics.noMetadata ?? 0;
  const decided = inFolder + failed + noStreetview + noMetadata;
  const completed = Math.max(task.statistics.completed ?? decided, decided);
  const ended = !isActiveState(task.stateKey) && task.stateKey !== INTERRUPTED;
  const status = distributedJobStatus(
    {
      jobId: task.id,
      state: ended ? task.stateKey : 'running',
      outputDir: task.outputPath,
      progress: {
        total,
        queued: Math.max(0, total - completed),
        completed: inFolder - exists,
        skippedExisting: exists,
        failed: failed + noStreetview + noMetadata,
        noStreetview,
        noMetadata,
        cancelled: completed - decided,
      },
      finishedAtMillis: ended ? task.updatedAtMillis : undefined,
    },
    [],
  );
  return { ...status, bytesWritten, startedAtMillis: task.startedAtMillis, manifestPath: task.manifestPath || status.manifestPath };
}

/**
 * Whether a run whose controller does not answer is shown as it ended: the page last knew it ended (`lastSeen`), and
 * an end is never undone. Any other run is shown interrupted, with the counts last seen.
 */
export const endedAsLastSeen = (lastSeen: JobStatus | null): lastSeen is JobStatus => lastSeen !== null && isFinalState(lastSeen.state);

/**
 * Whether the status `next` may be recorded over the run's recent task `previous`: a state the page only guessed
 * (interrupted) never replaces one the run reached, an end another tab may have seen meanwhile.
 */
export function mayRecord(previous: RecentTask | undefined, next: ImageRecentTask): boolean {
  if (next.stateKey !== INTERRUPTED || previous?.schemaVersion !== 2) return true;
  return !isFinalState(previous.stateKey);
}

/**
 * Files a run's recent task over the entry the browser holds for it at that moment, which another tab may have
 * recorded since this one loaded (mayRecord decides against that entry, not this tab's older copy).
 */
export function recordRun(tasks: Pick<SettingsStore, 'recordTask'>, task: ImageRecentTask): void {
  tasks.recordTask(task, (held) => mayRecord(held, task));
}

/** The run `jobId` as the recent tasks `tasks` last show it, or null when they hold no such run. */
export function lastKnownStatusIn(tasks: readonly RecentTask[], jobId: string): JobStatus | null {
  const task = tasks.find((entry): entry is ImageRecentTask => entry.schemaVersion === 2 && entry.kind === 'image' && entry.id === jobId);
  return task ? lastKnownStatusOf(task) : null;
}

/**
 * What a tab shows of its run once the run's controller stops answering: the most the browser knows of it. An end
 * any tab recorded (`held`, the run as the browser holds it now) goes before the tab's own last sight (`own`), which
 * is older when the tab was hidden meanwhile; else whichever got further, so that no count shown goes back.
 */
export function mostKnownOf(own: JobStatus | null, held: JobStatus | null): JobStatus | null {
  if (own === null || held === null) return held ?? own;
  return isFinalState(held.state) || held.completed > own.completed ? held : own;
}

/**
 * Whether a failed ask of a run's controller says that the controller answered and no longer has the run: it is
 * dropped then. Any other failure leaves the run to be asked again at the same address, whether or not this machine
 * reads that controller as stopped: one started again outside the page (from its own command line) is not one this
 * machine sees running, and it takes its runs up where they were.
 */
export function isRunGone(error: unknown): boolean {
  return /\breturned 404\b/.test(errorText(error));
}
