// Area metadata jobs: a durable queue run one job at a time, each job probing a grid over its polygon for the
// nearest panorama and that panorama's metadata, with every finished probe checkpointed so a job interrupted by a
// restart (or a kill) continues where it stopped. Results are kept in the database and written to files.

import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { HttpError, badRequest, readBody } from '../http.js';
import * as check from '../validate.js';
import {
  DEFAULT_LOOKUP_URL_TEMPLATE,
  DEFAULT_METADATA_URL_TEMPLATE,
  ProbeError,
  fetchPanoramaMetadata,
  lookupNearest,
} from '../area/lookup.js';
import { AreaPlanner } from '../area/planner.js';
import { acceptedPanoramas, buildResult, panoramaFilter } from '../area/result.js';

export const name = 'area-jobs';

export const TERMINAL_STATES = Object.freeze(['completed', 'completed_with_errors', 'failed', 'cancelled']);
const JOB_ID_PATTERN = /^[A-Za-z0-9_-]{1,96}$/;
/** How long a probe's lookup may look around it: far enough to reach a panorama between two probes. */
const RADIUS_PER_SPACING = 0.75;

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

function writeFileAtomic(file, text) {
  const temp = `${file}.${process.pid}.${randomBytes(4).toString('hex')}.tmp`;
  try {
    const fd = fs.openSync(temp, 'wx', 0o644);
    try {
      fs.writeFileSync(fd, text);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temp, file);
  } catch (error) {
    fs.rmSync(temp, { force: true });
    throw error;
  }
}

export function register(app) {
  const { db, config } = app;
  const settings = config.areaMetadata;
  const lookupTemplate = settings.lookupUrlTemplate ?? DEFAULT_LOOKUP_URL_TEMPLATE;
  const metadataTemplate = settings.metadataUrlTemplate ?? DEFAULT_METADATA_URL_TEMPLATE;
  const resultsDir = path.dirname(config.areaJobStateFile);
  const planner = new AreaPlanner();
  const planJob = (request) => planner.plan(request);

  const sql = {
    insert: db.prepare(`INSERT INTO area_jobs (job_id, position, state, stage, request_json, total_probes, created_ms,
      updated_ms) VALUES (?, (SELECT COALESCE(MAX(position), -1) + 1 FROM area_jobs), 'queued', 'queued', ?, ?, ?, ?)`),
    get: db.prepare('SELECT * FROM area_jobs WHERE job_id = ?'),
    all: db.prepare('SELECT * FROM area_jobs ORDER BY position, created_ms'),
    ids: db.prepare('SELECT job_id FROM area_jobs ORDER BY position, created_ms'),
    setPosition: db.prepare('UPDATE area_jobs SET position = ? WHERE job_id = ?'),
    nextQueued: db.prepare("SELECT * FROM area_jobs WHERE state = 'queued' ORDER BY position, created_ms LIMIT 1"),
    setState: db.prepare('UPDATE area_jobs SET state = ?, stage = ?, message = ?, updated_ms = ? WHERE job_id = ?'),
    start: db.prepare(`UPDATE area_jobs SET state = 'running', stage = 'probing', message = '', updated_ms = ?,
      started_ms = COALESCE(started_ms, ?) WHERE job_id = ?`),
    progress: db.prepare(`UPDATE area_jobs SET checked_count = ?, error_count = ?, unique_count = ?, elapsed_ms = ?,
      updated_ms = ? WHERE job_id = ?`),
    finish: db.prepare(`UPDATE area_jobs SET state = ?, stage = ?, message = ?, elapsed_ms = ?, updated_ms = ?,
      finished_ms = ?, result_json = ? WHERE job_id = ?`),
    requeue: db.prepare(`UPDATE area_jobs SET state = 'queued', stage = 'queued', message = ?, updated_ms = ?,
      finished_ms = NULL, result_json = NULL WHERE job_id = ?`),
    replaceRequest: db.prepare(`UPDATE area_jobs SET request_json = ?, total_probes = ?, checked_count = 0,
      error_count = 0, unique_count = 0, updated_ms = ? WHERE job_id = ?`),
    interruptRunning: db.prepare(`UPDATE area_jobs SET state = 'interrupted', stage = 'interrupted',
      message = 'the controller stopped while this job was running; resume continues it', updated_ms = ?
      WHERE state = 'running'`),
    probes: db.prepare('SELECT probe_index, record_json FROM area_probes WHERE job_id = ?'),
    addProbe: db.prepare('INSERT OR REPLACE INTO area_probes (job_id, probe_index, record_json) VALUES (?, ?, ?)'),
    dropProbes: db.prepare('DELETE FROM area_probes WHERE job_id = ?'),
    dropFailedProbes: db.prepare("DELETE FROM area_probes WHERE job_id = ? AND record_json ->> '$.outcome' = 'failed'"),
  };

  // The job being run, if any: { jobId, controller, cancelled, startedAt, requests, done, finish }.
  let current = null;
  let closing = false;
  let loop = null;

  db.transaction(() => sql.interruptRunning.run(app.now()))();

  function loadRecords(jobId) {
    return new Map(sql.probes.all(jobId).map((row) => [row.probe_index, JSON.parse(row.record_json)]));
  }

  function view(row, queueIndex) {
    const live = current?.jobId === row.job_id ? current : null;
    const elapsed = live ? live.elapsedBase + (app.now() - live.startedAt) : row.elapsed_ms;
    const seconds = live ? Math.max(app.now() - live.startedAt, 1) / 1000 : 0;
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
        concurrency: settings.concurrency,
      },
      queueIndex,
      request: JSON.parse(row.request_json),
      createdAtMillis: row.created_ms,
      updatedAtMillis: row.updated_ms,
      startedAtMillis: row.started_ms,
      finishedAtMillis: row.finished_ms,
    };
  }

  function jobView(jobId) {
    const ids = sql.ids.all().map((r) => r.job_id);
    const row = sql.get.get(jobId);
    return row ? view(row, ids.indexOf(jobId)) : null;
  }

  function findJob(jobId) {
    const row = JOB_ID_PATTERN.test(jobId) ? sql.get.get(jobId) : undefined;
    if (!row) throw new HttpError(404, 'area_job_not_found');
    return row;
  }

  /** Writes the result document and its panorama id list; returns where, or a message when that failed. */
  function writeResultFiles(jobId, request, document) {
    const folder = request.outputDir ?? path.join(resultsDir, jobId);
    const files = {
      json: path.join(folder, `area-metadata-${jobId}.json`),
      panoidsTxt: path.join(folder, `area-metadata-${jobId}.panoids.txt`),
    };
    try {
      fs.mkdirSync(folder, { recursive: true });
      const ids = document.uniquePanoIds.join('\n');
      writeFileAtomic(files.panoidsTxt, ids === '' ? '' : `${ids}\n`);
      writeFileAtomic(files.json, JSON.stringify({ ...document, outputPath: files.json, files }, null, 2));
      return { outputPath: files.json, files };
    } catch (error) {
      app.log(`area job ${jobId}: could not write its result files: ${error.message}`);
      const cause = error.code ?? error.message;
      return { message: `result files could not be written (${cause}); the controller keeps the result` };
    }
  }

  function finishJob(live, plan, request, state) {
    const now = app.now();
    const elapsed = live.elapsedBase + (now - live.startedAt);
    const records = loadRecords(live.jobId);
    const document = buildResult({
      job: { jobId: live.jobId, state, request, finishedAtMillis: now, elapsedMillis: elapsed },
      plan,
      records,
    });
    const written = writeResultFiles(live.jobId, request, document);
    const full = { ...document, outputPath: written.outputPath ?? '' };
    if (written.files) full.files = written.files;
    let message = written.message ?? '';
    if (state === 'completed_with_errors') message ||= `${document.errorCount} probe(s) failed; resume retries them`;
    db.transaction(() => {
      sql.progress.run(live.checked, live.errors, document.uniquePanoIdCount, elapsed, now, live.jobId);
      sql.finish.run(state, state, message, elapsed, now, now, JSON.stringify(full), live.jobId);
    })();
    const counts = `${document.successCount} panorama(s), ${document.errorCount} failed probe(s)`;
    app.log(`area job ${live.jobId} ${state}: ${counts}`);
  }

  async function probe(live, point, request, metadataCache) {
    const options = { timeoutMs: settings.fetchTimeoutMs, signal: live.controller.signal };
    live.requests += 1;
    const found = await lookupNearest(point, {
      ...options,
      template: lookupTemplate,
      radiusMeters: request.crawlingDistanceMeters * RADIUS_PER_SPACING,
      outdoorOnly: request.options.outdoorOnly,
    });
    if (!found) return { outcome: 'empty' };
    // Neighbouring probes usually find the same panorama: ask for its metadata once.
    let metadata = metadataCache.get(found.panoId);
    if (!metadata) {
      live.requests += 1;
      metadata = fetchPanoramaMetadata(found.panoId, { ...options, template: metadataTemplate });
      metadataCache.set(found.panoId, metadata);
      metadata.catch(() => metadataCache.delete(found.panoId));
    }
    const meta = await metadata;
    const date = meta.date ? { ...meta.date } : found.date;
    if (date && found.date?.day !== undefined && found.date.year === date.year && found.date.month === date.month) {
      date.day = found.date.day;
    }
    return { outcome: 'found', panoId: found.panoId, location: meta.location, date, copyright: found.copyright };
  }

  async function runJob(row) {
    try {
      await probeJob(row);
    } catch (error) {
      app.log(`area job ${row.job_id} failed: ${error.stack ?? error}`);
      current?.controller.abort();
      const message = `internal error: ${error.message}`;
      db.transaction(() => sql.setState.run('failed', 'failed', message, app.now(), row.job_id))();
    } finally {
      const ended = current;
      current = null;
      ended?.finish();
    }
  }

  async function probeJob(row) {
    const request = JSON.parse(row.request_json);
    const plan = await planJob(request);
    const records = loadRecords(row.job_id);
    const accepts = panoramaFilter(request, plan.ring);
    const { sampleSize } = request.filters;
    const live = {
      jobId: row.job_id,
      controller: new AbortController(),
      cancelled: false,
      startedAt: app.now(),
      elapsedBase: row.elapsed_ms,
      requests: 0,
      checked: records.size,
      errors: [...records.values()].filter((r) => r.outcome === 'failed').length,
      accepted: acceptedPanoramas(plan, records, accepts, sampleSize).accepted,
    };
    // Settles once runJob has cleaned up after the job, for a cancel that waits for it.
    live.done = new Promise((resolve) => {
      live.finish = resolve;
    });
    current = live;
    db.transaction(() => sql.start.run(app.now(), app.now(), row.job_id))();
    const pending = plan.probes.filter((p) => !records.has(p.index));
    const sampled = () => sampleSize > 0 && live.accepted.size >= sampleSize;
    const metadataCache = new Map();
    let cursor = 0;
    const lane = async () => {
      while (cursor < pending.length && !live.controller.signal.aborted && !sampled()) {
        const point = pending[cursor];
        cursor += 1;
        let record;
        try {
          record = await probe(live, point, request, metadataCache);
        } catch (error) {
          if (!(error instanceof ProbeError)) throw error;
          // A probe cut short by cancel or shutdown is not finished: it runs again on resume.
          if (live.controller.signal.aborted) return;
          record = { outcome: 'failed', message: error.message };
        }
        live.checked += 1;
        if (record.outcome === 'failed') live.errors += 1;
        if (record.outcome === 'found' && !live.accepted.has(record.panoId) && accepts(record)) {
          live.accepted.set(record.panoId, true);
        }
        const now = app.now();
        db.transaction(() => {
          sql.addProbe.run(live.jobId, point.index, JSON.stringify(record));
          const elapsed = live.elapsedBase + (now - live.startedAt);
          sql.progress.run(live.checked, live.errors, live.accepted.size, elapsed, now, live.jobId);
        })();
      }
    };
    await Promise.all(Array.from({ length: settings.concurrency }, lane));
    if (live.cancelled) {
      finishJob(live, plan, request, 'cancelled');
    } else if (closing) {
      const elapsed = live.elapsedBase + (app.now() - live.startedAt);
      db.transaction(() => {
        sql.progress.run(live.checked, live.errors, live.accepted.size, elapsed, app.now(), live.jobId);
        const message = 'the controller was stopped; resume continues this job';
        sql.setState.run('interrupted', 'interrupted', message, app.now(), live.jobId);
      })();
    } else {
      const failedAll = live.errors > 0 && live.errors === live.checked;
      finishJob(live, plan, request, failedAll ? 'failed' : live.errors > 0 ? 'completed_with_errors' : 'completed');
    }
  }

  /** Runs queued jobs one after another until none is left; a second call while it runs does nothing. */
  function kick() {
    if (loop || closing) return;
    const run = async () => {
      // Let the caller's transaction and reply go first; it also keeps `loop` set before the loop can end.
      await Promise.resolve();
      try {
        for (let row = sql.nextQueued.get(); row && !closing; row = sql.nextQueued.get()) {
          await runJob(row);
        }
      } finally {
        loop = null;
      }
    };
    loop = run();
  }

  app.onStart(() => kick());
  app.onClose(async () => {
    closing = true;
    current?.controller.abort();
    await loop;
    await planner.close();
  });

  /** The request a body asks for, read, checked and planned off the event loop (see AreaPlanner.request). */
  async function readRequest(req, kind = 'job', shape = 'count') {
    const body = await readBody(req, config.maxJsonBodyBytes);
    return planner.request(body, kind, { maxProbes: settings.maxProbes, strategies: settings.strategies }, shape);
  }
  // Writing into a folder of the caller's choosing is for this machine or a paired caller only.
  const checkOutputDir = (req, request) => {
    if (request.outputDir !== null) app.pairing.checkRequest(req);
  };

  app.route('GET', '/v1/area/jobs', () => {
    const rows = sql.all.all();
    return { jobs: rows.map((row, i) => view(row, i)) };
  });

  app.route('POST', '/v1/area/jobs', async ({ req }) => {
    const { request, plan } = await readRequest(req);
    checkOutputDir(req, request);
    const jobId = `area_${Date.now().toString(36)}_${randomBytes(6).toString('hex')}`;
    const now = app.now();
    db.transaction(() => sql.insert.run(jobId, JSON.stringify(request), plan.probeCount, now, now))();
    app.log(`area job ${jobId} queued with ${plan.probeCount} probe(s)`);
    kick();
    return jobView(jobId);
  });

  app.route('GET', '/v1/area/jobs/:jobId', ({ params }) => jobView(findJob(params.jobId).job_id));

  app.route('PATCH', '/v1/area/jobs/:jobId', async ({ req, params }) => {
    findJob(params.jobId);
    const { request, plan } = await readRequest(req);
    checkOutputDir(req, request);
    db.transaction(() => {
      const row = findJob(params.jobId);
      if (row.state !== 'queued') throw new HttpError(409, 'job_not_queued', { state: row.state });
      // A resumed job keeps its finished probes only while its plan stays the same.
      sql.dropProbes.run(row.job_id);
      sql.replaceRequest.run(JSON.stringify(request), plan.probeCount, app.now(), row.job_id);
    })();
    return jobView(params.jobId);
  });

  app.route('POST', '/v1/area/jobs/:jobId/move', async ({ req, params }) => {
    findJob(params.jobId);
    const body = await app.readJsonObject(req, { empty: {} });
    const toIndex = check.integer(body.toIndex ?? 0, 'toIndex', { min: Number.MIN_SAFE_INTEGER });
    db.transaction(() => {
      const ids = sql.ids.all().map((r) => r.job_id).filter((id) => id !== params.jobId);
      ids.splice(Math.max(0, Math.min(toIndex, ids.length)), 0, params.jobId);
      ids.forEach((id, position) => sql.setPosition.run(position, id));
    })();
    return jobView(params.jobId);
  });

  app.route('POST', '/v1/area/jobs/:jobId/cancel', async ({ params }) => {
    let row = findJob(params.jobId);
    const waiting = (job) => current?.jobId !== job.job_id && (job.state === 'queued' || job.state === 'interrupted');
    let plan = null;
    // The job may start, or be changed, while its plan is being made: plan again for what it is by then.
    for (let planned = null; waiting(row) && planned !== row.request_json; row = findJob(params.jobId)) {
      planned = row.request_json;
      plan = await planJob(JSON.parse(planned));
    }
    if (current?.jobId === row.job_id) {
      current.cancelled = true;
      current.controller.abort();
      await current.done;
    } else if (waiting(row)) {
      // Never started in this run: its result is what its checkpointed probes found.
      const live = {
        jobId: row.job_id,
        startedAt: app.now(),
        elapsedBase: row.elapsed_ms,
        checked: row.checked_count,
        errors: row.error_count,
      };
      finishJob(live, plan, JSON.parse(row.request_json), 'cancelled');
    }
    // A job that had already ended stays as it was.
    return jobView(row.job_id);
  });

  app.route('POST', '/v1/area/jobs/:jobId/resume', ({ params }) => {
    const row = findJob(params.jobId);
    if (['cancelled', 'failed', 'interrupted', 'completed_with_errors'].includes(row.state)) {
      db.transaction(() => {
        // Failed probes are tried again; every other finished probe is kept.
        sql.dropFailedProbes.run(row.job_id);
        const checked = sql.probes.all(row.job_id).length;
        sql.progress.run(checked, 0, row.unique_count, row.elapsed_ms, app.now(), row.job_id);
        sql.requeue.run('resumed', app.now(), row.job_id);
      })();
      kick();
    }
    return jobView(row.job_id);
  });

  app.route('GET', '/v1/area/jobs/:jobId/result', ({ params, query }) => {
    const row = findJob(params.jobId);
    const view = query.get('view');
    if (view !== null && view !== 'preview' && view !== 'full') throw badRequest('view must be "preview" or "full"');
    if (row.result_json === null) throw new HttpError(409, 'result_not_ready', { state: row.state });
    return JSON.parse(row.result_json);
  });

  app.route('POST', '/v1/area/tiles/plan', async ({ req }) => {
    const { request, plan } = await readRequest(req, 'tiles', 'cells');
    return {
      strategy: 'grid',
      probeSpacingMeters: request.crawlingDistanceMeters,
      cellSideMeters: plan.cellSideMeters,
      plannedProbes: plan.probeCount,
      cellCount: plan.cells.length,
      cells: plan.cells,
    };
  });

  app.services.areaJobs = { kick, view: jobView, planner };
}
