import { isFinalState, type JobStatus } from '../download/types';
import { jobCommandConfig } from '../download/formCheck';
import type { FrontEndJobConfig } from '../storage/jobForm';
import type { DownloadEntry, InvokeFn } from './project';

// A project's download: the metadata program writes the download's input file and output folder, the run is an
// ordinary local job over them, and its start and its end are recorded in the project.

export const MISSING_DOWNLOAD_PATHS = '下载任务缺少输入文件或输出目录。';
export const JOB_POLL_MS = 1000;
export const NO_PREVIOUS_JOB = 'This run has no earlier job to retry.';

export interface PreparedDownload {
  id: string;
  inputPath?: string | null;
  outputDir?: string | null;
  imageSubdir?: string | null;
  metadataFile?: string | null;
  name?: string;
}

/** The job configuration of a prepared download: the form's settings over the download's own files. */
export function downloadJobConfig(form: FrontEndJobConfig, download: PreparedDownload): Record<string, unknown> {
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
      ...(config.mapillary as Record<string, unknown>),
      imageSubdir: download.imageSubdir || 'mapillary',
      metadataFile: download.metadataFile ?? null,
    },
  };
}

export interface DownloadDeps {
  invoke: InvokeFn;
  /** Runs a project action through the project's queue. */
  run: <T>(action: string, fields: Record<string, unknown>) => Promise<T>;
  sleep: (ms: number) => Promise<void>;
  onStatus: (status: JobStatus) => void;
}

export type DownloadKind = 'start' | 'resume' | 'retry';

/** A new run (no entry), or another go at a recorded one. */
export interface DownloadRequest {
  kind: DownloadKind;
  name: string;
  entry?: DownloadEntry;
}

/** Which of the recorded runs' actions make sense in its recorded state. */
export function downloadActions(entry: DownloadEntry): { resume: boolean; retry: boolean; follow: boolean } {
  const state = entry.state ?? 'prepared';
  const hasJob = typeof entry.jobId === 'string' && entry.jobId !== '';
  const local = (entry.mode ?? 'local') === 'local';
  return {
    resume: local && ['prepared', 'cancelled', 'failed', 'interrupted'].includes(state),
    retry: local && hasJob && ['completed_with_errors', 'failed'].includes(state),
    follow: local && hasJob && state === 'running',
  };
}

/** The state a finished job is recorded with: a completed job that lost some images says so. */
export function recordedFinalState(snapshot: JobStatus): string {
  return snapshot.state === 'completed' && snapshot.failed > 0 ? 'completed_with_errors' : snapshot.state;
}

/**
 * Prepares, starts and follows one local download of the open revision (a recorded run is prepared again in
 * place, then resumed or retried over its failed images); answers the final state it recorded.
 */
export async function runProjectDownload(deps: DownloadDeps, form: FrontEndJobConfig, request: DownloadRequest): Promise<string> {
  const { config: formConfig, proxyError } = jobCommandConfig(form);
  if (proxyError) throw new Error(proxyError);
  const prepared = await deps.run<{ download: PreparedDownload }>('session_prepare_download', {
    downloadId: request.entry?.id ?? null,
    name: request.entry?.name ?? request.name,
    mode: 'local',
    serverUrl: '',
    config: formConfig,
  });
  const download = prepared.download;
  const config = downloadJobConfig(form, download);
  let jobId: string;
  if (request.kind === 'retry') {
    if (!request.entry?.jobId) throw new Error(NO_PREVIOUS_JOB);
    jobId = await deps.invoke<string>('retry_failed', {
      config: { ...config, overwrite: false },
      jobId: request.entry.jobId,
      retryCategories: [],
    });
  } else {
    const resume = request.kind === 'resume' && (request.entry?.state ?? 'prepared') !== 'prepared';
    jobId = await deps.invoke<string>(resume ? 'resume_download' : 'start_download', { config });
  }
  await deps.run('session_record_download', { downloadId: download.id, jobId, state: 'running', mode: 'local', serverUrl: '' });
  return followProjectDownload(deps, download.id, jobId);
}

/** Polls a started run until it ends and records its end once; a poll that fails marks the run "interrupted". */
export async function followProjectDownload(deps: DownloadDeps, downloadId: string, jobId: string): Promise<string> {
  let snapshot: JobStatus | null = null;
  let state = 'interrupted';
  for (;;) {
    try {
      snapshot = await deps.invoke<JobStatus>('get_job_snapshot', { jobId });
    } catch {
      break;
    }
    // A final state is shown only once it is recorded in the project, by the caller.
    if (isFinalState(snapshot.state)) {
      state = recordedFinalState(snapshot);
      break;
    }
    deps.onStatus(snapshot);
    await deps.sleep(JOB_POLL_MS);
  }
  await deps.run('session_record_download', { downloadId, state, snapshot });
  return state;
}
