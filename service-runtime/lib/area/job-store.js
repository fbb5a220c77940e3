// The database side of area jobs: the queue in its order, each job's progress and result, and every finished probe
// as its checkpoint. Each change is one commit, so a kill leaves the queue as the last request left it.
//
// Requests and results are kept packed (see stored.js); the queue is bounded in jobs and in the bytes their requests
// hold, and no one caller may hold more than its share of either. A caller is a host as callerOf tells it (an IPv6
// peer by its /64), and a quarter of each bound (at least one job's place) is kept for this machine's callers, which
// other machines cannot take.

import { HttpError, LOCAL_CALLER, callerOf } from '../http.js';
import { FINISHED_JOB_STATES, JobState, ProbeOutcome, isFinishedJob, sqlList } from '../states.js';
import { packText } from './stored.js';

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
  {
    // The request once and packed, whose it is, and the result without the request it repeated.
    version: 2,
    up(db) {
      db.exec(`ALTER TABLE area_jobs ADD COLUMN peer TEXT NOT NULL DEFAULT '';
        ALTER TABLE area_jobs ADD COLUMN request_z BLOB;
        ALTER TABLE area_jobs ADD COLUMN request_bytes INTEGER NOT NULL DEFAULT 0;
        ALTER TABLE area_jobs ADD COLUMN result_z BLOB;
        ALTER TABLE area_jobs ADD COLUMN output_dir TEXT;`);
      const pack = db.prepare(`UPDATE area_jobs SET request_z = ?, request_bytes = ?, output_dir = ?, request_json = ''
        WHERE job_id = ?`);
      for (const row of db.prepare(`SELECT job_id, request_json FROM area_jobs`).all()) {
        const packed = packText(row.request_json);
        pack.run(packed, packed.length, JSON.parse(row.request_json).outputDir ?? null, row.job_id);
      }
    },
  },
  {
    // Callers as hosts rather than addresses, and what an ended job keeps in the database once it has been measured
    // (NULL until then; see retention.js). Rows from before callers were recorded keep '': nobody's.
    version: 3,
    up(db) {
      db.exec('ALTER TABLE area_jobs ADD COLUMN kept_bytes INTEGER');
      const regroup = db.prepare('UPDATE area_jobs SET peer = ? WHERE peer = ?');
      for (const peer of db.prepare(`SELECT DISTINCT peer FROM area_jobs WHERE peer != ''`).pluck().all()) {
        regroup.run(callerOf(peer), peer);
      }
    },
  },
];

/** Jobs that hold a place in the queue: waiting, running, or stopped with the service and waiting for resume. */
const QUEUED_STATES = [JobState.queued, JobState.running, JobState.interrupted];

/**
 * What a stored row takes in the database besides its own text: its key's copy of the job id, SQLite's record header
 * and its share of the page and b-tree. A failed probe's row counts about 155 bytes so; it takes 145 to 195 of the
 * file, by how full its pages are.
 */
const PROBE_ROW_OVERHEAD = 40;
const JOB_ROW_OVERHEAD = 512;

/** A job's stage is its state, but for the one a running job is in. */
const PROBING_STAGE = 'probing';

// A job's row without its result, which only the result route reads; the list leaves out the packed request too.
const LIST_COLUMNS = `job_id, position, state, stage, message, request_bytes, peer, total_probes, checked_count,
  error_count, unique_count, elapsed_ms, created_ms, updated_ms, started_ms, finished_ms,
  (result_z IS NOT NULL OR result_json IS NOT NULL) AS has_result`;
const JOB_COLUMNS = `${LIST_COLUMNS}, request_z`;

function prepare(db) {
  const { queued, running, interrupted } = JobState;
  return {
    insert: db.prepare(`INSERT INTO area_jobs (job_id, position, state, stage, request_json, request_z, request_bytes,
      output_dir, peer, total_probes, created_ms, updated_ms) VALUES (?, (SELECT COALESCE(MAX(position), -1) + 1 FROM
      area_jobs), '${queued}', '${queued}', '', ?, ?, ?, ?, ?, ?, ?)`),
    // What the queue holds besides one job: in all, of `caller` (never of '', which is nobody's) and of other
    // machines' callers together.
    held: db.prepare(`SELECT COUNT(*) AS jobs, COALESCE(SUM(request_bytes), 0) AS bytes,
      COALESCE(SUM(peer = @caller AND peer != ''), 0) AS callerJobs,
      COALESCE(SUM(CASE WHEN peer = @caller AND peer != '' THEN request_bytes END), 0) AS callerBytes,
      COALESCE(SUM(peer NOT IN ('', '${LOCAL_CALLER}')), 0) AS lanJobs,
      COALESCE(SUM(CASE WHEN peer NOT IN ('', '${LOCAL_CALLER}') THEN request_bytes END), 0) AS lanBytes
      FROM area_jobs WHERE state IN (${sqlList(QUEUED_STATES)}) AND job_id != @except`),
    get: db.prepare(`SELECT ${JOB_COLUMNS} FROM area_jobs WHERE job_id = ?`),
    result: db.prepare('SELECT result_z, result_json FROM area_jobs WHERE job_id = ?'),
    all: db.prepare(`SELECT ${LIST_COLUMNS} FROM area_jobs ORDER BY position, created_ms`),
    packedRequest: db.prepare('SELECT request_z FROM area_jobs WHERE job_id = ?').pluck(),
    ids: db.prepare('SELECT job_id FROM area_jobs ORDER BY position, created_ms').pluck(),
    setPosition: db.prepare('UPDATE area_jobs SET position = ? WHERE job_id = ?'),
    nextQueued: db.prepare(`SELECT ${JOB_COLUMNS} FROM area_jobs WHERE state = '${queued}'
      ORDER BY position, created_ms LIMIT 1`),
    setState: db.prepare('UPDATE area_jobs SET state = ?, stage = ?, message = ?, updated_ms = ? WHERE job_id = ?'),
    start: db.prepare(`UPDATE area_jobs SET state = '${running}', stage = '${PROBING_STAGE}', message = '',
      updated_ms = ?, started_ms = COALESCE(started_ms, ?) WHERE job_id = ?`),
    progress: db.prepare(`UPDATE area_jobs SET checked_count = ?, error_count = ?, unique_count = ?, elapsed_ms = ?,
      updated_ms = ? WHERE job_id = ?`),
    finish: db.prepare(`UPDATE area_jobs SET state = ?, stage = ?, message = ?, elapsed_ms = ?, updated_ms = ?,
      finished_ms = ?, result_json = NULL, result_z = ?, kept_bytes = NULL WHERE job_id = ?`),
    requeue: db.prepare(`UPDATE area_jobs SET state = '${queued}', stage = '${queued}', message = ?, updated_ms = ?,
      finished_ms = NULL, result_json = NULL, result_z = NULL, kept_bytes = NULL WHERE job_id = ?`),
    replaceRequest: db.prepare(`UPDATE area_jobs SET request_json = '', request_z = ?, request_bytes = ?,
      output_dir = ?, total_probes = ?, checked_count = 0, error_count = 0, unique_count = 0, updated_ms = ? WHERE job_id = ?`),
    interruptRunning: db.prepare(`UPDATE area_jobs SET state = '${interrupted}', stage = '${interrupted}',
      message = 'the controller stopped while this job was running; resume continues it', updated_ms = ?
      WHERE state = '${running}'`),
    probeCount: db.prepare('SELECT COUNT(*) FROM area_probes WHERE job_id = ?').pluck(),
    endedNewestFirst: db.prepare(`SELECT job_id, finished_ms, kept_bytes FROM area_jobs
      WHERE state IN (${sqlList(FINISHED_JOB_STATES)})
      ORDER BY COALESCE(finished_ms, updated_ms) DESC, created_ms DESC, job_id DESC`),
    probeBytes: db.prepare(`SELECT COUNT(*) AS count, MAX(probe_index) AS last,
      COALESCE(SUM(length(CAST(record_json AS BLOB)) + length(job_id) + ${PROBE_ROW_OVERHEAD}), 0) AS bytes
      FROM (SELECT job_id, probe_index, record_json FROM area_probes WHERE job_id = ? AND probe_index > ?
      ORDER BY probe_index LIMIT ?)`),
    setKeptBytes: db.prepare(`UPDATE area_jobs SET kept_bytes = ? + request_bytes + COALESCE(length(result_z), 0) +
      COALESCE(length(CAST(result_json AS BLOB)), 0) + ${JOB_ROW_OVERHEAD}
      WHERE job_id = ? AND finished_ms IS ? AND state IN (${sqlList(FINISHED_JOB_STATES)}) RETURNING kept_bytes`).pluck(),
    dropSomeProbes: db.prepare(`DELETE FROM area_probes WHERE job_id = ? AND probe_index IN
      (SELECT probe_index FROM area_probes WHERE job_id = ? LIMIT ?)`),
    dropJob: db.prepare('DELETE FROM area_jobs WHERE job_id = ?'),
    addProbe: db.prepare('INSERT OR REPLACE INTO area_probes (job_id, probe_index, record_json) VALUES (?, ?, ?)'),
    dropProbes: db.prepare('DELETE FROM area_probes WHERE job_id = ?'),
    dropFailedProbes: db.prepare(`DELETE FROM area_probes WHERE job_id = ?
      AND record_json ->> '$.outcome' = '${ProbeOutcome.failed}'`),
  };
}

/**
 * The public form of a job's row at its place in the queue, with `request` as its request (its JSON bytes as a
 * RawJson, so that an outline is never parsed to be answered). `live` is the job's run when it is running (its
 * counters are ahead of the row's, which are written probe by probe); `concurrency` the service's probes in flight.
 */
export function areaJobView(row, queueIndex, request, { live, now, concurrency }) {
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
    request,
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
  #limits;

  /** `limits`: { maxQueuedJobs, maxQueuedBytes, peerSharePercent } of the queue. */
  constructor(db, limits) {
    this.db = db;
    this.#sql = prepare(db);
    this.#limits = limits;
  }

  /** Runs fn in one transaction and returns what it returns. */
  transaction(fn) {
    return this.db.transaction(fn)();
  }

  /**
   * Queues a new job at the end for `caller` (see callerOf): its request `packed` (see stored.js) and the request's
   * outputDir (or null). Throws the refusal when the queue has no room for it (see checkRoom).
   */
  insert(jobId, caller, { packed, outputDir }, probeCount, now) {
    this.transaction(() => {
      this.checkRoom(caller, packed.length);
      this.#sql.insert.run(jobId, packed, packed.length, outputDir, caller, probeCount, now, now);
    });
  }

  /**
   * What the queue may hold: `jobs` and `bytes` in all, `lanJobs` and `lanBytes` for the callers of other machines
   * together (a quarter of each bound stays for this machine's), and `shareJobs` and `shareBytes` for one caller.
   */
  bounds() {
    const { maxQueuedJobs: jobs, maxQueuedBytes: bytes, peerSharePercent } = this.#limits;
    // Under four jobs a quarter rounds down to none, and other machines could take every place from this machine's
    // consoles; so this machine keeps at least one, and with a bound of one that place is its own and other machines
    // queue nothing. The bytes need no such floor: their bound is at least 64 KiB (see config.js), and the 16 KiB
    // quarter of that still holds an outline of over a thousand corners.
    const localJobs = Math.max(1, Math.floor(jobs / 4));
    return {
      jobs,
      bytes,
      lanJobs: jobs - localJobs,
      lanBytes: bytes - Math.floor(bytes / 4),
      shareJobs: Math.max(1, Math.floor((jobs * peerSharePercent) / 100)),
      shareBytes: Math.floor((bytes * peerSharePercent) / 100),
    };
  }

  /**
   * Throws a 503 when a request of `bytes` for `caller` would take the queue past its bounds, other machines' callers
   * past theirs or the caller past its share; a 413 when the request alone is larger than the caller may ever hold.
   * `row` is the job the request is for, when it has one: a job already in the queue keeps its place, however far
   * the queue stands over its bounds, and needs room only for the bytes it adds.
   */
  checkRoom(caller, bytes, row = null) {
    const placed = row !== null && QUEUED_STATES.includes(row.state);
    if (placed && bytes <= row.request_bytes) return;
    const bound = this.bounds();
    const local = caller === LOCAL_CALLER;
    // Rows stored before callers were recorded are nobody's: they count towards the queue's bounds only.
    const lan = !local && caller !== '';
    const ownJobs = lan ? Math.min(bound.shareJobs, bound.lanJobs) : bound.shareJobs;
    const ownBytes = lan ? Math.min(bound.shareBytes, bound.lanBytes) : bound.shareBytes;
    if (bytes > ownBytes) {
      const message = `this area request takes ${bytes} bytes stored; one caller may have at most ${ownBytes} queued`;
      throw new HttpError(413, 'area_request_too_large', { message, limitBytes: ownBytes });
    }
    const held = this.#sql.held.get({ caller, except: row?.job_id ?? '' });
    const full = (message) => new HttpError(503, 'area_queue_full', { message }, { 'retry-after': '60' });
    const over = (jobs, used, maxJobs, maxBytes) => (!placed && jobs + 1 > maxJobs) || used + bytes > maxBytes;
    if (over(held.jobs, held.bytes, bound.jobs, bound.bytes)) {
      throw full(`the area job queue is full (${held.jobs} jobs waiting); try again when some have finished`);
    }
    if (lan && over(held.lanJobs, held.lanBytes, bound.lanJobs, bound.lanBytes)) {
      if (bound.lanJobs === 0 && !placed) {
        throw full(`the area job queue holds one job, kept for this machine; other machines' callers may queue none`);
      }
      const taken = `other machines' callers hold all the area queue they may (${held.lanJobs} jobs waiting)`;
      throw full(`${taken}; the rest is kept for this machine; try again when some have finished`);
    }
    if (caller !== '' && over(held.callerJobs, held.callerBytes, ownJobs, ownBytes)) {
      const share = `this peer already has ${held.callerJobs} area jobs waiting, its share of the queue`;
      throw full(`${share}; try again when some have finished`);
    }
  }

  get(jobId) {
    return this.#sql.get.get(jobId);
  }

  /** A job's stored result: result_z, or result_json as kept before results were packed. */
  result(jobId) {
    return this.#sql.result.get(jobId);
  }

  /** A job's packed request, or undefined when there is no such job. */
  packedRequest(jobId) {
    return this.#sql.packedRequest.get(jobId);
  }

  /** Every job, in queue order, without its packed request (see packedRequest). */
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

  /**
   * Ends a job as `state` with its result document, packed (see stored.js); when `expected` is given, only while the
   * job is in that state. Returns whether it did.
   */
  finish(jobId, state, message, counts, packedResult, now, expected = null) {
    return this.transaction(() => {
      if (expected !== null && this.get(jobId)?.state !== expected) return false;
      this.#progress(jobId, counts, now);
      this.#sql.finish.run(state, state, message, counts.elapsed, now, now, packedResult, jobId);
      return true;
    });
  }

  /**
   * Gives a job a new request (packed, with its outputDir) and drops its finished probes: a job keeps them only while
   * its plan stays the same. Throws the refusal when the new request would not fit where the old one was.
   */
  replaceRequest(row, { packed, outputDir }, probeCount, now) {
    this.transaction(() => {
      this.checkRoom(row.peer, packed.length, row);
      this.#sql.dropProbes.run(row.job_id);
      this.#sql.replaceRequest.run(packed, packed.length, outputDir, probeCount, now, row.job_id);
    });
  }

  /**
   * Queues an ended or interrupted job again: failed probes are tried again; every other finished probe is kept.
   * Throws the refusal when the queue has no room for an ended one.
   */
  requeue(row, now) {
    this.transaction(() => {
      this.checkRoom(row.peer, row.request_bytes, row);
      this.#sql.dropFailedProbes.run(row.job_id);
      const checked = this.#sql.probeCount.get(row.job_id);
      this.#progress(row.job_id, { checked, errors: 0, unique: row.unique_count, elapsed: row.elapsed_ms }, now);
      this.#sql.requeue.run('resumed', now, row.job_id);
    });
  }

  /** Every ended job as { job_id, finished_ms, kept_bytes }, newest first; kept_bytes is null until measured. */
  endedNewestFirst() {
    return this.#sql.endedNewestFirst.all();
  }

  /**
   * Up to `limit` of an ended job's finished probes past index `after`: { count, last (the highest index), bytes
   * (what their rows take in the database) }.
   */
  probeBytes(jobId, after, limit) {
    return this.#sql.probeBytes.get(jobId, after, limit);
  }

  /**
   * Records what an ended job keeps in the database: `probeBytes` of finished probes (see probeBytes) and its own row.
   * Only while it is still the job that ended at `finishedMs`; returns the bytes recorded, else undefined.
   */
  setKeptBytes(jobId, finishedMs, probeBytes) {
    return this.#sql.setKeptBytes.get(probeBytes, jobId, finishedMs);
  }

  /**
   * Drops up to `probes` finished probes of an ended job, and the job once none is left. Returns true when the job is
   * gone, or is no longer ended (resumed meanwhile) and so is kept.
   */
  dropEnded(jobId, probes) {
    return this.transaction(() => {
      const row = this.get(jobId);
      if (!row || !isFinishedJob(row.state)) return true;
      if (this.#sql.dropSomeProbes.run(jobId, jobId, probes).changes === probes) return false;
      this.#sql.dropJob.run(jobId);
      return true;
    });
  }

  #progress(jobId, { checked, errors, unique, elapsed }, now) {
    this.#sql.progress.run(checked, errors, unique, elapsed, now, jobId);
  }
}
