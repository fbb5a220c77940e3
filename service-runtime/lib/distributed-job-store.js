// The database side of distributed jobs: their tables, the statements over them and the public form of a job.
// Nothing here opens a transaction of its own unless it says so; callers group steps into theirs, so that every change
// of a task stays one commit (see distributed-job-runner.js).

import fs from 'node:fs';
import path from 'node:path';
import { TEMP_NAME_PATTERN, discard } from './distributed-storage.js';
import {
  HELD_TASK_STATES,
  JobState,
  OPEN_JOB_STATES,
  OPEN_TASK_STATES,
  TaskState,
  isFinishedJob,
  sqlList,
} from './states.js';

/** How many failed tasks a job shows with their errors, newest first. */
export const SHOWN_FAILURES = 20;

/** The outcomes of manifest rows that the job's counts tell apart. */
export const RowStatus = Object.freeze({
  success: 'success',
  /** The panorama was on disk already: a skipped task, as a local download counts it. */
  exists: 'exists',
  noStreetview: 'no_streetview',
  noMetadata: 'no_metadata',
});

export const migrations = [
  {
    version: 1,
    sql: `CREATE TABLE distributed_jobs (
      job_id TEXT PRIMARY KEY,
      name TEXT,
      provider TEXT NOT NULL,
      options_json TEXT NOT NULL,
      output_dir TEXT NOT NULL,
      state TEXT NOT NULL,
      created_at_ms INTEGER NOT NULL,
      updated_at_ms INTEGER NOT NULL,
      finished_at_ms INTEGER
    );
    CREATE INDEX distributed_jobs_newest ON distributed_jobs (created_at_ms DESC);
    CREATE TABLE distributed_tasks (
      task_id TEXT PRIMARY KEY,
      job_id TEXT NOT NULL REFERENCES distributed_jobs (job_id),
      seq INTEGER NOT NULL,
      panoid TEXT NOT NULL,
      provider TEXT NOT NULL,
      payload_json TEXT NOT NULL,
      state TEXT NOT NULL,
      node_id TEXT,
      attempts INTEGER NOT NULL DEFAULT 0,
      lease_deadline_ms INTEGER,
      row_status TEXT,
      error TEXT,
      updated_at_ms INTEGER NOT NULL
    );
    CREATE INDEX distributed_tasks_by_job ON distributed_tasks (job_id, state, row_status);
    CREATE INDEX distributed_tasks_queue ON distributed_tasks (state, job_id, seq);
    CREATE INDEX distributed_tasks_by_node ON distributed_tasks (node_id, state);
    CREATE INDEX distributed_tasks_deadline ON distributed_tasks (lease_deadline_ms)
      WHERE state IN ('leased', 'running');
    CREATE TABLE distributed_artifacts (
      task_id TEXT NOT NULL REFERENCES distributed_tasks (task_id),
      name TEXT NOT NULL,
      stored_path TEXT NOT NULL,
      size INTEGER NOT NULL,
      PRIMARY KEY (task_id, name)
    );`,
  },
  {
    // kept: the upload was dropped because a file of the job's folder that this job did not write stood there and
    // the job does not overwrite.
    version: 2,
    sql: `ALTER TABLE distributed_artifacts ADD COLUMN kept INTEGER NOT NULL DEFAULT 0;
    CREATE INDEX distributed_artifacts_by_path ON distributed_artifacts (stored_path);`,
  },
  {
    // payload_json of a task now holds only what is its own; what all tasks of a Google job share is kept once, in
    // the job's payload_template_json (NULL for jobs stored before, whose tasks hold their whole payload).
    // manifest_line: the task's manifest row, from the commit that completed it until it is in the manifest.
    // distributed_upload_temps: every upload's temporary file from before it is created until it is gone.
    version: 3,
    up(db) {
      db.exec(`ALTER TABLE distributed_jobs ADD COLUMN payload_template_json TEXT;
      ALTER TABLE distributed_tasks ADD COLUMN manifest_line TEXT;
      CREATE INDEX distributed_tasks_manifest_due ON distributed_tasks (job_id, seq) WHERE manifest_line IS NOT NULL;
      CREATE TABLE distributed_upload_temps (
        temp_path TEXT PRIMARY KEY,
        task_id TEXT NOT NULL,
        created_at_ms INTEGER NOT NULL
      );
      CREATE INDEX distributed_upload_temps_by_task ON distributed_upload_temps (task_id);`);
      removeUnrecordedTemps(db);
    },
  },
  {
    // held_by: the upload was dropped because another panorama of its job held the file name; this is that
    // panorama's panoid (NULL for an upload that was written or kept).
    version: 4,
    sql: 'ALTER TABLE distributed_artifacts ADD COLUMN held_by TEXT;',
  },
  {
    // Whether the panorama that holds a refused file name is one of the job's, which the refusal's text tells.
    version: 5,
    sql: 'CREATE INDEX distributed_tasks_by_panoid ON distributed_tasks (job_id, panoid);',
  },
  {
    // refusal: the upload was dropped because its name's claim could not be read (a link, a folder, a FIFO in its
    // place); this is the reason its task fails with (NULL for an upload that was written, kept or held by another).
    version: 6,
    sql: 'ALTER TABLE distributed_artifacts ADD COLUMN refusal TEXT;',
  },
  {
    // manifest_error: why the task's due manifest row could not be written the last time it was tried (a full disk);
    // NULL while it was not tried yet, and once it is written.
    version: 7,
    sql: 'ALTER TABLE distributed_tasks ADD COLUMN manifest_error TEXT;',
  },
];

/**
 * Removes upload temporaries that services before the temporaries were recorded left in the folders they uploaded
 * into. Runs once, while no upload can be in flight.
 */
function removeUnrecordedTemps(db) {
  const folders = new Set(db.prepare('SELECT output_dir FROM distributed_jobs').pluck().all());
  for (const stored of db.prepare('SELECT DISTINCT stored_path FROM distributed_artifacts').pluck().iterate()) {
    folders.add(path.dirname(stored));
  }
  for (const folder of folders) {
    let names;
    try {
      names = fs.readdirSync(folder);
    } catch {
      continue;
    }
    for (const file of names) if (TEMP_NAME_PATTERN.test(file)) discard(path.join(folder, file));
  }
}

const HELD = sqlList(HELD_TASK_STATES);

function prepare(db) {
  return {
    insertJob: db.prepare(`INSERT INTO distributed_jobs (job_id, name, provider, options_json, output_dir, state,
      created_at_ms, updated_at_ms, payload_template_json) VALUES (?, ?, ?, ?, ?, '${JobState.queued}', ?, ?, ?)`),
    insertTask: db.prepare(`INSERT INTO distributed_tasks (task_id, job_id, seq, panoid, provider, payload_json, state,
      updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, '${TaskState.queued}', ?)`),
    job: db.prepare('SELECT * FROM distributed_jobs WHERE job_id = ?'),
    jobs: db.prepare('SELECT * FROM distributed_jobs ORDER BY created_at_ms DESC, rowid DESC LIMIT ?'),
    counts: db.prepare('SELECT state, COUNT(*) AS n FROM distributed_tasks WHERE job_id = ? GROUP BY state'),
    existing: db.prepare(`SELECT COUNT(*) AS n FROM distributed_tasks WHERE job_id = ?
      AND state = '${TaskState.completed}' AND row_status = '${RowStatus.exists}'`),
    // Failed tasks whose panorama has nothing to fetch, by outcome, as a local download counts them apart.
    withoutImagery: db.prepare(`SELECT row_status, COUNT(*) AS n FROM distributed_tasks WHERE job_id = ?
      AND state = '${TaskState.failed}' AND row_status IN (${sqlList([RowStatus.noStreetview, RowStatus.noMetadata])})
      GROUP BY row_status`),
    failures: db.prepare(`SELECT task_id, panoid, state, attempts, row_status, error, manifest_error, updated_at_ms, seq
      FROM distributed_tasks WHERE job_id = ? AND state = '${TaskState.failed}' ORDER BY updated_at_ms DESC, seq DESC
      LIMIT ?`),
    // Tasks whose row is due, by what their counts become until it is written (the partial index keeps this small).
    dueCounts: db.prepare(`SELECT state, row_status, manifest_error IS NOT NULL AS failed_write, COUNT(*) AS n
      FROM distributed_tasks WHERE job_id = ? AND manifest_line IS NOT NULL GROUP BY 1, 2, 3`),
    unwritten: db.prepare(`SELECT task_id, panoid, state, attempts, row_status, error, manifest_error, updated_at_ms,
      seq FROM distributed_tasks WHERE job_id = ? AND manifest_line IS NOT NULL AND manifest_error IS NOT NULL
      AND state <> '${TaskState.failed}' ORDER BY updated_at_ms DESC, seq DESC LIMIT ?`),
    hasOpenTasks: db.prepare(`SELECT EXISTS (SELECT 1 FROM distributed_tasks WHERE job_id = ?
      AND state IN (${sqlList(OPEN_TASK_STATES)})) AS open`),
    setJobState: db.prepare(`UPDATE distributed_jobs SET state = ?, updated_at_ms = ?,
      finished_at_ms = ? WHERE job_id = ?`),
    task: db.prepare('SELECT * FROM distributed_tasks WHERE task_id = ?'),
    // Oldest job first; within a job, in the order it listed its panoramas. Asked job by job, each step one index
    // lookup, so a lease costs the same with a million tasks queued.
    openJobs: db.prepare(`SELECT job_id FROM distributed_jobs WHERE state IN (${sqlList(OPEN_JOB_STATES)})
      AND provider IN (SELECT value FROM json_each(?)) ORDER BY created_at_ms, rowid`),
    nextQueued: db.prepare(`SELECT * FROM distributed_tasks WHERE state = '${TaskState.queued}' AND job_id = ?
      ORDER BY seq LIMIT 1`),
    lease: db.prepare(`UPDATE distributed_tasks SET state = '${TaskState.leased}', node_id = ?,
      attempts = attempts + 1, lease_deadline_ms = ?, updated_at_ms = ? WHERE task_id = ?`),
    renew: db.prepare(`UPDATE distributed_tasks SET state = '${TaskState.running}', lease_deadline_ms = ?,
      updated_at_ms = ? WHERE task_id = ?`),
    expired: db.prepare(`SELECT * FROM distributed_tasks WHERE state IN (${HELD}) AND lease_deadline_ms < ?`),
    requeue: db.prepare(`UPDATE distributed_tasks SET state = '${TaskState.queued}', node_id = NULL,
      lease_deadline_ms = NULL, error = ?, updated_at_ms = ? WHERE task_id = ?`),
    finish: db.prepare(`UPDATE distributed_tasks SET state = ?, row_status = ?, error = ?, updated_at_ms = ?
      WHERE task_id = ?`),
    owe: db.prepare('UPDATE distributed_tasks SET manifest_line = ? WHERE task_id = ?'),
    owed: db.prepare(`SELECT task_id, manifest_line FROM distributed_tasks WHERE job_id = ? AND manifest_line IS NOT NULL
      ORDER BY seq`),
    owingJobs: db.prepare(`SELECT DISTINCT t.job_id, j.output_dir FROM distributed_tasks t
      JOIN distributed_jobs j ON j.job_id = t.job_id WHERE t.manifest_line IS NOT NULL`),
    paid: db.prepare('UPDATE distributed_tasks SET manifest_line = NULL, manifest_error = NULL WHERE task_id = ?'),
    unpaid: db.prepare(`UPDATE distributed_tasks SET manifest_error = ?, updated_at_ms = ? WHERE task_id = ?
      AND manifest_line IS NOT NULL`),
    template: db.prepare('SELECT payload_template_json FROM distributed_jobs WHERE job_id = ?').pluck(),
    recordTemp: db.prepare('INSERT INTO distributed_upload_temps (temp_path, task_id, created_at_ms) VALUES (?, ?, ?)'),
    forgetTemp: db.prepare('DELETE FROM distributed_upload_temps WHERE temp_path = ?'),
    tempsOf: db.prepare('SELECT temp_path FROM distributed_upload_temps WHERE task_id = ?').pluck(),
    allTemps: db.prepare('SELECT temp_path FROM distributed_upload_temps').pluck(),
    heldByNode: db.prepare(`SELECT * FROM distributed_tasks WHERE node_id = ? AND state IN (${HELD})`),
    cancelTasks: db.prepare(`UPDATE distributed_tasks SET state = '${TaskState.cancelled}', updated_at_ms = ?
      WHERE job_id = ? AND state IN (${sqlList(OPEN_TASK_STATES)})`),
    cancelledHeld: db.prepare(`SELECT job_id, task_id FROM distributed_tasks WHERE node_id = ?
      AND state = '${TaskState.cancelled}' AND lease_deadline_ms >= ?`),
    graceLeases: db.prepare(`UPDATE distributed_tasks SET lease_deadline_ms = MAX(lease_deadline_ms, ?)
      WHERE state IN (${HELD})`),
    artifact: db.prepare(`INSERT INTO distributed_artifacts (task_id, name, stored_path, size, kept, held_by, refusal)
      VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (task_id, name) DO UPDATE SET stored_path = excluded.stored_path,
      size = excluded.size, kept = excluded.kept, held_by = excluded.held_by, refusal = excluded.refusal`),
    artifacts: db.prepare('SELECT name, kept FROM distributed_artifacts WHERE task_id = ?'),
    writtenByJob: db.prepare(`SELECT EXISTS (SELECT 1 FROM distributed_artifacts a JOIN distributed_tasks t
      ON t.task_id = a.task_id WHERE a.stored_path = ? AND a.kept = 0 AND a.held_by IS NULL AND a.refusal IS NULL
      AND t.job_id = ?) AS written`),
    // The newest upload of the job that was placed or kept at a path: its panorama holds the name for the job.
    placedBy: db.prepare(`SELECT t.panoid FROM distributed_artifacts a JOIN distributed_tasks t ON t.task_id = a.task_id
      WHERE a.stored_path = ? AND a.held_by IS NULL AND a.refusal IS NULL AND t.job_id = ? ORDER BY a.rowid DESC
      LIMIT 1`).pluck(),
    hasPanorama: db.prepare('SELECT EXISTS (SELECT 1 FROM distributed_tasks WHERE job_id = ? AND panoid = ?)').pluck(),
    unfinishedJobs: db.prepare(`SELECT job_id, output_dir FROM distributed_jobs
      WHERE state IN (${sqlList(OPEN_JOB_STATES)}) ORDER BY created_at_ms, rowid`),
    requeueUncounted: db.prepare(`UPDATE distributed_tasks SET state = '${TaskState.queued}', node_id = NULL,
      lease_deadline_ms = NULL, attempts = MAX(attempts - 1, 0), error = ?, updated_at_ms = ? WHERE task_id = ?`),
    refusal: db.prepare(`SELECT name, held_by, refusal FROM distributed_artifacts WHERE task_id = ?
      AND (held_by IS NOT NULL OR refusal IS NOT NULL) ORDER BY rowid LIMIT 1`),
  };
}

/** Jobs and tasks are plain rows (snake_case, as stored); `view` makes a job's public form. */
export class DistributedJobStore {
  #sql;

  constructor(db) {
    this.db = db;
    this.#sql = prepare(db);
  }

  /** Runs fn in one transaction and returns what it returns. */
  transaction(fn) {
    return this.db.transaction(fn)();
  }

  /**
   * Stores a new job and its tasks in one commit (from readJobTasks: a task's payload is the template with its own
   * fields) and returns the job's row.
   */
  createJob(jobId, { options, provider, template, tasks }, now) {
    // Ids that share the job's prefix keep one job's tasks together in the table.
    const taskPrefix = `t_${jobId.slice(4)}_`;
    const sql = this.#sql;
    return this.transaction(() => {
      const templateJson = template === null ? null : JSON.stringify(template);
      sql.insertJob.run(jobId, options.name ?? null, provider, JSON.stringify(options), options.outputDir, now, now,
        templateJson);
      tasks.forEach((task, seq) => {
        const own = JSON.stringify(task.own ?? {});
        sql.insertTask.run(`${taskPrefix}${seq}`, jobId, seq, task.panoid, task.provider, own, now);
      });
      return sql.job.get(jobId);
    });
  }

  job(jobId) {
    return this.#sql.job.get(jobId);
  }

  /** Newest first. */
  recentJobs(limit) {
    return this.#sql.jobs.all(limit);
  }

  /** Sets a job's state; a finished state also stamps when it finished. */
  setJobState(jobId, state, now) {
    this.#sql.setJobState.run(state, now, isFinishedJob(state) ? now : null, jobId);
  }

  hasOpenTasks(jobId) {
    return Boolean(this.#sql.hasOpenTasks.get(jobId).open);
  }

  /** Ends a job's open tasks as cancelled and the job with them. */
  cancelJob(jobId, now) {
    this.#sql.cancelTasks.run(now, jobId);
    this.setJobState(jobId, JobState.cancelled, now);
  }

  /** The payload template every task of the job shares, or null. */
  template(jobId) {
    return JSON.parse(this.#sql.template.get(jobId) ?? 'null');
  }

  /**
   * A job's task counts. noStreetview and noMetadata are the failed tasks that ended with that outcome (they stay
   * counted in failed too, as the task states have it), so a reader can show the categories of a local download.
   * A panorama counts as done only once its row is in the manifest: until then it is counted leased (its row is on
   * its way, and the job runs on), and failed once the row's write failed (its reason is among the failures).
   */
  progress(jobId) {
    const sql = this.#sql;
    const counts = {
      total: 0, queued: 0, leased: 0, completed: 0, failed: 0, cancelled: 0, skippedExisting: 0,
      noStreetview: 0, noMetadata: 0,
    };
    for (const { state, n } of sql.counts.all(jobId)) {
      counts.total += n;
      counts[state === TaskState.running ? TaskState.leased : state] += n;
    }
    // As in a local download's counts, a panorama found already on disk is skipped rather than completed.
    if (counts.completed > 0) counts.skippedExisting = sql.existing.get(jobId).n;
    counts.completed -= counts.skippedExisting;
    if (counts.failed > 0) {
      for (const { row_status: status, n } of sql.withoutImagery.all(jobId)) {
        counts[status === RowStatus.noStreetview ? 'noStreetview' : 'noMetadata'] = n;
      }
    }
    for (const { state, row_status: status, failed_write: failedWrite, n } of sql.dueCounts.all(jobId)) {
      if (state === TaskState.completed) {
        counts[status === RowStatus.exists ? 'skippedExisting' : 'completed'] -= n;
      } else if (state === TaskState.failed && !failedWrite) {
        counts.failed -= n;
        if (status === RowStatus.noStreetview) counts.noStreetview -= n;
        if (status === RowStatus.noMetadata) counts.noMetadata -= n;
      } else {
        continue;
      }
      counts[failedWrite ? TaskState.failed : TaskState.leased] += n;
    }
    return counts;
  }

  /** The public form of a job's row, as the service's clients read it at `now`. */
  view(row, now) {
    const options = JSON.parse(row.options_json);
    return {
      jobId: row.job_id,
      name: row.name,
      state: row.state,
      provider: row.provider,
      options,
      outputDir: row.output_dir,
      progress: this.progress(row.job_id),
      failures: this.#failures(row.job_id).map((t) => ({
        taskId: t.task_id,
        panoid: t.panoid,
        attempts: t.attempts,
        // The outcome of a task that ended with a manifest row ("failed", "no_streetview", ...).
        ...(t.row_status && t.state === TaskState.failed ? { status: t.row_status } : {}),
        error: [...new Set([t.state === TaskState.failed ? t.error : null, t.manifest_error])]
          .filter(Boolean)
          .join('; '),
      })),
      createdAtMillis: row.created_at_ms,
      updatedAtMillis: row.updated_at_ms,
      finishedAtMillis: row.finished_at_ms,
      serverTimeMillis: now,
    };
  }

  /** The job's failed tasks and those whose row could not be written, newest first, SHOWN_FAILURES of them. */
  #failures(jobId) {
    const failed = this.#sql.failures.all(jobId, SHOWN_FAILURES);
    const unwritten = this.#sql.unwritten.all(jobId, SHOWN_FAILURES);
    if (unwritten.length === 0) return failed;
    return [...failed, ...unwritten]
      .sort((a, b) => b.updated_at_ms - a.updated_at_ms || b.seq - a.seq)
      .slice(0, SHOWN_FAILURES);
  }

  task(taskId) {
    return this.#sql.task.get(taskId);
  }

  /** The next queued task of the oldest open job of one of `providers` that `usable(jobId)` allows, or undefined. */
  nextQueuedTask(providers, usable = () => true) {
    for (const { job_id: jobId } of this.#sql.openJobs.iterate(JSON.stringify(providers))) {
      if (!usable(jobId)) continue;
      const task = this.#sql.nextQueued.get(jobId);
      if (task) return task;
    }
    return undefined;
  }

  lease(taskId, nodeId, deadline, now) {
    this.#sql.lease.run(nodeId, deadline, now, taskId);
  }

  /** Marks a leased task running, with a new deadline. */
  renew(taskId, deadline, now) {
    this.#sql.renew.run(deadline, now, taskId);
  }

  /** Gives every held task at least until `deadline`. */
  extendLeases(deadline) {
    this.#sql.graceLeases.run(deadline);
  }

  /** Held tasks whose lease ran out before `now`. */
  expiredTasks(now) {
    return this.#sql.expired.all(now);
  }

  tasksHeldBy(nodeId) {
    return this.#sql.heldByNode.all(nodeId);
  }

  /** Cancelled tasks that the node may still be running, since their lease has not run out. */
  cancelledStillHeld(nodeId, now) {
    return this.#sql.cancelledHeld.all(nodeId, now);
  }

  requeue(taskId, error, now) {
    this.#sql.requeue.run(error, now, taskId);
  }

  /** Sends a task back to the queue without counting the attempt it just had: nothing of it could be taken. */
  requeueUncounted(taskId, error, now) {
    this.#sql.requeueUncounted.run(error, now, taskId);
  }

  finish(taskId, state, rowStatus, error, now) {
    this.#sql.finish.run(state, rowStatus, error, now, taskId);
  }

  /** Keeps a task's manifest line as due, until markWritten. */
  oweManifestLine(taskId, line) {
    this.#sql.owe.run(line, taskId);
  }

  /** The job's due manifest lines, in the job's order: [{ task_id, manifest_line }]. */
  owedLines(jobId) {
    return this.#sql.owed.all(jobId);
  }

  /** Jobs with due manifest lines: [{ job_id, output_dir }]. */
  jobsOwingManifest() {
    return this.#sql.owingJobs.all();
  }

  markWritten(taskId) {
    this.#sql.paid.run(taskId);
  }

  /** Keeps why a task's due row could not be written; it stays due. */
  markUnwritten(taskId, reason, now) {
    this.#sql.unpaid.run(reason, now, taskId);
  }

  recordTemp(temp, taskId, now) {
    this.#sql.recordTemp.run(temp, taskId, now);
  }

  forgetTemp(temp) {
    this.#sql.forgetTemp.run(temp);
  }

  tempsOf(taskId) {
    return this.#sql.tempsOf.all(taskId);
  }

  allTemps() {
    return this.#sql.allTemps.all();
  }

  /**
   * Records an upload: written, `kept` (a file from before the job stayed) or refused: `refused.heldBy` names the
   * panorama that holds its name, or `refused.text` says why its name could not be claimed.
   */
  recordArtifact(taskId, name, storedPath, size, kept, refused = {}) {
    this.#sql.artifact.run(taskId, name, storedPath, size, kept ? 1 : 0, refused.heldBy ?? null, refused.text ?? null);
  }

  /** The task's uploads by name: whether each was kept from before the job. */
  artifactsOf(taskId) {
    return new Map(this.#sql.artifacts.all(taskId).map((a) => [a.name, a.kept === 1]));
  }

  /** Whether `panoid` is one of the job's panoramas. */
  hasPanorama(jobId, panoid) {
    return this.#sql.hasPanorama.get(jobId, panoid) === 1;
  }

  /** Jobs whose tasks may still run: [{ job_id, output_dir }], oldest first. */
  unfinishedJobs() {
    return this.#sql.unfinishedJobs.all();
  }

  /** The task's first refused upload, { name, heldBy, text } (see recordArtifact), or undefined. */
  refusalOf(taskId) {
    const row = this.#sql.refusal.get(taskId);
    return row && { name: row.name, heldBy: row.held_by, text: row.refusal };
  }

  /** The panorama of the job whose upload was placed or kept at `storedPath`, or undefined. */
  placedBy(storedPath, jobId) {
    return this.#sql.placedBy.get(storedPath, jobId) ?? undefined;
  }

  /** Whether a task of the job wrote `storedPath` (rather than keeping a file that was there before). */
  writtenByJob(storedPath, jobId) {
    return Boolean(this.#sql.writtenByJob.get(storedPath, jobId).written);
  }
}
