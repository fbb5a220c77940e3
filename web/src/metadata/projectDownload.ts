import { isFinalState, type JobStatus } from '../download/types';
import { jobCommandConfig } from '../download/formCheck';
import type { FrontEndJobConfig } from '../storage/jobForm';
import type { InvokeFn } from './project';

// A project's download: the metadata program writes the download's input file and output folder, the run is an
// ordinary local job over them, and its start and its end are recorded in the project.

export const MISSING_DOWNLOAD_PATHS = '下载任务缺少输入文件或输出目录。';
export const JOB_POLL_MS = 1000;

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

/**
 * Prepares, starts and follows one local download of the open revision; answers the final state it recorded.
 * A poll that fails marks the run "interrupted".
 */
export async function runProjectDownload(deps: DownloadDeps, form: FrontEndJobConfig, name: string): Promise<string> {
  const prepared = await deps.run<{ download: PreparedDownload }>('session_prepare_download', {
    downloadId: null,
    name,
    mode: 'local',
    serverUrl: '',
    config: jobCommandConfig(form).config,
  });
  const download = prepared.download;
  const config = downloadJobConfig(form, download);
  const jobId = await deps.invoke<string>('start_download', { config });
  await deps.run('session_record_download', { downloadId: download.id, jobId, state: 'running', mode: 'local', serverUrl: '' });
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
      state = snapshot.state;
      break;
    }
    deps.onStatus(snapshot);
    await deps.sleep(JOB_POLL_MS);
  }
  await deps.run('session_record_download', { downloadId: download.id, state, snapshot });
  return state;
}
