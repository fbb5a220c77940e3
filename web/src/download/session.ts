import { invoke } from '../shell/invoke';
import { reportError } from '../shell/toasts';
import type { ImageRecentTask, RecentTask, TaskProfile } from '../storage/recentTasks';
import type { SettingsStore } from '../storage/settingsStore';
import { jobFormSettings } from '../storage/jobForm';
import { BUILTIN_PROFILES } from '../storage/profiles';
import { settingsEqual } from '../storage/settings';
import { type DistributedJob, localControllerUrl } from '../nodes/nodeStatus';
import { type NodeStore, sameController } from '../nodes/nodeStore';
import { controllerAnswersAgain, nodeStore } from '../nodes/session';
import { browserLocalStorage, browserSessionStorage, StoredValues } from '../storage/kv';
import { distributedJobStatus } from './distributed';
import { JobRunner, type RemoteRun } from './jobRunner';
import { keptStatistics, lastKnownStatusIn, lastRunOf, placeAfterLoad, recordRun, TabRuns } from './tabRuns';
import { RunTargetStore } from './runTarget';
import { ProgressBadge, progressPercent, runProgress } from './progressBadge';
import { INTERRUPTED, isActiveState, type JobStatus } from './types';

// The page-wide pieces of the download runs: the top-bar badge and the one runner. They live as long as the page,
// not the Download view, which mounts and unmounts as the user moves between views.

export const progressBadge = new ProgressBadge((progress, progressOverlayEnabled) => {
  // The desktop host mirrors this in its progress window; in a browser the server just acknowledges it.
  void invoke('sync_download_progress', { progress, progressOverlayEnabled }).catch(() => undefined);
});

/** A status as an entry of the recent-task list; `serverUrl` is the controller of a run spread over workers. */
export function imageTaskOf(status: JobStatus, profile: TaskProfile | undefined, nowMillis: number, serverUrl?: string): ImageRecentTask {
  const task: ImageRecentTask = {
    schemaVersion: 2,
    id: status.id,
    kind: 'image',
    stateKey: status.state,
    startedAtMillis: status.startedAtMillis > 0 ? status.startedAtMillis : nowMillis,
    updatedAtMillis: status.finishedAtMillis ?? nowMillis,
    outputPath: status.outputDir,
    manifestPath: status.manifestPath ?? '',
    progress: progressPercent(status.completed, status.total),
    statistics: keptStatistics(status),
  };
  if (profile) task.profile = profile;
  if (serverUrl) task.serverUrl = serverUrl;
  const notWritten = (status.recordErrors ?? []).map((error) => error.file);
  if (notWritten.length > 0) task.recordsNotWritten = notWritten;
  if (status.waiting) task.waiting = status.waiting;
  return task;
}

/**
 * The recent tasks that their controller's job list tells something new: a run the page lost sight of (interrupted,
 * or last seen going while nothing follows it) takes the listed job's state and counts. Ended tasks stay as they
 * ended; `followed`, the run the page follows itself, is left to its own polls.
 */
export function listedJobTasks(
  tasks: readonly RecentTask[],
  jobs: readonly DistributedJob[],
  followed: string | null,
  nowMillis: number,
): ImageRecentTask[] {
  return tasks.flatMap((task) => {
    if (task.schemaVersion !== 2 || task.kind !== 'image' || task.id === followed) return [];
    if (task.stateKey !== INTERRUPTED && !isActiveState(task.stateKey)) return [];
    const job = jobs.find((entry) => entry.jobId === task.id);
    if (!job) return [];
    const next = imageTaskOf(distributedJobStatus(job, []), task.profile, nowMillis, task.serverUrl);
    const same =
      next.stateKey === task.stateKey &&
      next.waiting === task.waiting &&
      next.progress === task.progress &&
      JSON.stringify(next.statistics) === JSON.stringify(task.statistics);
    return same ? [] : [{ ...next, outputPath: next.outputPath || task.outputPath, manifestPath: next.manifestPath || task.manifestPath }];
  });
}

type RemoteStatusListener = (status: JobStatus, remote: RemoteRun) => void;
const remoteStatusListeners = new Set<RemoteStatusListener>();

/** Tells `listener` every status of a run spread over workers (the Activity view follows remote runs). */
export function onRemoteRunStatus(listener: RemoteStatusListener): () => void {
  remoteStatusListeners.add(listener);
  return () => remoteStatusListeners.delete(listener);
}

let runner: JobRunner | null = null;
let runProfile: TaskProfile | undefined;

/** The profile whose settings the form had when the run was started, recorded with the run's task. */
export function noteRunProfile(settings: SettingsStore): void {
  const { jobForm, savedProfiles } = settings.getSnapshot();
  const current = jobFormSettings(jobForm);
  const profile = [...BUILTIN_PROFILES, ...savedProfiles].find((entry) => settingsEqual(entry.settings, current));
  runProfile = profile ? { id: profile.id, name: profile.name } : undefined;
}

export function jobRunner(settings: SettingsStore): JobRunner {
  if (runner) return runner;
  const tabRuns = new TabRuns(new StoredValues(browserSessionStorage()), new StoredValues(browserLocalStorage()));
  runner = new JobRunner({
    invoke,
    onError: reportError,
    serviceUrl: () => localControllerUrl(settings.getSnapshot().workerSetup.controllerPort),
    knownStopped: (serverUrl) => localControllerDown(nodeStore, serverUrl),
    lastSeen: (jobId) => lastKnownStatusIn(settings.reloadRecentTasks(), jobId),
    pairingCodeFor: (serverUrl) => {
      const { controllerUrl, pairingCode } = settings.getSnapshot().workerSetup;
      return controllerUrl.trim() !== '' && sameController(controllerUrl, serverUrl) ? pairingCode.trim() : '';
    },
    onStartSent: (start) => tabRuns.sent(start),
    onStarted: (jobId, remote) => tabRuns.started(jobId, remote),
    onGone: (jobId) => tabRuns.gone(jobId),
    onControllerBack: controllerAnswersAgain,
    onStatus: (status, remote, heldAlready) => {
      if (!heldAlready) recordRun(settings, imageTaskOf(status, runProfile, Date.now(), remote?.serverUrl));
      tabRuns.status(status, remote);
      if (remote) for (const listener of remoteStatusListeners) listener(status, remote);
      const overlay = settings.getSnapshot().jobForm.progressOverlayEnabled;
      // A run the page lost sight of has no progress to show: the last one read would only grow stale there.
      const progress = status.state === INTERRUPTED ? null : runProgress('download', status.state, status.stage, status.completed, status.total);
      progressBadge.report('download', progress, overlay);
    },
  });
  // After a reload the last run is still on the server (jobs stay until it stops): show it again.
  const shown = runner;
  const kept = tabRuns.kept();
  // The next run goes where the run shown again went, or where the tab's start still looked for went, unless the user
  // chooses another place.
  const adoptPlace = (jobId: string, remote: RemoteRun | null) => {
    if (shown.getSnapshot().jobId === jobId) runTarget.adopt(placeAfterLoad(null, remote, runTarget.getSnapshot()));
  };
  const recentTasks = settings.reloadRecentTasks();
  const last = lastRunOf(recentTasks, kept);
  if (last) {
    void shown.restore(last.jobId, last.remote, lastKnownStatusIn(recentTasks, last.jobId)).then(() => {
      if (!kept.sent) adoptPlace(last.jobId, last.remote);
    });
  }
  // A start this tab sent before the reload, whose answer it never got: its job is the tab's run once it is found.
  const { sent } = kept;
  if (sent) {
    runTarget.adopt(placeAfterLoad(sent, null, runTarget.getSnapshot()));
    void shown.findLostStart(sent);
  }
  return runner;
}

/** Whether `serverUrl` is this machine's controller and it is known stopped, or asked to stop, here. */
export function localControllerDown(nodes: NodeStore, serverUrl: string): boolean {
  if (!sameController(serverUrl, nodes.serverUrl())) return false;
  return nodes.getSnapshot().status?.controllerRunning === false || nodes.stopWasAsked();
}

/**
 * The recent tasks still going at the controller at `serverUrl` that nothing here follows, as a run the page lost
 * sight of is shown: interrupted, with the counts last seen. Used when that controller does not answer.
 */
export function interruptedTasksAt(tasks: readonly RecentTask[], serverUrl: string, followed: string | null, nowMillis: number): ImageRecentTask[] {
  return tasks.flatMap((task) => {
    if (task.schemaVersion !== 2 || task.kind !== 'image' || !task.serverUrl || task.id === followed) return [];
    if (!sameController(task.serverUrl, serverUrl) || !isActiveState(task.stateKey)) return [];
    // Nothing is known now of what held the run up.
    const { waiting: _unknown, ...lastSeen } = task;
    return [{ ...lastSeen, stateKey: INTERRUPTED, updatedAtMillis: nowMillis }];
  });
}

/** A run of the recent-task list that went to the controller at `serverUrl` and that the page last saw unended. */
function unendedRunAt(task: RecentTask, serverUrl: string): task is ImageRecentTask {
  if (task.schemaVersion !== 2 || task.kind !== 'image' || !task.serverUrl) return false;
  return sameController(task.serverUrl, serverUrl) && (task.stateKey === INTERRUPTED || isActiveState(task.stateKey));
}

/** The job the runner follows itself, whose task its own polls keep current. */
const followedJob = (shown: JobRunner | null): string | null => (shown?.isBusy() ? shown.getSnapshot().jobId : null);

/**
 * While a view lists recent runs, the runs this page lost sight of follow the local controller's job list: the
 * interrupted run on show takes its job's end, and recent tasks take their jobs' states and counts (after a reload
 * as well, when nothing follows them any more). Whatever job list the page asks for tells them; the list is asked
 * for on their behalf only while a run sent to the local controller is unended and not followed by the runner,
 * whether or not this machine reads the controller as running (one started again by hand is not). A run whose job
 * the controller's answer does not hold (it is gone, or older than the jobs listed) is not asked about again.
 * Answers the function that stops this.
 */
export function followListedJobs(
  settings: SettingsStore,
  nodes: NodeStore = nodeStore,
  shownRunner: () => JobRunner | null = () => runner,
): () => void {
  const adopt = (jobs: readonly DistributedJob[], serverUrl: string) => {
    const shown = shownRunner();
    for (const job of jobs) shown?.adoptListed(job, serverUrl);
    for (const task of listedJobTasks(settings.reloadRecentTasks(), jobs, followedJob(shown), Date.now())) settings.recordTask(task);
  };
  const letGo = new Set<string>();
  const awaited = (serverUrl: string): ImageRecentTask[] => {
    const followed = followedJob(shownRunner());
    return settings.getSnapshot().recentTasks.filter(
      (task): task is ImageRecentTask => unendedRunAt(task, serverUrl) && task.id !== followed && !letGo.has(task.id),
    );
  };

  // A controller that does not answer runs nothing: what the page last saw going there is shown as interrupted, as
  // the Download view shows the run it follows, until the controller tells of it again. Only its silence says so:
  // whether this machine reads it running does not, since one started again by hand answers all the same.
  const interruptAt = (serverUrl: string) => {
    const tasks = settings.reloadRecentTasks();
    for (const task of interruptedTasksAt(tasks, serverUrl, followedJob(shownRunner()), Date.now())) recordRun(settings, task);
  };

  let stopAsking: (() => void) | null = null;
  let stopped = false;
  const askWhileAwaited = () => {
    const wanted = !stopped && awaited(nodes.serverUrl()).length > 0;
    if (wanted && !stopAsking) {
      stopAsking = nodes.watchJobs(
        (jobs, serverUrl) => {
          adopt(jobs, serverUrl);
          for (const task of awaited(serverUrl)) if (!jobs.some((job) => job.jobId === task.id)) letGo.add(task.id);
          askWhileAwaited();
        },
        interruptAt,
        { whileStopped: true },
      );
    } else if (!wanted && stopAsking) {
      stopAsking();
      stopAsking = null;
    }
  };

  // The lists a view shows answer too, and tell runs filed before their controller was recorded.
  let seen: readonly DistributedJob[] | null = null;
  const onNodes = () => {
    const { jobs } = nodes.getSnapshot();
    if (jobs !== seen) {
      seen = jobs;
      adopt(jobs, nodes.serverUrl());
    }
    askWhileAwaited();
  };
  onNodes();
  const stopNodes = nodes.subscribe(onNodes);
  const stopSettings = settings.subscribe(askWhileAwaited);
  return () => {
    stopped = true;
    stopNodes();
    stopSettings();
    stopAsking?.();
    stopAsking = null;
  };
}

/** The Download view's choice of where runs go, kept while the user visits other views. */
export const runTarget = new RunTargetStore();
