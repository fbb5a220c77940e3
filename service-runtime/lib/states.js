// The closed sets of names the service's records go through: the states of distributed jobs, their tasks, area jobs
// and worker nodes, and the outcomes of area probes, each spelled once. Clients read these very names (the dashboard
// and the consoles tell a finished job by them) and the database holds them, so they never change; statements build
// their IN lists from the sets below. Migrations keep their own literal text: a schema once created stays as it was.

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

/** What a worker's result says of the task it ran. */
export const ResultStatus = Object.freeze({ success: 'success', failed: 'failed' });

/**
 * What a worker lane says of itself in a heartbeat: no task in hand, or one being confirmed or run. A node's
 * registration says "idle" too.
 */
export const LaneState = Object.freeze({ idle: 'idle', running: 'running' });

/** The states a heartbeat may report. */
export const LANE_STATES = Object.freeze(Object.values(LaneState));

/**
 * What the workers list says of a registered node: what its lanes last beat, unless the service paused it or no
 * longer hears from it. Not the lane states: a node never reports "paused" or "offline" itself.
 */
export const ListedWorkerState = Object.freeze({
  idle: LaneState.idle,
  running: LaneState.running,
  paused: 'paused',
  offline: 'offline',
});

/** How an area probe ended, as its checkpoint records it. */
export const ProbeOutcome = Object.freeze({
  /** A panorama was found near it, and its metadata read. */
  found: 'found',
  /** Nothing near it. */
  empty: 'empty',
  /** The lookup or the metadata could not be read; resume tries it again. */
  failed: 'failed',
});

export const isFinishedJob = (state) => FINISHED_JOB_STATES.includes(state);
export const isHeldTask = (state) => HELD_TASK_STATES.includes(state);

/** A set as the inside of an SQL IN list: 'a', 'b'. The names are ours, plain words: nothing to escape. */
export const sqlList = (states) => states.map((state) => `'${state}'`).join(', ');
