// The states distributed jobs, their tasks and area jobs pass through, each spelled once. Clients read these very
// names (the dashboard and the consoles tell a finished job by them), so they never change; statements build their
// IN lists from the sets below. Migrations keep their own literal text: a schema once created stays as it was.

export const JobState = Object.freeze({
  queued: 'queued',
  running: 'running',
  completed: 'completed',
  completedWithErrors: 'completed_with_errors',
  failed: 'failed',
  cancelled: 'cancelled',
  /** Area jobs only: stopped with the service while running; resume continues it. */
  interrupted: 'interrupted',
});

/** A job in one of these has ended: nothing of it runs, and only an area job's resume starts it again. */
export const FINISHED_JOB_STATES = Object.freeze([
  JobState.completed,
  JobState.completedWithErrors,
  JobState.failed,
  JobState.cancelled,
]);

/** Distributed jobs whose tasks may still be leased. */
export const OPEN_JOB_STATES = Object.freeze([JobState.queued, JobState.running]);

/** Area jobs that resume sends back to the queue, keeping every probe that did not fail. */
export const RESUMABLE_AREA_JOB_STATES = Object.freeze([
  JobState.cancelled,
  JobState.failed,
  JobState.interrupted,
  JobState.completedWithErrors,
]);

export const TaskState = Object.freeze({
  queued: 'queued',
  leased: 'leased',
  /** Leased, and a "running" heartbeat of its node has named it since. */
  running: 'running',
  completed: 'completed',
  failed: 'failed',
  cancelled: 'cancelled',
});

/** Tasks a worker holds: its results and uploads for them are taken, and their lease can run out. */
export const HELD_TASK_STATES = Object.freeze([TaskState.leased, TaskState.running]);

/** Tasks whose job has work left. */
export const OPEN_TASK_STATES = Object.freeze([TaskState.queued, ...HELD_TASK_STATES]);

export const isFinishedJob = (state) => FINISHED_JOB_STATES.includes(state);
export const isHeldTask = (state) => HELD_TASK_STATES.includes(state);

/** A set as the inside of an SQL IN list: 'a', 'b'. The names are ours, plain words: nothing to escape. */
export const sqlList = (states) => states.map((state) => `'${state}'`).join(', ');
