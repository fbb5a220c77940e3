// The replies of the job commands, as the server writes them. Optional values arrive as null.

// The reply records themselves are written from the server's record tables.
export type {
  InputSummary,
  JobPreview,
  JobStage,
  JobStageProgress,
  JobState,
  JobStatus,
  ResumableCheckpoint,
} from './records.generated';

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
