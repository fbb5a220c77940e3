// The database side of distributed jobs: their tables, the statements over them and the public form of a job.
// Nothing here opens a transaction of its own unless it says so; callers group steps into theirs, so that every change
// of a task stays one commit (see distributed-job-runner.js).

import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { TEMP_NAME_PATTERN, discard } from './distributed-storage.js';
import { LISTED } from './manifest-merge.js';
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
  {
    // A task costs its own fields and little more, since a job holds a million of them: its row is keyed by its job's
    // number and its place in the job, from which its id is spelt (distributed_tasks, a view, shows it as before); the
    // provider and an empty payload of its own are the job's. Counts by state are kept beside the rows (by triggers as
    // rows change or go, and by createJob, the one place that adds rows, a slice at a time), so a status poll reads a
    // few rows whatever the job's size; each statement that finds tasks has an index over just the tasks it looks for.
    // being_created: the job's tasks are still being stored; nothing sees it until they all are, and a service that
    // stopped meanwhile drops it as it starts.
    version: 8,
    sql: `CREATE TABLE distributed_jobs_new (
      job_key INTEGER PRIMARY KEY,
      job_id TEXT NOT NULL UNIQUE,
      name TEXT,
      provider TEXT NOT NULL,
      options_json TEXT NOT NULL,
      output_dir TEXT NOT NULL,
      state TEXT NOT NULL,
      created_at_ms INTEGER NOT NULL,
      updated_at_ms INTEGER NOT NULL,
      finished_at_ms INTEGER,
      payload_template_json TEXT,
      being_created INTEGER NOT NULL DEFAULT 0
    );
    INSERT INTO distributed_jobs_new (job_key, job_id, name, provider, options_json, output_dir, state, created_at_ms,
      updated_at_ms, finished_at_ms, payload_template_json)
      SELECT rowid, job_id, name, provider, options_json, output_dir, state, created_at_ms, updated_at_ms,
      finished_at_ms, payload_template_json FROM distributed_jobs;
    CREATE TABLE distributed_task_rows (
      job_key INTEGER NOT NULL,
      seq INTEGER NOT NULL,
      panoid TEXT NOT NULL,
      payload_json TEXT,
      state TEXT NOT NULL,
      node_id TEXT,
      attempts INTEGER NOT NULL DEFAULT 0,
      lease_deadline_ms INTEGER,
      row_status TEXT,
      error TEXT,
      updated_at_ms INTEGER NOT NULL,
      manifest_line TEXT,
      manifest_error TEXT,
      PRIMARY KEY (job_key, seq)
    ) WITHOUT ROWID;
    CREATE TABLE distributed_task_counts (
      job_key INTEGER NOT NULL,
      state TEXT NOT NULL,
      row_status TEXT NOT NULL,
      due INTEGER NOT NULL,
      n INTEGER NOT NULL,
      PRIMARY KEY (job_key, state, row_status, due)
    ) WITHOUT ROWID;
    CREATE TRIGGER distributed_task_rows_removed AFTER DELETE ON distributed_task_rows BEGIN
      UPDATE distributed_task_counts SET n = n - 1 WHERE job_key = OLD.job_key AND state = OLD.state
        AND row_status = IFNULL(OLD.row_status, '')
        AND due = CASE WHEN OLD.manifest_line IS NULL THEN 0 WHEN OLD.manifest_error IS NULL THEN 1 ELSE 2 END;
    END;
    CREATE TRIGGER distributed_task_rows_changed
      AFTER UPDATE OF state, row_status, manifest_line, manifest_error ON distributed_task_rows BEGIN
      UPDATE distributed_task_counts SET n = n - 1 WHERE job_key = OLD.job_key AND state = OLD.state
        AND row_status = IFNULL(OLD.row_status, '')
        AND due = CASE WHEN OLD.manifest_line IS NULL THEN 0 WHEN OLD.manifest_error IS NULL THEN 1 ELSE 2 END;
      INSERT INTO distributed_task_counts VALUES (NEW.job_key, NEW.state, IFNULL(NEW.row_status, ''),
        CASE WHEN NEW.manifest_line IS NULL THEN 0 WHEN NEW.manifest_error IS NULL THEN 1 ELSE 2 END, 1)
        ON CONFLICT DO UPDATE SET n = n + 1;
    END;
    INSERT INTO distributed_task_rows SELECT j.job_key, t.seq, t.panoid, NULLIF(t.payload_json, '{}'), t.state,
      t.node_id, t.attempts, t.lease_deadline_ms, t.row_status, t.error, t.updated_at_ms, t.manifest_line,
      t.manifest_error FROM distributed_tasks t JOIN distributed_jobs_new j ON j.job_id = t.job_id;
    INSERT INTO distributed_task_counts SELECT job_key, state, IFNULL(row_status, ''),
      CASE WHEN manifest_line IS NULL THEN 0 WHEN manifest_error IS NULL THEN 1 ELSE 2 END, COUNT(*)
      FROM distributed_task_rows GROUP BY 1, 2, 3, 4;
    CREATE TABLE distributed_artifacts_new (
      task_id TEXT NOT NULL,
      name TEXT NOT NULL,
      stored_path TEXT NOT NULL,
      size INTEGER NOT NULL,
      kept INTEGER NOT NULL DEFAULT 0,
      held_by TEXT,
      refusal TEXT,
      PRIMARY KEY (task_id, name)
    );
    INSERT INTO distributed_artifacts_new (rowid, task_id, name, stored_path, size, kept, held_by, refusal)
      SELECT rowid, task_id, name, stored_path, size, kept, held_by, refusal FROM distributed_artifacts;
    DROP TABLE distributed_artifacts;
    DROP TABLE distributed_tasks;
    DROP TABLE distributed_jobs;
    ALTER TABLE distributed_jobs_new RENAME TO distributed_jobs;
    ALTER TABLE distributed_artifacts_new RENAME TO distributed_artifacts;
    CREATE INDEX distributed_jobs_newest ON distributed_jobs (created_at_ms DESC);
    CREATE INDEX distributed_artifacts_by_path ON distributed_artifacts (stored_path);
    CREATE INDEX distributed_task_rows_queued ON distributed_task_rows (job_key, seq) WHERE state = 'queued';
    CREATE INDEX distributed_task_rows_failed ON distributed_task_rows (job_key, updated_at_ms, seq)
      WHERE state = 'failed';
    CREATE INDEX distributed_task_rows_due ON distributed_task_rows (job_key, seq) WHERE manifest_line IS NOT NULL;
    CREATE INDEX distributed_task_rows_deadline ON distributed_task_rows (lease_deadline_ms)
      WHERE state IN ('leased', 'running');
    CREATE INDEX distributed_task_rows_held ON distributed_task_rows (node_id) WHERE state IN ('leased', 'running');
    CREATE INDEX distributed_task_rows_cancelled_held ON distributed_task_rows (node_id, lease_deadline_ms)
      WHERE state = 'cancelled' AND node_id IS NOT NULL;
    CREATE INDEX distributed_task_rows_by_panoid ON distributed_task_rows (job_key, panoid);
    CREATE VIEW distributed_tasks AS SELECT 't_' || substr(j.job_id, 5) || '_' || t.seq AS task_id, j.job_id AS job_id,
      t.seq AS seq, t.panoid AS panoid, IFNULL(t.payload_json, '{}') AS payload_json, t.state AS state,
      t.node_id AS node_id, t.attempts AS attempts, t.lease_deadline_ms AS lease_deadline_ms,
      t.row_status AS row_status, t.error AS error, t.updated_at_ms AS updated_at_ms,
      t.manifest_line AS manifest_line, t.manifest_error AS manifest_error
      FROM distributed_task_rows t JOIN distributed_jobs j ON j.job_key = t.job_key;`,
  },
  {
    // folder_dev, folder_ino: the device and inode of the output folder the job opened when it was created, which
    // tell, after a restart, whether the folder at its path is still that one (NULL for jobs stored before).
    version: 9,
    sql: `ALTER TABLE distributed_jobs ADD COLUMN folder_dev TEXT;
    ALTER TABLE distributed_jobs ADD COLUMN folder_ino TEXT;`,
  },
  {
    // folder_token, folder_birth: the mark the job found or made in its output folder's records and the folder's
    // birth time in nanoseconds (0 where the file system keeps none), which tell the folder apart from one made anew
    // at its path that a file system gave the same inode (see job-folder.js; NULL for jobs stored before).
    version: 10,
    // written: the device and inode ("dev:ino") of the file a recorded temporary was made as, so that a clean-up
    // removes it only while it is that file (NULL until known).
    sql: `ALTER TABLE distributed_jobs ADD COLUMN folder_token TEXT;
    ALTER TABLE distributed_jobs ADD COLUMN folder_birth TEXT;
    ALTER TABLE distributed_upload_temps ADD COLUMN written TEXT;`,
  },
  {
    // distributed_job_rows: the manifest rows a job wrote into its folder's manifest, in the order written, kept until
    // the job's end has rewritten the manifest with them first (manifest-merge.js); manifest_stamp: the manifest file
    // ("dev:ino") as the job last wrote it, which tells whether another writer replaced it since.
    version: 11,
    sql: `CREATE TABLE distributed_job_rows (job_key INTEGER NOT NULL, seq INTEGER NOT NULL, line TEXT NOT NULL);
    CREATE INDEX distributed_job_rows_by_job ON distributed_job_rows (job_key);
    ALTER TABLE distributed_jobs ADD COLUMN manifest_stamp TEXT;`,
  },
  {
    // end_given_up: what a cancel gave up of the job's end, which waited on its folder (the rows and lists not written
    // there, and why); the job owes no end from then on, and its rows left are dropped (NULL for every other job).
    version: 12,
    sql: 'ALTER TABLE distributed_jobs ADD COLUMN end_given_up TEXT;',
  },
  {
    // placed: the name of the image a task's upload placed in the job's folder, until the task's own row is taken (NULL
    // otherwise); the few tasks that have one are indexed, so that an end finds the images no row tells of yet.
    version: 13,
    sql: `ALTER TABLE distributed_task_rows ADD COLUMN placed TEXT;
    CREATE INDEX distributed_task_rows_placed ON distributed_task_rows (job_key, seq) WHERE placed IS NOT NULL;`,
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
const nextTurn = () => new Promise((resolve) => setImmediate(resolve));
// A task's row by its id's parts (see taskKey): its job's id, its place in the job.
const BY_TASK = 'job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?) AND seq = ?';
// Jobs whose tasks are all stored; only those are seen.
const WHOLE = 'being_created = 0';
// The distributed_tasks view's columns, for the statements that name the index they read: one over just the tasks they
// look for, which the planner, knowing nothing of how many a job has in each state, might pass over for a walk
// through all of the job's tasks.
const TASK_COLUMNS = `'t_' || substr(j.job_id, 5) || '_' || t.seq AS task_id, j.job_id AS job_id, t.seq AS seq,
  t.panoid AS panoid, IFNULL(t.payload_json, '{}') AS payload_json, t.state AS state, t.node_id AS node_id,
  t.attempts AS attempts, t.lease_deadline_ms AS lease_deadline_ms, t.row_status AS row_status, t.error AS error,
  t.updated_at_ms AS updated_at_ms, t.manifest_line AS manifest_line, t.manifest_error AS manifest_error`;
/**
 * Whether the job of the distributed_jobs row named `j` owes its end: rows still due, or rows written that its end has
 * not yet rewritten the manifest with and listed the failures of (manifest-merge.js LISTED), unless a cancel gave its
 * end up. The one reading of it.
 */
const owesEndOf = (j) => `(${j}.end_given_up IS NULL AND (EXISTS (SELECT 1 FROM distributed_task_counts c
  WHERE c.job_key = ${j}.job_key AND c.due > 0 AND c.n > 0) OR (EXISTS (SELECT 1 FROM distributed_job_rows r
  WHERE r.job_key = ${j}.job_key) AND IFNULL(substr(${j}.manifest_stamp, 1, ${LISTED.length}) <> '${LISTED}', 1))))`;
/**
 * Whether the jobs of the distributed_jobs rows `j` and `e` write one folder: the folder each recorded when it was
 * created, where both did (two paths to one folder, a link among them, are one folder; one made anew at the path, even
 * on a reused inode, is another), else their paths. Jobs are ordered by job_key, the order they were created in: a
 * new row's key is above every key there is, whatever the clock says.
 */
const SAME_FOLDER = `(CASE WHEN e.folder_dev IS NOT NULL AND j.folder_dev IS NOT NULL
  THEN e.folder_dev = j.folder_dev AND e.folder_ino = j.folder_ino
    AND (e.folder_token IS NULL OR j.folder_token IS NULL OR e.folder_token = j.folder_token)
  ELSE e.output_dir = j.output_dir END)`;
const tasksBy = (index) =>
  `distributed_jobs j JOIN distributed_task_rows t INDEXED BY ${index} ON t.job_key = j.job_key`;

function prepare(db) {
  return {
    insertJob: db.prepare(`INSERT INTO distributed_jobs (job_id, name, provider, options_json, output_dir, state,
      created_at_ms, updated_at_ms, payload_template_json, being_created, folder_dev, folder_ino, folder_token,
      folder_birth) VALUES (?, ?, ?, ?, ?, '${JobState.queued}', ?, ?, ?, 1, ?, ?, ?, ?)`),
    setFolder: db.prepare('UPDATE distributed_jobs SET folder_dev = ?, folder_ino = ? WHERE job_id = ?'),
    failHeld: db.prepare(`UPDATE distributed_task_rows INDEXED BY distributed_task_rows_held
      SET state = '${TaskState.failed}', error = ?, updated_at_ms = ?
      WHERE job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?) AND state IN (${HELD})`),
    failQueued: db.prepare(`UPDATE distributed_task_rows SET state = '${TaskState.failed}', error = ?, updated_at_ms = ?
      WHERE job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?) AND seq IN
      (SELECT t.seq FROM ${tasksBy('distributed_task_rows_queued')} WHERE j.job_id = ?
      AND t.state = '${TaskState.queued}' ORDER BY t.seq LIMIT ?)`),
    insertTask: db.prepare(`INSERT INTO distributed_task_rows (job_key, seq, panoid, payload_json, state,
      updated_at_ms) VALUES (?, ?, ?, ?, '${TaskState.queued}', ?)`),
    jobKey: db.prepare('SELECT job_key FROM distributed_jobs WHERE job_id = ?').pluck(),
    created: db.prepare('UPDATE distributed_jobs SET being_created = 0 WHERE job_key = ?'),
    countQueued: db.prepare(`INSERT INTO distributed_task_counts VALUES (?, '${TaskState.queued}', '', 0, ?)
      ON CONFLICT DO UPDATE SET n = n + excluded.n`),
    partTasks: db.prepare(`DELETE FROM distributed_task_rows WHERE job_key = ? AND seq IN
      (SELECT seq FROM distributed_task_rows WHERE job_key = ? LIMIT ?)`),
    dropJob: db.prepare('DELETE FROM distributed_jobs WHERE job_key = ?'),
    dropCounts: db.prepare('DELETE FROM distributed_task_counts WHERE job_key = ?'),
    halfJobs: db.prepare('SELECT job_key FROM distributed_jobs WHERE being_created = 1').pluck(),
    job: db.prepare(`SELECT * FROM distributed_jobs WHERE job_id = ? AND ${WHOLE}`),
    jobs: db.prepare(`SELECT * FROM distributed_jobs WHERE ${WHOLE} ORDER BY created_at_ms DESC, job_key DESC LIMIT ?`),
    // The job's tasks by state, outcome and whether their row is due (1) or failed to be written (2).
    counts: db.prepare(`SELECT c.state, c.row_status, c.due, c.n FROM distributed_task_counts c
      WHERE c.job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?) AND c.n > 0`),
    failures: db.prepare(`SELECT ${TASK_COLUMNS} FROM ${tasksBy('distributed_task_rows_failed')} WHERE j.job_id = ?
      AND t.state = '${TaskState.failed}' ORDER BY t.updated_at_ms DESC, t.seq DESC LIMIT ?`),
    unwritten: db.prepare(`SELECT ${TASK_COLUMNS} FROM ${tasksBy('distributed_task_rows_due')} WHERE j.job_id = ?
      AND t.manifest_line IS NOT NULL AND t.manifest_error IS NOT NULL AND t.state <> '${TaskState.failed}'
      ORDER BY t.updated_at_ms DESC, t.seq DESC LIMIT ?`),
    hasOpenTasks: db.prepare(`SELECT EXISTS (SELECT 1 FROM distributed_task_counts
      WHERE job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?)
      AND state IN (${sqlList(OPEN_TASK_STATES)}) AND n > 0) AS open`),
    setJobState: db.prepare(`UPDATE distributed_jobs SET state = ?, updated_at_ms = ?,
      finished_at_ms = ? WHERE job_id = ?`),
    task: db.prepare('SELECT * FROM distributed_tasks WHERE job_id = ? AND seq = ?'),
    // Oldest job first; within a job, in the order it listed its panoramas. Asked job by job, each step one index
    // lookup, so a lease costs the same with a million tasks queued.
    openJobs: db.prepare(`SELECT job_id FROM distributed_jobs WHERE state IN (${sqlList(OPEN_JOB_STATES)})
      AND ${WHOLE} AND provider IN (SELECT value FROM json_each(?)) ORDER BY created_at_ms, job_key`),
    nextQueued: db.prepare(`SELECT ${TASK_COLUMNS} FROM ${tasksBy('distributed_task_rows_queued')}
      WHERE t.state = '${TaskState.queued}' AND j.job_id = ? ORDER BY t.seq LIMIT 1`),
    lease: db.prepare(`UPDATE distributed_task_rows SET state = '${TaskState.leased}', node_id = ?,
      attempts = attempts + 1, lease_deadline_ms = ?, updated_at_ms = ? WHERE ${BY_TASK}`),
    renew: db.prepare(`UPDATE distributed_task_rows SET state = '${TaskState.running}', lease_deadline_ms = ?,
      updated_at_ms = ? WHERE ${BY_TASK}`),
    expired: db.prepare(`SELECT * FROM distributed_tasks WHERE state IN (${HELD}) AND lease_deadline_ms < ?`),
    requeue: db.prepare(`UPDATE distributed_task_rows SET state = '${TaskState.queued}', node_id = NULL,
      lease_deadline_ms = NULL, error = ?, updated_at_ms = ? WHERE ${BY_TASK}`),
    finish: db.prepare(`UPDATE distributed_task_rows SET state = ?, row_status = ?, error = ?, updated_at_ms = ?,
      placed = NULL WHERE ${BY_TASK}`),
    owe: db.prepare(`UPDATE distributed_task_rows SET manifest_line = ? WHERE ${BY_TASK}`),
    finishOwing: db.prepare(`UPDATE distributed_task_rows SET state = ?, row_status = ?, error = ?, updated_at_ms = ?,
      manifest_line = ?, placed = NULL WHERE ${BY_TASK}`),
    placed: db.prepare(`UPDATE distributed_task_rows SET placed = ? WHERE ${BY_TASK}`),
    placedOf: db.prepare(`SELECT placed FROM distributed_task_rows WHERE ${BY_TASK}`).pluck(),
    placedWithoutRow: db.prepare(`SELECT ${TASK_COLUMNS}, t.placed AS placed
      FROM ${tasksBy('distributed_task_rows_placed')} WHERE j.job_id = ? AND t.placed IS NOT NULL ORDER BY t.seq`),
    owed: db.prepare(`SELECT ${TASK_COLUMNS} FROM ${tasksBy('distributed_task_rows_due')} WHERE j.job_id = ?
      AND t.manifest_line IS NOT NULL ORDER BY t.seq`),
    owingJobs: db.prepare(`SELECT DISTINCT j.job_id, j.output_dir FROM distributed_task_rows t
      JOIN distributed_jobs j ON j.job_key = t.job_key WHERE t.manifest_line IS NOT NULL`),
    paid: db.prepare(`UPDATE distributed_task_rows SET manifest_line = NULL, manifest_error = NULL WHERE ${BY_TASK}`),
    keepRow: db.prepare(`INSERT INTO distributed_job_rows (job_key, seq, line) SELECT job_key, seq, manifest_line
      FROM distributed_task_rows WHERE ${BY_TASK} AND manifest_line IS NOT NULL`),
    // Many tasks of one job at once, in the order given (a JSON array of their places): each found by its key, never
    // by a walk through the job's tasks (CROSS JOIN keeps the list outermost).
    keepRows: db.prepare(`INSERT INTO distributed_job_rows (job_key, seq, line)
      SELECT t.job_key, t.seq, t.manifest_line FROM json_each(?) w CROSS JOIN distributed_task_rows t
      WHERE t.job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?) AND t.seq = w.value
      AND t.manifest_line IS NOT NULL ORDER BY w.key`),
    paidMany: db.prepare(`UPDATE distributed_task_rows SET manifest_line = NULL, manifest_error = NULL
      WHERE job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?)
      AND seq IN (SELECT value FROM json_each(?))`),
    keptRows: db.prepare(`SELECT r.rowid AS at, r.line AS line, t.panoid AS panoid FROM distributed_job_rows r
      JOIN distributed_task_rows t ON t.job_key = r.job_key AND t.seq = r.seq
      WHERE r.job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?) AND r.rowid > ? ORDER BY r.rowid LIMIT ?`),
    hasKeptRows: db.prepare(`SELECT EXISTS (SELECT 1 FROM distributed_job_rows
      WHERE job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?))`).pluck(),
    hasDueRows: db.prepare(`SELECT EXISTS (SELECT 1 FROM distributed_task_counts c
      WHERE c.job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?) AND c.due > 0 AND c.n > 0)`).pluck(),
    owesEnd: db.prepare(`SELECT ${owesEndOf('j')} FROM distributed_jobs j WHERE j.job_id = ?`).pluck(),
    unwrittenReason: db.prepare(`SELECT t.manifest_error FROM ${tasksBy('distributed_task_rows_due')}
      WHERE j.job_id = ? AND t.manifest_line IS NOT NULL AND t.manifest_error IS NOT NULL ORDER BY t.seq LIMIT 1`).pluck(),
    forgetKeptRows: db.prepare(`DELETE FROM distributed_job_rows WHERE rowid IN (SELECT rowid FROM distributed_job_rows
      WHERE job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?) LIMIT ?)`),
    jobsKeepingRows: db.prepare(`SELECT j.job_id, j.output_dir FROM distributed_jobs j
      WHERE EXISTS (SELECT 1 FROM distributed_job_rows r WHERE r.job_key = j.job_key)`),
    setManifestStamp: db.prepare('UPDATE distributed_jobs SET manifest_stamp = ? WHERE job_id = ?'),
    giveUpEnd: db.prepare('UPDATE distributed_jobs SET end_given_up = ? WHERE job_id = ?'),
    givenUp: db.prepare('SELECT job_id FROM distributed_jobs WHERE end_given_up IS NOT NULL').pluck(),
    dueCount: db.prepare(`SELECT IFNULL(SUM(c.n), 0) FROM distributed_task_counts c
      WHERE c.job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?) AND c.due > 0`).pluck(),
    duePanoids: db.prepare(`SELECT t.panoid FROM ${tasksBy('distributed_task_rows_due')} WHERE j.job_id = ?
      AND t.manifest_line IS NOT NULL ORDER BY t.seq LIMIT ?`).pluck(),
    dropDueRows: db.prepare(`UPDATE distributed_task_rows SET manifest_line = NULL, manifest_error = NULL
      WHERE job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?) AND seq IN
      (SELECT t.seq FROM ${tasksBy('distributed_task_rows_due')} WHERE j.job_id = ? AND t.manifest_line IS NOT NULL
      ORDER BY t.seq LIMIT ?)`),
    replaceKeptRow: db.prepare('UPDATE distributed_job_rows SET line = ? WHERE rowid = ?'),
    forgetKeptRow: db.prepare('DELETE FROM distributed_job_rows WHERE rowid = ?'),
    keepLine: db.prepare(`INSERT INTO distributed_job_rows (job_key, seq, line)
      SELECT j.job_key, ?, ? FROM distributed_jobs j WHERE j.job_id = ?`),
    unpaid: db.prepare(`UPDATE distributed_task_rows SET manifest_error = ?, updated_at_ms = ? WHERE ${BY_TASK}
      AND manifest_line IS NOT NULL`),
    template: db.prepare('SELECT payload_template_json FROM distributed_jobs WHERE job_id = ?').pluck(),
    untried: db.prepare(`SELECT t.seq AS seq, t.panoid AS panoid FROM ${tasksBy('distributed_task_rows_queued')}
      WHERE j.job_id = ? AND t.state = '${TaskState.queued}' AND t.attempts = 0 AND t.seq > ? ORDER BY t.seq LIMIT ?`),
    recordTemp: db.prepare('INSERT INTO distributed_upload_temps (temp_path, task_id, created_at_ms) VALUES (?, ?, ?)'),
    forgetTemp: db.prepare('DELETE FROM distributed_upload_temps WHERE temp_path = ?'),
    tempWritten: db.prepare('UPDATE distributed_upload_temps SET written = ? WHERE temp_path = ?'),
    tempsOf: db.prepare('SELECT temp_path, written FROM distributed_upload_temps WHERE task_id = ?'),
    allTemps: db.prepare('SELECT temp_path, task_id, written FROM distributed_upload_temps'),
    heldByNode: db.prepare(`SELECT * FROM distributed_tasks WHERE node_id = ? AND state IN (${HELD})`),
    // Held tasks are few, whatever the jobs' sizes: found through their index rather than the job's rows.
    cancelHeld: db.prepare(`UPDATE distributed_task_rows INDEXED BY distributed_task_rows_held
      SET state = '${TaskState.cancelled}', updated_at_ms = ?
      WHERE job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?) AND state IN (${HELD})`),
    cancelQueued: db.prepare(`UPDATE distributed_task_rows SET state = '${TaskState.cancelled}', updated_at_ms = ?
      WHERE job_key = (SELECT job_key FROM distributed_jobs WHERE job_id = ?) AND seq IN
      (SELECT t.seq FROM ${tasksBy('distributed_task_rows_queued')} WHERE j.job_id = ?
      AND t.state = '${TaskState.queued}' ORDER BY t.seq LIMIT ?)`),
    cancelledWithQueued: db.prepare(`SELECT j.job_id FROM distributed_jobs j WHERE j.state = '${JobState.cancelled}'
      AND EXISTS (SELECT 1 FROM distributed_task_counts c WHERE c.job_key = j.job_key
      AND c.state = '${TaskState.queued}' AND c.n > 0)`).pluck(),
    cancelledHeld: db.prepare(`SELECT job_id, task_id FROM distributed_tasks WHERE node_id = ?
      AND state = '${TaskState.cancelled}' AND lease_deadline_ms >= ?`),
    graceLeases: db.prepare(`UPDATE distributed_task_rows SET lease_deadline_ms = MAX(lease_deadline_ms, ?)
      WHERE state IN (${HELD})`),
    artifact: db.prepare(`INSERT INTO distributed_artifacts (task_id, name, stored_path, size, kept, held_by, refusal)
      VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (task_id, name) DO UPDATE SET stored_path = excluded.stored_path,
      size = excluded.size, kept = excluded.kept, held_by = excluded.held_by, refusal = excluded.refusal`),
    artifacts: db.prepare('SELECT name, kept FROM distributed_artifacts WHERE task_id = ?'),
    // A task's id begins with its job's part (see taskKey).
    writtenByJob: db.prepare(`SELECT EXISTS (SELECT 1 FROM distributed_artifacts WHERE stored_path = ? AND kept = 0
      AND held_by IS NULL AND refusal IS NULL AND substr(task_id, 1, length(?)) = ?) AS written`),
    // The newest upload of the job that was placed or kept at a path: its panorama holds the name for the job.
    placedBy: db.prepare(`SELECT task_id FROM distributed_artifacts WHERE stored_path = ? AND held_by IS NULL
      AND refusal IS NULL AND substr(task_id, 1, length(?)) = ? ORDER BY rowid DESC LIMIT 1`).pluck(),
    hasPanorama: db.prepare('SELECT EXISTS (SELECT 1 FROM distributed_tasks WHERE job_id = ? AND panoid = ?)').pluck(),
    unfinishedJobs: db.prepare(`SELECT job_id, output_dir FROM distributed_jobs
      WHERE state IN (${sqlList(OPEN_JOB_STATES)}) AND ${WHOLE} ORDER BY job_key`),
    // A job of the same folder created before it whose end is still to come: unfinished, or owing it.
    earlierOwing: db.prepare(`SELECT e.job_id, e.state FROM distributed_jobs j JOIN distributed_jobs e
      ON ${SAME_FOLDER} AND e.job_key < j.job_key
      WHERE j.job_id = ? AND e.${WHOLE} AND (e.state IN (${sqlList(OPEN_JOB_STATES)}) OR ${owesEndOf('e')})
      ORDER BY e.job_key`),
    // The jobs of the same folder created after it that keep rows written there.
    laterKeeping: db.prepare(`SELECT e.job_id FROM distributed_jobs j JOIN distributed_jobs e
      ON ${SAME_FOLDER} AND e.job_key > j.job_key
      WHERE j.job_id = ? AND e.${WHOLE}
      AND EXISTS (SELECT 1 FROM distributed_job_rows r WHERE r.job_key = e.job_key)`).pluck(),
    requeueUncounted: db.prepare(`UPDATE distributed_task_rows SET state = '${TaskState.queued}', node_id = NULL,
      lease_deadline_ms = NULL, attempts = MAX(attempts - 1, 0), error = ?, updated_at_ms = ? WHERE ${BY_TASK}`),
    refusal: db.prepare(`SELECT name, held_by, refusal FROM distributed_artifacts WHERE task_id = ?
      AND (held_by IS NOT NULL OR refusal IS NOT NULL) ORDER BY rowid LIMIT 1`),
  };
}

/** The prefix of the ids of a job's tasks: `t_<the job id's part after job_>_`. */
const taskPrefix = (jobId) => `t_${jobId.slice(4)}_`;

/** A task id's job and place, [jobId, seq]; one that no task can have gives a place no task has. */
export function taskKey(taskId) {
  const match = typeof taskId === 'string' ? /^t_(.+)_(0|[1-9]\d{0,15})$/.exec(taskId) : null;
  return match ? [`job_${match[1]}`, Number(match[2])] : ['', -1];
}

/**
 * How many tasks a job's creation stores at most in one commit, between which the service answers everyone else; a
 * commit also ends once it took CREATE_TURN_MS, as it does on a busy machine.
 */
export const CREATE_SLICE = 2048;
const CREATE_TURN_MS = 10;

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
   * Stores a new job and its tasks (a TaskList from the job's body) and resolves with the job's row. The tasks go
   * `slice` to a commit, with a turn of other work (`pause`) between two, so the service answers everyone while a
   * million are stored. The job is seen (by every read here) only once all are; one that cannot be stored whole is
   * removed again, and one that a kill cut short is removed as the service starts (dropHalfJobs), so no part of a job
   * ever runs.
   */
  async createJob(jobId, { options, provider, template, tasks, folder = {} }, now,
    { slice = CREATE_SLICE, pause = nextTurn } = {}) {
    const sql = this.#sql;
    const jobKey = this.transaction(() => {
      const templateJson = template === null ? null : JSON.stringify(template);
      sql.insertJob.run(jobId, options.name ?? null, provider, JSON.stringify(options), options.outputDir, now, now,
        templateJson, folder.dev ?? null, folder.ino ?? null, folder.token ?? null,
        folder.birth ?? null);
      return sql.jobKey.get(jobId);
    });
    try {
      const entries = tasks.entries();
      let seq = 0;
      let more = true;
      while (more) {
        await pause();
        this.transaction(() => {
          const first = seq;
          const ends = performance.now() + CREATE_TURN_MS;
          for (let n = 0; n < slice; n += 1) {
            if (n % 64 === 63 && performance.now() > ends) break;
            const next = entries.next();
            if (next.done) {
              more = false;
              break;
            }
            const [panoid, own] = next.value;
            sql.insertTask.run(jobKey, seq, panoid, own, now);
            seq += 1;
          }
          if (seq > first) sql.countQueued.run(jobKey, seq - first);
        });
      }
      return this.transaction(() => {
        sql.created.run(jobKey);
        return sql.job.get(jobId);
      });
    } catch (error) {
      // What is left if this fails too is dropped as the service starts.
      await this.#dropJob(jobKey, slice, pause).catch(() => {});
      throw error;
    }
  }

  /** Removes the jobs whose creation a stop or a kill cut short, with their tasks. */
  dropHalfJobs() {
    for (const jobKey of this.#sql.halfJobs.all()) this.#dropJobNow(jobKey);
  }

  async #dropJob(jobKey, slice, pause) {
    while (this.transaction(() => this.#sql.partTasks.run(jobKey, jobKey, slice).changes) > 0) await pause();
    this.#dropJobNow(jobKey);
  }

  #dropJobNow(jobKey) {
    const sql = this.#sql;
    this.transaction(() => {
      while (sql.partTasks.run(jobKey, jobKey, CREATE_SLICE * 16).changes > 0);
      sql.dropCounts.run(jobKey);
      sql.dropJob.run(jobKey);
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

  /**
   * Ends a job as cancelled, with the tasks its workers hold; nothing of it is leased from then on. Its queued tasks
   * follow with cancelQueued, a slice at a time, since a job may hold a million.
   */
  cancelJob(jobId, now) {
    this.#sql.cancelHeld.run(now, jobId);
    this.setJobState(jobId, JobState.cancelled, now);
  }

  /** Resolves once the queued tasks of a cancelled job are cancelled too, `slice` a commit with a turn between. */
  async cancelQueued(jobId, now, { slice = CREATE_SLICE, pause = nextTurn } = {}) {
    const sql = this.#sql;
    while (this.transaction(() => sql.cancelQueued.run(now, jobId, jobId, slice).changes) > 0) await pause();
  }

  /**
   * Fails every task of the job that is still to run or running, with `error`: the held ones at once, the queued
   * ones `slice` a commit with a turn between (a job may hold a million).
   */
  async failOpenTasks(jobId, error, now, { slice = CREATE_SLICE, pause = nextTurn } = {}) {
    const sql = this.#sql;
    this.transaction(() => sql.failHeld.run(error, now, jobId));
    while (this.transaction(() => sql.failQueued.run(error, now, jobId, jobId, slice).changes) > 0) await pause();
  }

  /** Records the output folder a job holds (its device and inode, from Folder.identity). */
  setFolder(jobId, { dev, ino }) {
    this.#sql.setFolder.run(dev, ino, jobId);
  }

  /** Cancels the queued tasks that a stop left to jobs cancelled before it. */
  finishCancels(now) {
    for (const jobId of this.#sql.cancelledWithQueued.all()) {
      while (this.transaction(() => this.#sql.cancelQueued.run(now, jobId, jobId, CREATE_SLICE * 16).changes) > 0);
    }
  }

  /**
   * The job's tasks that no worker was handed yet, in the job's order, as [panoid, taskId], read `slice` at a time
   * with a turn of other work between two (a job may hold a million).
   */
  async *untriedTasks(jobId, { slice = CREATE_SLICE, pause = nextTurn } = {}) {
    const prefix = taskPrefix(jobId);
    for (let after = -1; ;) {
      const tasks = this.#sql.untried.all(jobId, after, slice);
      for (const { seq, panoid } of tasks) yield [panoid, `${prefix}${seq}`];
      if (tasks.length < slice) return;
      after = tasks[tasks.length - 1].seq;
      await pause();
    }
  }

  /** The payload template every task of the job shares, or null. */
  template(jobId) {
    return JSON.parse(this.#sql.template.get(jobId) ?? 'null');
  }

  /**
   * A job's task counts. noStreetview and noMetadata are the failed tasks that ended with that outcome (they stay
   * counted in failed too, as the task states have it), so a reader can show the categories of a local download.
   * A panorama counts as done only once its row is in the manifest: until then it is counted leased (its row is on
   * its way, and the job runs on). A row whose write failed counts failed, as the job's end takes it, unless
   * `rowsWait`: then it is still on its way, as a reader of a job whose end is not in its folder yet sees it.
   */
  progress(jobId, { rowsWait = false } = {}) {
    const counts = {
      total: 0, queued: 0, leased: 0, completed: 0, failed: 0, cancelled: 0, skippedExisting: 0,
      noStreetview: 0, noMetadata: 0,
    };
    const outcome = { [RowStatus.noStreetview]: 'noStreetview', [RowStatus.noMetadata]: 'noMetadata' };
    for (const { state, row_status: status, due, n } of this.#sql.counts.all(jobId)) {
      counts.total += n;
      // As in a local download's counts, a panorama found already on disk is skipped rather than completed.
      const skipped = state === TaskState.completed && status === RowStatus.exists;
      counts[skipped ? 'skippedExisting' : state === TaskState.running ? TaskState.leased : state] += n;
      const failedOutcome = state === TaskState.failed ? outcome[status] : undefined;
      if (failedOutcome) counts[failedOutcome] += n;
      // Its row is due: counted leased until written, or failed (again) once its write failed.
      if (due === 0) continue;
      const failedWrite = due === 2 && !rowsWait;
      if (state === TaskState.completed) {
        counts[skipped ? 'skippedExisting' : 'completed'] -= n;
      } else if (state === TaskState.failed && !failedWrite) {
        counts.failed -= n;
        if (failedOutcome) counts[failedOutcome] -= n;
      } else {
        continue;
      }
      counts[failedWrite ? TaskState.failed : TaskState.leased] += n;
    }
    return counts;
  }

  /**
   * The public form of a job's row, as the service's clients read it at `now`. A job that ended, but whose end is not
   * in its folder yet (`endOwed`: rows due, the manifest's rewrite or the failed lists), reads as it did before: running,
   * unfinished, its rows that wait on their way rather than failed, since a client that sees an end takes the folder's
   * record as final. Only a job read as ended counts and lists a row whose write failed as a failure: its end could not
   * write it, for good.
   */
  view(row, now, { endOwed = false } = {}) {
    const options = JSON.parse(row.options_json);
    const rowsWait = endOwed || !isFinishedJob(row.state);
    const cancelled = row.state === JobState.cancelled;
    return {
      jobId: row.job_id,
      name: row.name,
      // A cancel, once taken, is what the job reads, while its end is still written too.
      state: endOwed && !cancelled ? JobState.running : row.state,
      provider: row.provider,
      options,
      outputDir: row.output_dir,
      progress: this.progress(row.job_id, { rowsWait }),
      failures: this.#failures(row.job_id, rowsWait).map((t) => ({
        taskId: t.task_id,
        panoid: t.panoid,
        attempts: t.attempts,
        // The outcome of a task that ended with a manifest row ("failed", "no_streetview", ...).
        ...(t.row_status && t.state === TaskState.failed ? { status: t.row_status } : {}),
        error: [...new Set([t.state === TaskState.failed ? t.error : null, rowsWait ? null : t.manifest_error])]
          .filter(Boolean)
          .join('; '),
      })),
      createdAtMillis: row.created_at_ms,
      updatedAtMillis: row.updated_at_ms,
      finishedAtMillis: endOwed && !cancelled ? null : row.finished_at_ms,
      serverTimeMillis: now,
    };
  }

  /**
   * The job's failed tasks and, unless its rows wait, those whose row could not be written, newest first,
   * SHOWN_FAILURES of them.
   */
  #failures(jobId, rowsWait) {
    const failed = this.#sql.failures.all(jobId, SHOWN_FAILURES);
    const unwritten = rowsWait ? [] : this.#sql.unwritten.all(jobId, SHOWN_FAILURES);
    if (unwritten.length === 0) return failed;
    return [...failed, ...unwritten]
      .sort((a, b) => b.updated_at_ms - a.updated_at_ms || b.seq - a.seq)
      .slice(0, SHOWN_FAILURES);
  }

  task(taskId) {
    return this.#sql.task.get(...taskKey(taskId));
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
    this.#sql.lease.run(nodeId, deadline, now, ...taskKey(taskId));
  }

  /** Marks a leased task running, with a new deadline. */
  renew(taskId, deadline, now) {
    this.#sql.renew.run(deadline, now, ...taskKey(taskId));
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
    this.#sql.requeue.run(error, now, ...taskKey(taskId));
  }

  /** Sends a task back to the queue without counting the attempt it just had: nothing of it could be taken. */
  requeueUncounted(taskId, error, now) {
    this.#sql.requeueUncounted.run(error, now, ...taskKey(taskId));
  }

  finish(taskId, state, rowStatus, error, now) {
    this.#sql.finish.run(state, rowStatus, error, now, ...taskKey(taskId));
  }

  /**
   * Keeps a task's manifest line as due, until markWritten. A line is a text, or a Buffer of a row whose bytes are not
   * all UTF-8 (a file name kept from an older system): stored as a BLOB, since SQLite keeps each value's own type
   * whatever its column's, it reads back as the very bytes; the texts any older database holds read as before. The
   * same for the rows a job wrote (keptRows).
   */
  oweManifestLine(taskId, line) {
    this.#sql.owe.run(line, ...taskKey(taskId));
  }

  /** Notes that the task's upload placed its image at `name` of the job's folder; finish forgets it. */
  markPlaced(taskId, name) {
    this.#sql.placed.run(name, ...taskKey(taskId));
  }

  /** The name of the image the task placed whose row has not come (markPlaced), or undefined. */
  placedOf(taskId) {
    return this.#sql.placedOf.get(...taskKey(taskId)) ?? undefined;
  }

  /** The job's tasks that placed an image whose row has not come, with `placed`, the image's name. */
  placedWithoutRow(jobId) {
    return this.#sql.placedWithoutRow.all(jobId);
  }

  /** finish and oweManifestLine in one step: for a run of many tasks at once. */
  finishOwing(taskId, state, rowStatus, error, line, now) {
    this.#sql.finishOwing.run(state, rowStatus, error, now, line, ...taskKey(taskId));
  }

  /** The job's due manifest lines, in the job's order: [{ task_id, manifest_line }]. */
  owedLines(jobId) {
    return this.#sql.owed.all(jobId);
  }

  /** Jobs with due manifest lines: [{ job_id, output_dir }]. */
  jobsOwingManifest() {
    return this.#sql.owingJobs.all();
  }

  /** The task's due row is in the manifest now: kept among the job's written rows (keptRows) until its end. */
  markWritten(taskId) {
    this.#sql.keepRow.run(...taskKey(taskId));
    this.#sql.paid.run(...taskKey(taskId));
  }

  /** markWritten of many tasks of the job `jobId`, in that order (a task given twice counts once), in two steps. */
  markAllWritten(jobId, taskIds) {
    const places = JSON.stringify([...new Set(taskIds.map((taskId) => {
      const [ofJob, seq] = taskKey(taskId);
      if (ofJob !== jobId) throw new Error(`task ${taskId} is not one of job ${jobId}`);
      return seq;
    }))]);
    this.#sql.keepRows.run(places, jobId);
    this.#sql.paidMany.run(jobId, places);
  }

  /** The task's due row is dropped unwritten: it records nothing any longer. */
  dropDue(taskId) {
    this.#sql.paid.run(...taskKey(taskId));
  }

  /** Up to `limit` of the rows the job wrote, after the one at `after` (0 first), in the order written: [{ at, line, panoid }]. */
  keptRows(jobId, after, limit) {
    return this.#sql.keptRows.all(jobId, after, limit);
  }

  hasKeptRows(jobId) {
    return this.#sql.hasKeptRows.get(jobId) === 1;
  }

  /** Whether the job has manifest rows due (owedLines), read from its counts: a few rows whatever its size. */
  hasDueRows(jobId) {
    return this.#sql.hasDueRows.get(jobId) === 1;
  }

  /**
   * Whether the job's end is not all in its folder yet: rows still due, or rows written whose end (the manifest's
   * rewrite, then the failed lists: manifest-merge.js LISTED) is not done. Kept in the database, so a restart knows.
   */
  owesEnd(jobId) {
    return this.#sql.owesEnd.get(jobId) === 1;
  }

  /**
   * Ends the job as cancelled with its end given up (`text`: what of it was not written, and why): it owes no end from
   * then on, whatever rows it keeps; dropEndRows drops them.
   */
  giveUpEnd(jobId, text, now) {
    this.cancelJob(jobId, now);
    this.#sql.giveUpEnd.run(text, jobId);
  }

  /** Drops up to `limit` of the due rows and up to `limit` of the written rows the job keeps; returns how many. */
  dropEndRows(jobId, limit) {
    return this.#sql.dropDueRows.run(jobId, jobId, limit).changes + this.forgetKeptRows(jobId, limit);
  }

  /** Drops what a stop left of the rows of jobs whose end was given up (giveUpEnd). */
  finishGiveUps() {
    for (const jobId of this.#sql.givenUp.all()) {
      while (this.transaction(() => this.dropEndRows(jobId, CREATE_SLICE * 16)) > 0);
    }
  }

  /** How many of the job's rows are due, and the panoramas of the first `limit` of them. */
  dueRows(jobId, limit) {
    return { count: this.#sql.dueCount.get(jobId), panoids: this.#sql.duePanoids.all(jobId, limit) };
  }

  /** Whether any of the job's tasks failed, whatever its rows: what its failed lists would list. */
  hasFailedTasks(jobId) {
    return this.#sql.failures.all(jobId, 1).length > 0;
  }

  /** Why the first of the job's due rows that failed to be written was not, or undefined. */
  unwrittenReason(jobId) {
    return this.#sql.unwrittenReason.get(jobId) ?? undefined;
  }

  /** Forgets up to `limit` of the job's written rows; returns how many. */
  forgetKeptRows(jobId, limit) {
    return this.#sql.forgetKeptRows.run(jobId, limit).changes;
  }

  /** Jobs that keep rows they wrote: [{ job_id, output_dir }]. */
  jobsKeepingRows() {
    return this.#sql.jobsKeepingRows.all();
  }

  /**
   * What the manifest's bytes were when the job last looked at them (FolderManifest.contentStamp); while its end's
   * rewrite is put in place, that file's stamp after manifest-merge.js ENDING. A stamp stored by an older service
   * (the file's "dev:ino") matches no content, and makes the job's next look compare its rows with the file.
   */
  setManifestStamp(jobId, stamp) {
    this.#sql.setManifestStamp.run(stamp, jobId);
  }

  /** The written row at `at` (keptRows) records its panorama as `line` now: a newer row the file holds for it. */
  replaceKeptRow(at, line) {
    this.#sql.replaceKeptRow.run(line, at);
  }

  /** Forgets the written row at `at` (keptRows): it is no longer the newest row of its panorama, nor of its file. */
  forgetKeptRow(at) {
    this.#sql.forgetKeptRow.run(at);
  }

  /**
   * The task's due row is not written: the manifest holds a newer row of its panorama, `line`, which is kept among
   * the job's written rows in its place.
   */
  adoptDue(taskId, line) {
    const [jobId, seq] = taskKey(taskId);
    this.#sql.keepLine.run(seq, line, jobId);
    this.#sql.paid.run(jobId, seq);
  }

  /** Keeps why a task's due row could not be written; it stays due. */
  markUnwritten(taskId, reason, now) {
    this.#sql.unpaid.run(reason, now, ...taskKey(taskId));
  }

  recordTemp(temp, taskId, now) {
    this.#sql.recordTemp.run(temp, taskId, now);
  }

  /** Records the identity of the file a recorded temporary was made as ({ dev, ino }, see writtenIdentity). */
  tempWritten(temp, { dev, ino }) {
    this.#sql.tempWritten.run(`${dev}:${ino}`, temp);
  }

  forgetTemp(temp) {
    this.#sql.forgetTemp.run(temp);
  }

  /** The task's recorded temporaries: [{ temp_path, written }] (see tempWritten). */
  tempsOf(taskId) {
    return this.#sql.tempsOf.all(taskId);
  }

  /**
   * Every recorded temporary with its owner and what it was made as: [{ temp_path, task_id, written }], task_id a
   * task's id or a job's.
   */
  allTempOwners() {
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

  /**
   * The jobs of the job's folder (the same folder, by whatever path) created before it, oldest first, whose end is
   * still to come: unfinished, or owing it (owesEnd). [{ job_id, state }]
   */
  earlierOwing(jobId) {
    return this.#sql.earlierOwing.all(jobId);
  }

  /** The ids of the jobs of the job's folder created after it that keep rows written there. */
  laterKeeping(jobId) {
    return this.#sql.laterKeeping.all(jobId);
  }

  /** The task's first refused upload, { name, heldBy, text } (see recordArtifact), or undefined. */
  refusalOf(taskId) {
    const row = this.#sql.refusal.get(taskId);
    return row && { name: row.name, heldBy: row.held_by, text: row.refusal };
  }

  /** The panorama of the job whose upload was placed or kept at `storedPath`, or undefined. */
  placedBy(storedPath, jobId) {
    const prefix = taskPrefix(jobId);
    const taskId = this.#sql.placedBy.get(storedPath, prefix, prefix);
    return taskId === undefined ? undefined : this.task(taskId)?.panoid;
  }

  /** Whether a task of the job wrote `storedPath` (rather than keeping a file that was there before). */
  writtenByJob(storedPath, jobId) {
    const prefix = taskPrefix(jobId);
    return Boolean(this.#sql.writtenByJob.get(storedPath, prefix, prefix).written);
  }
}
