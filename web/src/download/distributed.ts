import { type DistributedJob, type DistributedWorker, doneCount, isFinishedDistributedState } from '../nodes/nodeStatus';
import { joinServerPath } from '../shell/serverPath';
import type { JobStage, JobState, JobStatus } from './types';

// A job spread over workers, shown in the same form as a local job so that the run panel, the top-bar badge and
// the recent tasks need no second shape.

export const MANIFEST_FILE = 'download_manifest.csv';
/** The stage a distributed job shows while its workers are at it; local jobs never report it. */
export const DISTRIBUTED_STAGE = 'distributed' as JobStage;

function shownState(state: string): JobState {
  if (state === 'completed_with_errors') return 'completed';
  if (state === 'queued' || state === 'running' || state === 'completed' || state === 'failed' || state === 'cancelled') return state;
  // A state this page does not know yet is still going as far as it can tell: keep following it.
  return 'running';
}

/**
 * The job as a local status. The workers working on it (from the controller's worker list) give its rate; items
 * finished in any way count as completed, so that a job that ends shows its whole total as done. Failed tasks
 * without imagery or metadata are counted under those outcomes, as a local run counts them, and only failures that
 * carry an error are listed as errors.
 */
export function distributedJobStatus(job: DistributedJob, workers: readonly DistributedWorker[] = []): JobStatus {
  const progress = job.progress ?? {};
  const finished = isFinishedDistributedState(job.state);
  const total = progress.total ?? 0;
  const completed = doneCount(progress);
  const noStreetview = progress.noStreetview ?? 0;
  const noMetadata = progress.noMetadata ?? 0;
  const failed = Math.max(0, (progress.failed ?? 0) - noStreetview - noMetadata);
  const onJob = workers.filter((worker) => worker.current?.jobId === job.jobId);
  const rates = onJob.map((worker) => worker.metrics?.imagesPerMinute).filter((rate): rate is number => typeof rate === 'number');
  const outputDir = job.outputDir ?? '';
  const stage = finished ? 'done' : DISTRIBUTED_STAGE;
  return {
    id: job.jobId,
    state: shownState(job.state),
    stage,
    stageProgress: [
      {
        key: 'distributed',
        label: 'Distributed',
        total,
        completed,
        failed: progress.failed ?? 0,
        state: finished ? 'done' : job.state === 'queued' ? 'pending' : 'running',
      },
    ],
    total,
    queued: progress.queued ?? 0,
    completed,
    success: progress.completed ?? 0,
    exists: progress.skippedExisting ?? 0,
    failed,
    noStreetview,
    noMetadata,
    imagesPerMinute: rates.length > 0 ? rates.reduce((sum, rate) => sum + rate, 0) : null,
    bytesPerSecond: null,
    bytesWritten: 0,
    inFlightWorkers: progress.leased ?? 0,
    lastCancelCheckMillis: null,
    cancellingStartedAtMillis: null,
    startedAtMillis: job.createdAtMillis ?? 0,
    finishedAtMillis: finished ? (job.finishedAtMillis ?? job.updatedAtMillis ?? null) : null,
    outputDir,
    // The controller appends every accepted row to the output folder's manifest, as a local job does.
    manifestPath:
      outputDir !== '' && (progress.completed ?? 0) + (progress.skippedExisting ?? 0) + noStreetview + noMetadata > 0
        ? joinServerPath(outputDir, MANIFEST_FILE)
        : null,
    failedListPath: null,
    failedRetryPath: null,
    previewImagePath: null,
    depthMapPreviewPath: null,
    // Why the job waits comes first among the errors (a diagnostics bundle takes them), and is told apart while the run
    // has not ended: it is what holds the run up now.
    ...(job.waiting && !finished ? { waiting: job.waiting } : {}),
    recentErrors: [
      ...(job.waiting ? [job.waiting] : []),
      ...(job.failures ?? [])
        .filter((failure) => (failure.error ?? '') !== '')
        .map((failure) => `${failure.panoid ?? ''}: ${failure.error}`),
    ],
  };
}
