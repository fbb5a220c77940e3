// Distributed jobs: one task per panorama, leased to worker nodes, with their files uploaded back into the job's
// output folder and their manifest rows appended to its download manifest.
//
// Every change of a task happens in one SQLite transaction, so a kill at any moment leaves each task in exactly one
// state. Files are written around those commits, never inside them: a manifest row is appended only after the commit
// that completed its task (a kill before it leaves the task with its worker, a kill after it is made good at the next
// start), and every upload's temporary file is on record before it exists, so what a kill leaves is removed. A task goes queued -> leased -> running -> completed | failed, or back to queued when its lease runs out or
// its worker reports an error, until it has been tried MAX_ATTEMPTS times. Expired leases are swept whenever a node
// or a client asks, so no timer has to run for them.

import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  TEMP_NAME_PATTERN,
  appendManifestLines,
  artifactNameParts,
  discard,
  manifestLine,
  missingManifestLines,
  readManifestRow,
  receiveArtifact,
} from '../distributed-storage.js';
import { HttpError, badRequest, readJsonObject } from '../http.js';
import * as check from '../validate.js';

export const name = 'distributed-jobs';

export const LEASE_MS = 30_000;
export const MAX_ATTEMPTS = 3;
export const JOB_ID_PATTERN = /^[A-Za-z0-9_-]{4,96}$/;
export const DEFAULT_LIST_LIMIT = 20;
export const MAX_LIST_LIMIT = 50;
export const MAX_TASKS_PER_JOB = 1_000_000;
export const PROVIDERS = Object.freeze(['google', 'mapillary']);
/** How many failed tasks a job shows with their errors, newest first. */
export const SHOWN_FAILURES = 20;
export const MOCK_RESULT_ERROR = 'mock result (worker not started with --real)';
const TASK_TYPE = 'image-download';
const SUCCESS_ROW_STATUSES = new Set(['success', 'exists']);
const FINISHED_JOB_STATES = new Set(['completed', 'completed_with_errors', 'failed', 'cancelled']);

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

const newId = (prefix) => `${prefix}${randomBytes(12).toString('hex')}`;

function readOptions(value) {
  const options = check.object(value, 'options');
  check.oneOf(options.storageMode, 'options.storageMode', ['upload-back']);
  const outputDir = check.string(options.outputDir, 'options.outputDir', { min: 1, max: 4096 });
  if (!path.isAbsolute(outputDir)) throw badRequest('options.outputDir must be an absolute path');
  if (outputDir.includes('\0')) throw badRequest('options.outputDir must not hold NUL');
  const overwrite = options.overwrite ?? false;
  if (typeof overwrite !== 'boolean') throw badRequest('options.overwrite must be true or false');
  let jobName = null;
  if (options.name !== undefined && options.name !== null) {
    jobName = check.string(options.name, 'options.name', { max: 120, trim: true }) || null;
  }
  return {
    storageMode: 'upload-back',
    outputDir: path.resolve(outputDir),
    overwrite,
    ...(jobName === null ? {} : { name: jobName }),
  };
}

const panoidOf = (value, field) => check.string(value, field, { min: 1, max: 512 });

function providerOf(payload, field) {
  return check.oneOf(payload.provider ?? 'google', `${field}.provider`, PROVIDERS);
}

/**
 * The tasks of a job body: Google's panoids with one payload template, or Mapillary's tasks with a payload each.
 * A panorama named twice gets one task. Returns { provider, template, tasks }: a task's payload is taskPayload(template,
 * task), so a template shared by every task is kept once however many tasks share it.
 */
export function readJobTasks(body) {
  const hasPanoids = body.panoids !== undefined;
  const hasTasks = body.tasks !== undefined;
  if (hasPanoids === hasTasks) throw badRequest('a job needs either panoids with a payload, or tasks');
  const tasks = [];
  const seen = new Set();
  const add = (panoid, own, provider) => {
    if (seen.has(panoid)) return;
    seen.add(panoid);
    tasks.push({ panoid, provider, own });
  };
  let template = null;
  if (hasPanoids) {
    template = check.object(body.payload, 'payload');
    const provider = providerOf(template, 'payload');
    const panoids = check.arrayOf(body.panoids, 'panoids', panoidOf, { min: 1, max: MAX_TASKS_PER_JOB });
    for (const panoid of panoids) add(panoid, null, provider);
  } else {
    const entries = check.arrayOf(body.tasks, 'tasks', (t, f) => check.object(t, f), {
      min: 1,
      max: MAX_TASKS_PER_JOB,
    });
    entries.forEach((entry, i) => {
      const payload = check.object(entry.payload, `tasks[${i}].payload`);
      add(panoidOf(payload.panoid, `tasks[${i}].payload.panoid`), payload, providerOf(payload, `tasks[${i}].payload`));
    });
  }
  const providers = new Set(tasks.map((t) => t.provider));
  if (providers.size > 1) throw badRequest('all tasks of a job must use one provider');
  return { provider: tasks[0].provider, template, tasks };
}

/** What a worker is handed: the job's template (if any), the task's own fields, its panorama, upload-back. */
export function taskPayload(template, own, panoid) {
  return { ...template, ...own, panoid, outputMode: 'upload-back' };
}

/** What a worker posted as a task's result: a result with or without a row, or a failure report. */
function readTaskResult(body) {
  const status = check.oneOf(body.status, 'status', ['success', 'failed']);
  const error = body.error === undefined ? '' : check.string(body.error, 'error', { max: 64 * 1024 });
  const hasRow = Object.hasOwn(body, 'row');
  const row = hasRow && body.row !== null ? readManifestRow(body.row) : null;
  return { status, error, hasRow, row };
}

/** A job's state from its current one and its tasks' counts. */
export function jobState(current, counts) {
  if (current === 'cancelled') return current;
  const open = counts.queued + counts.leased;
  // A job stays running once any task was handed out, even while an expired lease sends that task back.
  if (open > 0) return current === 'queued' && counts.queued === counts.total ? 'queued' : 'running';
  if (counts.failed === 0) return 'completed';
  return counts.completed + counts.skippedExisting > 0 ? 'completed_with_errors' : 'failed';
}

export function register(app) {
  const { db, config } = app;
  const workers = app.services.workers;

  const sql = {
    insertJob: db.prepare(`INSERT INTO distributed_jobs (job_id, name, provider, options_json, output_dir, state,
      created_at_ms, updated_at_ms, payload_template_json) VALUES (?, ?, ?, ?, ?, 'queued', ?, ?, ?)`),
    insertTask: db.prepare(`INSERT INTO distributed_tasks (task_id, job_id, seq, panoid, provider, payload_json, state,
      updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, 'queued', ?)`),
    job: db.prepare('SELECT * FROM distributed_jobs WHERE job_id = ?'),
    jobs: db.prepare('SELECT * FROM distributed_jobs ORDER BY created_at_ms DESC, rowid DESC LIMIT ?'),
    counts: db.prepare('SELECT state, COUNT(*) AS n FROM distributed_tasks WHERE job_id = ? GROUP BY state'),
    existing: db.prepare(`SELECT COUNT(*) AS n FROM distributed_tasks WHERE job_id = ? AND state = 'completed'
      AND row_status = 'exists'`),
    // Failed tasks whose panorama has nothing to fetch, by outcome, as a local download counts them apart.
    withoutImagery: db.prepare(`SELECT row_status, COUNT(*) AS n FROM distributed_tasks WHERE job_id = ?
      AND state = 'failed' AND row_status IN ('no_streetview', 'no_metadata') GROUP BY row_status`),
    failures: db.prepare(`SELECT task_id, panoid, attempts, row_status, error FROM distributed_tasks WHERE job_id = ?
      AND state = 'failed' ORDER BY updated_at_ms DESC, seq DESC LIMIT ?`),
    hasOpenTasks: db.prepare(`SELECT EXISTS (SELECT 1 FROM distributed_tasks WHERE job_id = ?
      AND state IN ('queued', 'leased', 'running')) AS open`),
    setJobState: db.prepare(`UPDATE distributed_jobs SET state = ?, updated_at_ms = ?,
      finished_at_ms = ? WHERE job_id = ?`),
    task: db.prepare('SELECT * FROM distributed_tasks WHERE task_id = ?'),
    // Oldest job first; within a job, in the order it listed its panoramas. Asked job by job, each step one index
    // lookup, so a lease costs the same with a million tasks queued.
    openJobs: db.prepare(`SELECT job_id FROM distributed_jobs WHERE state IN ('queued', 'running')
      AND provider IN (SELECT value FROM json_each(?)) ORDER BY created_at_ms, rowid`),
    nextQueued: db.prepare(`SELECT * FROM distributed_tasks WHERE state = 'queued' AND job_id = ?
      ORDER BY seq LIMIT 1`),
    lease: db.prepare(`UPDATE distributed_tasks SET state = 'leased', node_id = ?, attempts = attempts + 1,
      lease_deadline_ms = ?, updated_at_ms = ? WHERE task_id = ?`),
    renew: db.prepare(`UPDATE distributed_tasks SET state = 'running', lease_deadline_ms = ?, updated_at_ms = ?
      WHERE task_id = ?`),
    expired: db.prepare(`SELECT * FROM distributed_tasks WHERE state IN ('leased', 'running')
      AND lease_deadline_ms < ?`),
    requeue: db.prepare(`UPDATE distributed_tasks SET state = 'queued', node_id = NULL, lease_deadline_ms = NULL,
      error = ?, updated_at_ms = ? WHERE task_id = ?`),
    finish: db.prepare(`UPDATE distributed_tasks SET state = ?, row_status = ?, error = ?, updated_at_ms = ?
      WHERE task_id = ?`),
    owe: db.prepare('UPDATE distributed_tasks SET manifest_line = ? WHERE task_id = ?'),
    owed: db.prepare(`SELECT task_id, manifest_line FROM distributed_tasks WHERE job_id = ? AND manifest_line IS NOT NULL
      ORDER BY seq`),
    owingJobs: db.prepare(`SELECT DISTINCT t.job_id, j.output_dir FROM distributed_tasks t
      JOIN distributed_jobs j ON j.job_id = t.job_id WHERE t.manifest_line IS NOT NULL`),
    paid: db.prepare('UPDATE distributed_tasks SET manifest_line = NULL WHERE task_id = ?'),
    template: db.prepare('SELECT payload_template_json FROM distributed_jobs WHERE job_id = ?').pluck(),
    recordTemp: db.prepare('INSERT INTO distributed_upload_temps (temp_path, task_id, created_at_ms) VALUES (?, ?, ?)'),
    forgetTemp: db.prepare('DELETE FROM distributed_upload_temps WHERE temp_path = ?'),
    tempsOf: db.prepare('SELECT temp_path FROM distributed_upload_temps WHERE task_id = ?').pluck(),
    allTemps: db.prepare('SELECT temp_path FROM distributed_upload_temps').pluck(),
    heldByNode: db.prepare(`SELECT * FROM distributed_tasks WHERE node_id = ? AND state IN ('leased', 'running')`),
    cancelTasks: db.prepare(`UPDATE distributed_tasks SET state = 'cancelled', updated_at_ms = ?
      WHERE job_id = ? AND state IN ('queued', 'leased', 'running')`),
    cancelledHeld: db.prepare(`SELECT job_id, task_id FROM distributed_tasks WHERE node_id = ? AND state = 'cancelled'
      AND lease_deadline_ms >= ?`),
    graceLeases: db.prepare(`UPDATE distributed_tasks SET lease_deadline_ms = MAX(lease_deadline_ms, ?)
      WHERE state IN ('leased', 'running')`),
    artifact: db.prepare(`INSERT INTO distributed_artifacts (task_id, name, stored_path, size, kept)
      VALUES (?, ?, ?, ?, ?) ON CONFLICT (task_id, name) DO UPDATE SET stored_path = excluded.stored_path,
      size = excluded.size, kept = excluded.kept`),
    artifacts: db.prepare('SELECT name, kept FROM distributed_artifacts WHERE task_id = ?'),
    writtenByJob: db.prepare(`SELECT EXISTS (SELECT 1 FROM distributed_artifacts a JOIN distributed_tasks t
      ON t.task_id = a.task_id WHERE a.stored_path = ? AND a.kept = 0 AND t.job_id = ?) AS written`),
  };

  /**
   * A job's task counts. noStreetview and noMetadata are the failed tasks that ended with that outcome (they stay
   * counted in failed too, as the task states have it), so a reader can show the categories of a local download.
   */
  function progress(jobId) {
    const counts = {
      total: 0, queued: 0, leased: 0, completed: 0, failed: 0, cancelled: 0, skippedExisting: 0,
      noStreetview: 0, noMetadata: 0,
    };
    for (const { state, n } of sql.counts.all(jobId)) {
      counts.total += n;
      counts[state === 'running' ? 'leased' : state] += n;
    }
    // As in a local download's counts, a panorama found already on disk is skipped rather than completed.
    if (counts.completed > 0) counts.skippedExisting = sql.existing.get(jobId).n;
    counts.completed -= counts.skippedExisting;
    if (counts.failed > 0) {
      for (const { row_status: status, n } of sql.withoutImagery.all(jobId)) {
        counts[status === 'no_streetview' ? 'noStreetview' : 'noMetadata'] = n;
      }
    }
    return counts;
  }

  function jobView(row) {
    const options = JSON.parse(row.options_json);
    return {
      jobId: row.job_id,
      name: row.name,
      state: row.state,
      provider: row.provider,
      options,
      outputDir: row.output_dir,
      progress: progress(row.job_id),
      failures: sql.failures.all(row.job_id, SHOWN_FAILURES).map((t) => ({
        taskId: t.task_id,
        panoid: t.panoid,
        attempts: t.attempts,
        // The outcome of a task that ended with a manifest row ("failed", "no_streetview", ...).
        ...(t.row_status ? { status: t.row_status } : {}),
        error: t.error ?? '',
      })),
      createdAtMillis: row.created_at_ms,
      updatedAtMillis: row.updated_at_ms,
      finishedAtMillis: row.finished_at_ms,
      serverTimeMillis: app.now(),
    };
  }

  /**
   * Brings a job's state in line with its tasks' after one of them changed. Only a job without open tasks needs
   * its counts, so a change in a large job's middle costs one index probe.
   */
  function settleJob(jobId, now) {
    const job = sql.job.get(jobId);
    if (job.state === 'cancelled' || (job.state === 'running' && sql.hasOpenTasks.get(jobId).open)) return;
    const state = jobState(job.state, progress(jobId));
    if (state === job.state) return;
    sql.setJobState.run(state, now, FINISHED_JOB_STATES.has(state) ? now : null, jobId);
    app.log(`distributed job ${jobId} ${state}`);
  }

  /** A task leaves its worker: back to the queue while it has attempts left, else failed for good. */
  function retryOrFail(task, error, now) {
    if (task.node_id) workers.taskEnded(task.node_id, task.task_id);
    if (task.attempts < MAX_ATTEMPTS) sql.requeue.run(error, now, task.task_id);
    else sql.finish.run('failed', null, `${error} (after ${task.attempts} attempts)`, now, task.task_id);
    settleJob(task.job_id, now);
  }

  function sweepExpired(now) {
    for (const task of sql.expired.all(now)) retryOrFail(task, 'lease expired', now);
  }

  const heldBy = (task, nodeId) =>
    task && task.node_id === nodeId && (task.state === 'leased' || task.state === 'running');

  function findJob(jobId) {
    const row = JOB_ID_PATTERN.test(jobId) ? sql.job.get(jobId) : undefined;
    if (!row) throw new HttpError(404, 'job_not_found');
    return row;
  }

  function leasedTask(node, taskId, now) {
    sweepExpired(now);
    const task = sql.task.get(taskId);
    if (!heldBy(task, node.nodeId)) throw new HttpError(409, 'task_not_leased');
    return task;
  }

  workers.addLeaseSource(({ node, now }) => {
    if (!workers.isOnline(node)) return null;
    sweepExpired(now);
    let task;
    for (const { job_id: jobId } of sql.openJobs.iterate(JSON.stringify(node.providers))) {
      task = sql.nextQueued.get(jobId);
      if (task) break;
    }
    if (!task) return null;
    if (task.attempts > 0) removeTemps(task.task_id);
    sql.lease.run(node.nodeId, now + LEASE_MS, now, task.task_id);
    settleJob(task.job_id, now);
    const template = JSON.parse(sql.template.get(task.job_id) ?? 'null');
    const payload = taskPayload(template, JSON.parse(task.payload_json), task.panoid);
    return { taskId: task.task_id, jobId: task.job_id, type: TASK_TYPE, payload };
  });

  // A worker that registered again left its tasks behind for good: they go back to the queue at once.
  workers.addNodeRemovedListener(({ nodeId, now }) => {
    for (const task of sql.heldByNode.all(nodeId)) retryOrFail(task, 'its worker registered again', now);
  });

  workers.addHeartbeatListener(({ node, heartbeat, now }) => {
    sweepExpired(now);
    const { current } = heartbeat;
    if (current) {
      const task = sql.task.get(current.taskId);
      if (heldBy(task, node.nodeId) && task.job_id === current.jobId) sql.renew.run(now + LEASE_MS, now, task.task_id);
    }
    // Every lane of the node hears of every cancelled task it may still hold; each acts on its own.
    return sql.cancelledHeld.all(node.nodeId, now).map((t) => ({
      action: 'cancel-current-task',
      jobId: t.job_id,
      taskId: t.task_id,
      retryAfterMillis: 2000,
    }));
  });

  workers.addTaskOwner(({ node, task }) => {
    const row = sql.task.get(task.taskId);
    return heldBy(row, node.nodeId) && row.job_id === task.jobId;
  });

  // Uploads in flight, by temporary file, so a task handed out again can end its earlier holder's upload.
  const uploading = new Map();
  const tempTracker = (taskId, req) => ({
    created(temp) {
      db.transaction(() => sql.recordTemp.run(temp, taskId, app.now()))();
      uploading.set(temp, req);
    },
    removed(temp) {
      uploading.delete(temp);
      db.transaction(() => sql.forgetTemp.run(temp))();
    },
  });

  /**
   * Removes the temporary files of a task's earlier uploads. One still arriving is ended first: its holder lost the
   * task, and its own clean-up then runs as for any broken upload.
   */
  function removeTemps(taskId) {
    for (const temp of sql.tempsOf.all(taskId)) {
      uploading.get(temp)?.destroy();
      uploading.delete(temp);
      discard(temp);
      sql.forgetTemp.run(temp);
    }
  }

  /**
   * Appends the job's due manifest lines, then marks them written. A failure leaves them due for the next result of
   * the job or the next start.
   */
  function payManifest(jobId, outputDir) {
    const owed = sql.owed.all(jobId);
    if (owed.length === 0) return;
    try {
      appendManifestLines(outputDir, owed.map((t) => t.manifest_line));
    } catch (error) {
      app.log(`distributed job ${jobId}: could not append ${owed.length} manifest row(s): ${error.message}`);
      return;
    }
    db.transaction(() => owed.forEach((t) => sql.paid.run(t.task_id)))();
  }

  // What a kill left: temporaries of uploads that were arriving, and rows committed but perhaps not yet appended
  // (appended unless the manifest's end already holds them).
  db.transaction(() => {
    for (const temp of sql.allTemps.all()) {
      discard(temp);
      sql.forgetTemp.run(temp);
    }
  })();
  for (const { job_id: jobId, output_dir: outputDir } of sql.owingJobs.all()) {
    const owed = sql.owed.all(jobId);
    try {
      const missing = new Set(missingManifestLines(outputDir, owed.map((t) => t.manifest_line)));
      db.transaction(() => owed.forEach((t) => missing.has(t.manifest_line) || sql.paid.run(t.task_id)))();
    } catch (error) {
      app.log(`distributed job ${jobId}: could not read its manifest: ${error.message}`);
      continue;
    }
    payManifest(jobId, outputDir);
  }

  // Work that was in flight when the service stopped gets a full lease to report back, rather than counting the
  // time the service was down against its worker.
  app.onStart(() => {
    sql.graceLeases.run(app.now() + LEASE_MS);
  });

  app.route('POST', '/v1/distributed/jobs', async ({ req }) => {
    app.pairing.checkRequest(req);
    const body = await readJsonObject(req, config.maxJobBodyBytes);
    const options = readOptions(body.options);
    const { provider, template, tasks } = readJobTasks(body);
    try {
      fs.mkdirSync(options.outputDir, { recursive: true });
    } catch (error) {
      throw badRequest(`cannot create the output folder ${options.outputDir}: ${error.message}`, 'invalid_output_dir');
    }
    const jobId = newId('job_');
    // Ids that share the job's prefix keep one job's tasks together in the table.
    const taskPrefix = `t_${jobId.slice(4)}_`;
    const now = app.now();
    const row = db.transaction(() => {
      const templateJson = template === null ? null : JSON.stringify(template);
      sql.insertJob.run(jobId, options.name ?? null, provider, JSON.stringify(options), options.outputDir, now, now,
        templateJson);
      tasks.forEach((task, seq) => {
        const own = JSON.stringify(task.own ?? {});
        sql.insertTask.run(`${taskPrefix}${seq}`, jobId, seq, task.panoid, task.provider, own, now);
      });
      return sql.job.get(jobId);
    })();
    app.log(`distributed job ${jobId} created with ${tasks.length} task(s)`);
    return jobView(row);
  });

  app.route('GET', '/v1/distributed/jobs', ({ query }) => {
    let limit = DEFAULT_LIST_LIMIT;
    const raw = query.get('limit');
    if (raw !== null && raw !== '') {
      if (!/^\d+$/.test(raw)) throw badRequest('limit must be a whole number');
      limit = Math.min(Math.max(Number(raw), 1), MAX_LIST_LIMIT);
    }
    return db.transaction(() => {
      sweepExpired(app.now());
      return { jobs: sql.jobs.all(limit).map(jobView) };
    })();
  });

  app.route('GET', '/v1/distributed/jobs/:jobId', ({ params }) =>
    db.transaction(() => {
      sweepExpired(app.now());
      return jobView(findJob(params.jobId));
    })(),
  );

  app.route('POST', '/v1/distributed/jobs/:jobId/cancel', ({ req, params }) => {
    app.pairing.checkRequest(req);
    return db.transaction(() => {
      const now = app.now();
      sweepExpired(now);
      const job = findJob(params.jobId);
      if (job.state === 'cancelled') return jobView(job);
      if (FINISHED_JOB_STATES.has(job.state)) {
        throw new HttpError(409, 'job_finished', { message: `job ${job.job_id} already ended as ${job.state}` });
      }
      sql.cancelTasks.run(now, job.job_id);
      sql.setJobState.run('cancelled', now, now, job.job_id);
      app.log(`distributed job ${job.job_id} cancelled`);
      return jobView(sql.job.get(job.job_id));
    })();
  });

  app.route('PUT', '/v1/distributed/workers/:nodeId/tasks/:taskId/artifacts/:name', async ({ req, params }) => {
    const node = workers.authenticate(req, params.nodeId);
    const parts = artifactNameParts(params.name);
    const task = db.transaction(() => leasedTask(node, params.taskId, app.now()))();
    const job = sql.job.get(task.job_id);
    const { overwrite } = JSON.parse(job.options_json);
    const tracker = tempTracker(task.task_id, req);
    const upload = await receiveArtifact(req, job.output_dir, parts, config.maxArtifactBytes, tracker);
    const name = parts.join('/');
    let kept = false;
    try {
      db.transaction(() => {
        leasedTask(node, params.taskId, app.now());
        // Without overwrite a file that was there before the job stays, as a local download would leave it; what
        // this job wrote itself is replaced, so a retried task can send its file again.
        const existing = overwrite ? null : fs.statSync(upload.target, { throwIfNoEntry: false });
        kept = Boolean(existing) && !sql.writtenByJob.get(upload.target, job.job_id).written;
        sql.artifact.run(task.task_id, name, upload.target, kept ? existing.size : upload.size, kept ? 1 : 0);
        if (kept) discard(upload.temp);
        else fs.renameSync(upload.temp, upload.target);
      })();
    } catch (error) {
      discard(upload.temp);
      throw error;
    } finally {
      tracker.removed(upload.temp);
    }
    return { artifact: { path: upload.target, ...(kept ? { kept: true } : {}) } };
  });

  app.route('POST', '/v1/distributed/workers/:nodeId/tasks/:taskId/result', async ({ req, params }) => {
    workers.authenticate(req, params.nodeId);
    const result = readTaskResult(await app.readJsonObject(req));
    const reply = db.transaction(() => {
      const node = workers.authenticate(req, params.nodeId);
      const now = app.now();
      sweepExpired(now);
      const task = sql.task.get(params.taskId);
      if (!task || task.node_id !== node.nodeId) throw new HttpError(409, 'task_not_leased');
      // A repeated delivery of a result already taken, or one for a task cancelled meanwhile, changes nothing.
      if (!heldBy(task, node.nodeId)) {
        if (task.state === 'queued') throw new HttpError(409, 'task_not_leased');
        return { ok: true, task: { taskId: task.task_id, state: task.state } };
      }
      const job = sql.job.get(task.job_id);
      let state;
      if (!result.hasRow) {
        retryOrFail(task, result.error || 'worker reported a failure', now);
        return { ok: true, task: { taskId: task.task_id, state: sql.task.get(task.task_id).state } };
      }
      if (result.row === null) {
        state = 'failed';
        sql.finish.run(state, null, result.status === 'success' ? MOCK_RESULT_ERROR : result.error, now, task.task_id);
      } else {
        let { row } = result;
        const succeeded = result.status === 'success' && SUCCESS_ROW_STATUSES.has(row.status);
        if (succeeded) row = checkRowFiles(task.task_id, row);
        state = succeeded ? 'completed' : 'failed';
        sql.finish.run(state, row.status, succeeded ? null : row.error || result.error, now, task.task_id);
        sql.owe.run(manifestLine(row), task.task_id);
      }
      workers.taskEnded(node.nodeId, task.task_id);
      settleJob(task.job_id, now);
      return { ok: true, task: { taskId: task.task_id, state }, job };
    })();
    if (reply.job) payManifest(reply.job.job_id, reply.job.output_dir);
    return { ok: reply.ok, task: reply.task };
  });

  /**
   * A success row must name files this task uploaded, or the manifest would point at nothing. Returns the row to
   * record: one whose image was kept from before the job says so, as a local download's row would.
   */
  function checkRowFiles(taskId, row) {
    const uploaded = new Map(sql.artifacts.all(taskId).map((a) => [a.name, a.kept === 1]));
    const wanted = [['filename', row.filename]];
    if (row.depthMapStatus === 'saved' && row.depthMapPath !== '') wanted.push(['depthMapPath', row.depthMapPath]);
    for (const [field, file] of wanted) {
      if (!uploaded.has(file)) {
        throw new HttpError(409, 'artifact_missing', {
          message: `row.${field} ${JSON.stringify(file)} names no file uploaded for task ${taskId}`,
        });
      }
    }
    return uploaded.get(row.filename) ? { ...row, status: 'exists' } : row;
  }
}
