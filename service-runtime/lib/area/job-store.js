// The database side of area jobs: the queue in its order, each job's progress and result, and every finished probe
// as its checkpoint. Each change is one commit, so a kill leaves the queue as the last request left it.

import { JobState, ProbeOutcome } from '../states.js';

export const migrations = [
  {
    version: 1,
    sql: `CREATE TABLE area_jobs (
      job_id TEXT PRIMARY KEY,
      position INTEGER NOT NULL,
      state TEXT NOT NULL,
      stage TEXT NOT NULL,
      message TEXT NOT NULL DEFAULT '',
      request_json TEXT NOT NULL,
      total_probes INTEGER NOT NULL,
      checked_count INTEGER NOT NULL DEFAULT 0,
      error_count INTEGER NOT NULL DEFAULT 0,
      unique_count INTEGER NOT NULL DEFAULT 0,
      elapsed_ms INTEGER NOT NULL DEFAULT 0,
      created_ms INTEGER NOT NULL,
      updated_ms INTEGER NOT NULL,
      started_ms INTEGER,
      finished_ms INTEGER,
      result_json TEXT
    );
    CREATE TABLE area_probes (
      job_id TEXT NOT NULL REFERENCES area_jobs(job_id) ON DELETE CASCADE,
      probe_index INTEGER NOT NULL,
      record_json TEXT NOT NULL,
      PRIMARY KEY (job_id, probe_index)
    ) WITHOUT ROWID;`,
  },
];

/** A job's stage is its state, but for the one a running job is in. */
const PROBING_STAGE = 'probing';

function prepare(db) {
  const { queued, running, interrupted } = JobState;
  return {
    insert: db.prepare(`INSERT INTO area_jobs (job_id, position, state, stage, request_json, total_probes, created_ms,
      updated_ms) VALUES (?, (SELECT COALESCE(MAX(position), -1) + 1 FROM area_jobs), '${queued}', '${queued}', ?, ?,
      ?, ?)`),
    get: db.prepare('SELECT * FROM area_jobs WHERE job_id = ?'),
    all: db.prepare('SELECT * FROM area_jobs ORDER BY position, created_ms'),
    ids: db.prepare('SELECT job_id FROM area_jobs ORDER BY position, created_ms').pluck(),
    setPosition: db.prepare('UPDATE area_jobs SET position = ? WHERE job_id = ?'),
    nextQueued: db.prepare(`SELECT * FROM area_jobs WHERE state = '${queued}' ORDER BY position, created_ms LIMIT 1`),
    setState: db.prepare('UPDATE area_jobs SET state = ?, stage = ?, message = ?, updated_ms = ? WHERE job_id = ?'),
    start: db.prepare(`UPDATE area_jobs SET state = '${running}', stage = '${PROBING_STAGE}', message = '',
      updated_ms = ?, started_ms = COALESCE(started_ms, ?) WHERE job_id = ?`),
    progress: db.prepare(`UPDATE area_jobs SET checked_count = ?, error_count = ?, unique_count = ?, elapsed_ms = ?,
      updated_ms = ? WHERE job_id = ?`),
    finish: db.prepare(`UPDATE area_jobs SET state = ?, stage = ?, message = ?, elapsed_ms = ?, updated_ms = ?,
      finished_ms = ?, result_json = ? WHERE job_id = ?`),
    requeue: db.prepare(`UPDATE area_jobs SET state = '${queued}', stage = '${queued}', message = ?, updated_ms = ?,
      finished_ms = NULL, result_json = NULL WHERE job_id = ?`),
    replaceRequest: db.prepare(`UPDATE area_jobs SET request_json = ?, total_probes = ?, checked_count = 0,
      error_count = 0, unique_count = 0, updated_ms = ? WHERE job_id = ?`),
    interruptRunning: db.prepare(`UPDATE area_jobs SET state = '${interrupted}', stage = '${interrupted}',
      message = 'the controller stopped while this job was running; resume continues it', updated_ms = ?
      WHERE state = '${running}'`),
    probes: db.prepare('SELECT probe_index, record_json FROM area_probes WHERE job_id = ?'),
    addProbe: db.prepare('INSERT OR REPLACE INTO area_probes (job_id, probe_index, record_json) VALUES (?, ?, ?)'),
    dropProbes: db.prepare('DELETE FROM area_probes WHERE job_id = ?'),
    dropFailedProbes: db.prepare(`DELETE FROM area_probes WHERE job_id = ?
      AND record_json ->> '$.outcome' = '${ProbeOutcome.failed}'`),
  };
}

/**
 * The public form of a job's row at its place in the queue. `live` is the job's run when it is running (its
 * counters are ahead of the row's, which are written probe by probe); `concurrency` the service's probes in flight.
 */
export function areaJobView(row, queueIndex, { live, now, concurrency }) {
  const elapsed = live ? live.elapsedBase + (now - live.startedAt) : row.elapsed_ms;
  const seconds = live ? Math.max(now - live.startedAt, 1) / 1000 : 0;
  return {
    jobId: row.job_id,
    state: row.state,
    stage: row.stage,
    message: row.message,
    progress: {
      checkedLocations: live ? live.checked : row.checked_count,
      totalLocations: row.total_probes,
      uniquePanoIds: live ? live.accepted.size : row.unique_count,
      errorCount: live ? live.errors : row.error_count,
      elapsedMillis: Math.max(0, Math.round(elapsed)),
      requestsPerSecond: live ? Math.round((live.requests / seconds) * 10) / 10 : 0,
      concurrency,
    },
    queueIndex,
    request: JSON.parse(row.request_json),
    createdAtMillis: row.created_ms,
    updatedAtMillis: row.updated_ms,
    startedAtMillis: row.started_ms,
    finishedAtMillis: row.finished_ms,
  };
}

/**
 * Jobs are plain rows (snake_case, as stored). Each method that changes one commits on its own, or within the
 * caller's `transaction` when there is one.
 */
export class AreaJobStore {
  #sql;

  constructor(db) {
    this.db = db;
    this.#sql = prepare(db);
  }

  /** Runs fn in one transaction and returns what it returns. */
  transaction(fn) {
    return this.db.transaction(fn)();
  }

  /** Queues a new job at the end. */
  insert(jobId, request, probeCount, now) {
    this.transaction(() => this.#sql.insert.run(jobId, JSON.stringify(request), probeCount, now, now));
  }

  get(jobId) {
    return this.#sql.get.get(jobId);
  }

  /** Every job, in queue order. */
  all() {
    return this.#sql.all.all();
  }

  /** Every job's id, in queue order. */
  ids() {
    return this.#sql.ids.all();
  }

  nextQueued() {
    return this.#sql.nextQueued.get();
  }

  /** Moves a job to `toIndex` of the queue, clamped to its ends. */
  move(jobId, toIndex) {
    this.transaction(() => {
      const ids = this.ids().filter((id) => id !== jobId);
      ids.splice(Math.max(0, Math.min(toIndex, ids.length)), 0, jobId);
      ids.forEach((id, position) => this.#sql.setPosition.run(position, id));
    });
  }

  /** Marks jobs that were running when the service stopped as interrupted, for resume to continue. */
  interruptRunning(now) {
    this.transaction(() => this.#sql.interruptRunning.run(now));
  }

  start(jobId, now) {
    this.transaction(() => this.#sql.start.run(now, now, jobId));
  }

  /** Checkpoints one finished probe with the job's counters. */
  addProbe(jobId, index, record, counts, now) {
    this.transaction(() => {
      this.#sql.addProbe.run(jobId, index, JSON.stringify(record));
      this.#progress(jobId, counts, now);
    });
  }

  /** Leaves a job as `state` (the stage too) with the message, and its counters as they are. */
  stop(jobId, state, message, counts, now) {
    this.transaction(() => {
      if (counts) this.#progress(jobId, counts, now);
      this.#sql.setState.run(state, state, message, now, jobId);
    });
  }

  /** Ends a job as `state` with its result document. */
  finish(jobId, state, message, counts, result, now) {
    this.transaction(() => {
      this.#progress(jobId, counts, now);
      this.#sql.finish.run(state, state, message, counts.elapsed, now, now, JSON.stringify(result), jobId);
    });
  }

  /** Gives a job a new request and drops its finished probes: a job keeps them only while its plan stays the same. */
  replaceRequest(jobId, request, probeCount, now) {
    this.transaction(() => {
      this.#sql.dropProbes.run(jobId);
      this.#sql.replaceRequest.run(JSON.stringify(request), probeCount, now, jobId);
    });
  }

  /** Queues an ended job again: failed probes are tried again; every other finished probe is kept. */
  requeue(row, now) {
    this.transaction(() => {
      this.#sql.dropFailedProbes.run(row.job_id);
      const checked = this.#sql.probes.all(row.job_id).length;
      this.#progress(row.job_id, { checked, errors: 0, unique: row.unique_count, elapsed: row.elapsed_ms }, now);
      this.#sql.requeue.run('resumed', now, row.job_id);
    });
  }

  /** The job's finished probes by index. */
  records(jobId) {
    return new Map(this.#sql.probes.all(jobId).map((row) => [row.probe_index, JSON.parse(row.record_json)]));
  }

  #progress(jobId, { checked, errors, unique, elapsed }, now) {
    this.#sql.progress.run(checked, errors, unique, elapsed, now, jobId);
  }
}
