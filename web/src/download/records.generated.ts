// Written by web-types from the server's record tables: change the records, then run
// `cmake --build build --target web_types`. Optional values arrive as null.

export type JobState = 'queued' | 'running' | 'cancelling' | 'completed' | 'failed' | 'cancelled';

export type JobStage = 'preflight' | 'metadata' | 'tiles' | 'write' | 'done';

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
  stage: JobStage;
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
