// The replies of the job commands, as the server writes them. Optional values arrive as null.
import {
  ACTIVE_JOB_STATES,
  FINAL_JOB_STATES,
  type JobState,
  type JobStatus as EngineJobStatus,
} from '../shell/commands.generated';

// The reply records themselves, and the job states, are written from the server's record tables.
export type {
  InputSummary,
  JobPreview,
  JobStage,
  JobStageProgress,
  JobState,
  ResumableCheckpoint,
} from '../shell/commands.generated';

/**
 * A run as the page shows it: the engine's snapshot of a local job, or a controller's job in the same form. `waiting`
 * is why a controller holds a run up that has not ended (its folder, or its end's records, cannot be written now), in
 * the controller's own words; a local job never has it.
 */
export type JobStatus = EngineJobStatus & { waiting?: string };

/** States after which a job never changes again; polling stops on them. */
const FINAL_STATES: readonly string[] = FINAL_JOB_STATES;
/** States of a job that is still going (cancelling included: it has not stopped yet). */
const ACTIVE_STATES: readonly string[] = ACTIVE_JOB_STATES;

/**
 * What the page shows for a run it can no longer follow: its controller stopped answering. No server reports this
 * state; the run itself may go on or may be gone, the page cannot tell.
 */
export const INTERRUPTED: JobState = 'interrupted' as JobState;

export const isFinalState = (state: string): boolean => FINAL_STATES.includes(state);
export const isActiveState = (state: string): boolean => ACTIVE_STATES.includes(state);

/** Why a controller holds up a run that has not ended, or null: what every view that shows the run says of it. */
export const waitingReason = (state: string, waiting: string | undefined): string | null =>
  waiting && isActiveState(state) ? waiting : null;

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
