import { jobCommandConfig } from '../download/formCheck';
import { DISTRIBUTED_RETRY_REFUSED, distributedStartArgs, retryFailedArgs, type RunTarget } from '../download/jobRunner';
import { ALWAYS_VISIBLE, cancelRun, LOCAL_RUN, RunFollower, type RunPlace, sleepTimers } from '../download/runFollower';
import type { RunTargetChoice } from '../download/runTarget';
import type { JobStatus } from '../download/types';
import { localControllerUrl, sameController } from '../nodes/nodeStatus';
import type { CreateSessionArgs, JobConfig, MetadataRequests, PreparedDownload } from '../shell/commands.generated';
import { errorText } from '../shell/errors';
import type { WorkerSetup } from '../storage/workerSetup';
import type { FrontEndJobConfig } from '../storage/jobForm';
import type { DownloadEntry, InvokeFn, RunAction } from './project';

// A project's download: the metadata program writes the download's input file and output folder, the run is an
// ordinary local job over them, and its start and its end are recorded in the project.

export const MISSING_DOWNLOAD_PATHS = '下载任务缺少输入文件或输出目录。';
export const NO_PREVIOUS_JOB = 'This run has no earlier job to retry.';
/** What the server answers while another metadata task (another view's, or the console's) holds its one slot. */
export const METADATA_BUSY = '已有元信息任务正在运行';
export const RECORD_RETRY_MS = 2000;
export const RECORD_RETRIES = 300;


/** The job configuration of a prepared download: the form's settings over the download's own files. */
export function downloadJobConfig(form: FrontEndJobConfig, download: PreparedDownload): JobConfig {
  if (!download.inputPath || !download.outputDir) throw new Error(MISSING_DOWNLOAD_PATHS);
  const { config, proxyError } = jobCommandConfig(form);
  if (proxyError) throw new Error(proxyError);
  const mapillary = form.provider === 'mapillary';
  return {
    ...config,
    inputPaths: [download.inputPath],
    inlinePanoids: '',
    outputDir: download.outputDir,
    saveDepthMaps: mapillary ? false : form.saveDepthMaps,
    mapillary: {
      ...config.mapillary,
      imageSubdir: download.imageSubdir || 'mapillary',
      metadataFile: download.metadataFile ?? null,
    },
  };
}

export interface DownloadDeps {
  invoke: InvokeFn;
  /** Runs a project action through the project's queue. */
  run: RunAction;
  sleep: (ms: number) => Promise<void>;
  onStatus: (status: JobStatus) => void;
  /** Called once the run's job exists, with what a cancel of it needs. */
  onStarted?: (run: StartedRun) => void;
  /** This machine's controller's address: a run recorded there is retried here, over the lists it left in its folder. */
  localController?: string;
}

/** A run's job and where it runs. */
export interface StartedRun {
  jobId: string;
  place: RunPlace;
}

/** Asks the engine or the controller to stop a run; its follower then records it as it ends. */
export function cancelProjectRun(invoke: InvokeFn, run: StartedRun): Promise<unknown> {
  return cancelRun(invoke, run.jobId, run.place);
}

export type DownloadKind = 'start' | 'resume' | 'retry';

/** A new run (no entry), or another go at a recorded one. */
export interface DownloadRequest {
  kind: DownloadKind;
  name: string;
  entry?: DownloadEntry;
}

/**
 * Where a run at `place` runs, as the Download view names it: here, on this machine's controller (its folder, and the
 * failed lists its end leaves there, are on this machine), or on a controller elsewhere.
 */
export function placeTarget(place: RunPlace, localController = ''): RunTarget {
  if (place.mode === 'local') return 'local';
  return localController !== '' && sameController(place.serverUrl, localController) ? 'controller' : 'worker';
}

/** Which of the recorded runs' actions make sense in its recorded state. */
export function downloadActions(
  entry: DownloadEntry,
  localController = '',
): { resume: boolean; retry: boolean; follow: boolean } {
  const state = entry.state ?? 'prepared';
  const hasJob = typeof entry.jobId === 'string' && entry.jobId !== '';
  // The failed lists of a run lie in its folder on the machine that wrote it: a controller elsewhere keeps them.
  const listsHere = placeTarget(entryPlace(entry, LOCAL_RUN), localController) !== 'worker';
  return {
    resume: ['prepared', 'cancelled', 'failed', 'interrupted'].includes(state),
    retry: listsHere && hasJob && ['completed_with_errors', 'failed'].includes(state),
    follow: hasJob && state === 'running',
  };
}

/** The place of the Download view's run target: the local controller, or the setup's controller for a worker. */
export function runPlace(choice: RunTargetChoice, setup: WorkerSetup): RunPlace {
  if (choice.kind === 'local') return LOCAL_RUN;
  const target = {
    kind: choice.kind,
    name: choice.name,
    url: choice.kind === 'worker' ? setup.controllerUrl : '',
    pairingCode: choice.kind === 'worker' ? setup.pairingCode : '',
  };
  const { serverUrl, name, pairingCode } = distributedStartArgs({}, target, localControllerUrl(setup.controllerPort));
  return { mode: 'distributed', serverUrl: serverUrl as string, name: name as string | undefined, pairingCode: pairingCode as string | undefined };
}

/**
 * A recorded run goes on where it was started: a controller's run at its controller (with the current code when
 * the current target is that same controller), a local run here.
 */
export function entryPlace(entry: DownloadEntry, current: RunPlace): RunPlace {
  if (entry.mode !== 'distributed') return LOCAL_RUN;
  const serverUrl = entry.serverUrl ?? '';
  const same = current.mode === 'distributed' && current.serverUrl === serverUrl;
  return { mode: 'distributed', serverUrl, pairingCode: same ? current.pairingCode : undefined };
}

/**
 * Prepares, starts and follows one download of the open revision (a recorded run is prepared again in place, then
 * resumed or retried over its failed images) at `place`; answers the final state it recorded. A retry's `place` is
 * where the run it retries ran: the retry itself runs on this machine, over the failed lists in the run's folder.
 */
export async function runProjectDownload(
  deps: DownloadDeps,
  form: FrontEndJobConfig,
  request: DownloadRequest,
  place: RunPlace = LOCAL_RUN,
): Promise<string> {
  const { config: formConfig, proxyError } = jobCommandConfig(form);
  if (proxyError) throw new Error(proxyError);
  const retryOf = request.kind === 'retry' ? placeTarget(place, deps.localController) : null;
  // Refused before the run's record is prepared again: a controller elsewhere keeps the run's lists.
  if (retryOf === 'worker') throw new Error(DISTRIBUTED_RETRY_REFUSED);
  const runsAt = retryOf ? LOCAL_RUN : place;
  const serverUrl = runsAt.mode === 'local' ? '' : runsAt.serverUrl;
  const prepared = await deps.run('session_prepare_download', {
    downloadId: request.entry?.id ?? null,
    name: request.entry?.name ?? request.name,
    mode: runsAt.mode,
    serverUrl,
    config: formConfig,
  });
  const download = prepared.download;
  const config = downloadJobConfig(form, download);
  const resume = request.kind === 'resume' && (request.entry?.state ?? 'prepared') !== 'prepared';
  let jobId: string;
  if (runsAt.mode === 'distributed') {
    // The controller skips outputs already confirmed on disk; a resumed run must not overwrite them either.
    const args: CreateSessionArgs = { config: resume ? { ...config, overwrite: false } : config, serverUrl };
    if (runsAt.name) args.name = runsAt.name;
    if (runsAt.pairingCode) args.pairingCode = runsAt.pairingCode;
    jobId = await deps.invoke('create_session_distributed_download', args);
  } else if (retryOf) {
    if (!request.entry?.jobId) throw new Error(NO_PREVIOUS_JOB);
    jobId = await deps.invoke('retry_failed', retryFailedArgs({ ...config, overwrite: false }, request.entry.jobId, [], retryOf));
  } else {
    jobId = await deps.invoke(resume ? 'resume_download' : 'start_download', { config });
  }
  await recordRun(deps, { downloadId: download.id, jobId, state: 'running', mode: runsAt.mode, serverUrl });
  return followProjectDownload(deps, download.id, jobId, runsAt);
}

/** Polls a started run until it ends and records its end once; a poll that fails marks the run "interrupted". */
export async function followProjectDownload(
  deps: DownloadDeps,
  downloadId: string,
  jobId: string,
  place: RunPlace = LOCAL_RUN,
): Promise<string> {
  deps.onStarted?.({ jobId, place });
  const follower = new RunFollower(jobId, place, {
    invoke: deps.invoke,
    // A final state is shown only once it is recorded in the project, by the caller.
    onSnapshot: ({ status, end }) => {
      if (end === null) deps.onStatus(status);
    },
    onPollError: () => false,
    // The project's record must follow the run to its end, whether or not the page is looked at.
    timers: sleepTimers(deps.sleep),
    visibility: ALWAYS_VISIBLE,
  });
  follower.start();
  const end = await follower.ended;
  const state = end.state ?? 'interrupted';
  await recordRun(deps, { downloadId, state, snapshot: end.status });
  return state;
}

/**
 * Records a run's start or end in the project. Each is recorded once, so a refusal because another metadata task
 * holds the slot is waited out (bounded) rather than leaving the project's record behind the job.
 */
async function recordRun(deps: DownloadDeps, fields: MetadataRequests['session_record_download']): Promise<void> {
  for (let attempt = 0; ; attempt += 1) {
    try {
      await deps.run('session_record_download', fields);
      return;
    } catch (error) {
      if (attempt >= RECORD_RETRIES || !errorText(error).includes(METADATA_BUSY)) throw error;
      await deps.sleep(RECORD_RETRY_MS);
    }
  }
}
