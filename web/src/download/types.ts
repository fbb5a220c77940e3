// The replies of the job commands, as the server writes them. Optional values arrive as null.

export type JobState = 'queued' | 'running' | 'cancelling' | 'completed' | 'failed' | 'cancelled' | (string & {});

export interface JobStageProgress {
  key: string;
  label: string;
  total: number;
  completed: number;
  failed: number;
  state: string;
}

export interface JobStatus {
  id: string;
  state: JobState;
  stage: string;
  stageProgress: JobStageProgress[];
  total: number;
  queued: number;
  completed: number;
  success: number;
  exists: number;
  failed: number;
  noStreetview: number;
  noMetadata: number;
  imagesPerMinute: number | null;
  bytesPerSecond: number | null;
  bytesWritten: number;
  inFlightWorkers: number;
  lastCancelCheckMillis: number | null;
  cancellingStartedAtMillis: number | null;
  startedAtMillis: number;
  finishedAtMillis: number | null;
  outputDir: string;
  manifestPath: string | null;
  failedListPath: string | null;
  failedRetryPath: string | null;
  previewImagePath: string | null;
  depthMapPreviewPath: string | null;
  recentErrors: string[];
}

export interface InputSummary {
  count: number;
  duplicateCount: number;
  invalidCount: number;
  sample: string[];
  panoids?: string[];
}

export interface ResumableCheckpoint {
  jobId: string;
  state: string;
  checkpointPath: string;
  updatedAtMillis: number;
  total: number;
  completed: number;
  skippedExisting: number;
  failed: number;
  unfinished: number;
}

export interface JobPreview {
  canStart: boolean;
  sourceCount: number;
  duplicateCount: number;
  invalidCount: number;
  existingMatchingCount: number;
  warnings: string[];
  templateUnknownTokens: string[];
  estimatedTileRequests: number;
  estimatedPixelsPerPanoid: number;
  normalizedWorkers: number;
  normalizedJpegQuality: number;
  normalizedTimeoutSecs: number;
  outputDirStatus: string;
  outputDirMessage: string;
  resumableCheckpoint: ResumableCheckpoint | null;
}

/** States after which a job never changes again; polling stops on them. */
export const FINAL_STATES: readonly string[] = ['completed', 'cancelled', 'failed'];
/** States of a job that is still going (cancelling included: it has not stopped yet). */
export const ACTIVE_STATES: readonly string[] = ['queued', 'running', 'cancelling'];

export const isFinalState = (state: string): boolean => FINAL_STATES.includes(state);
export const isActiveState = (state: string): boolean => ACTIVE_STATES.includes(state);

/** The failure kinds a retry can be narrowed to, as the job's failed list names them. */
export const RETRY_CATEGORIES = [
  'tile_error',
  'metadata_error',
  'integrity_error',
  'download_error',
  'no_metadata',
  'no_streetview',
] as const;
export type RetryCategory = (typeof RETRY_CATEGORIES)[number];
