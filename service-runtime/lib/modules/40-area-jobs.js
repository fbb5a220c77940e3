// Area metadata jobs: a durable queue run one job at a time, each job probing a grid over its polygon for the
// nearest panorama and that panorama's metadata, with every finished probe checkpointed so a job interrupted by a
// restart (or a kill) continues where it stopped. Results are kept in the database and written to files. This
// module reads the requests and answers them; area/job-store.js keeps the queue and area/job-runner.js runs it.
// Requests and results are answered from their stored bytes (see area/stored.js): however large an outline, the
// event loop never parses or writes it out again.

import { randomBytes } from 'node:crypto';
import { AreaJobRunner } from '../area/job-runner.js';
import { AreaJobStore } from '../area/job-store.js';
import { AreaJobRetention } from '../area/retention.js';
import { unpack, withInput } from '../area/stored.js';
import { HttpError, badRequest, callerOf, jsonBytes, readBody, sendJsonBytes } from '../http.js';
import { JobState, RESUMABLE_AREA_JOB_STATES } from '../states.js';
import * as check from '../validate.js';

export { migrations } from '../area/job-store.js';

export const name = 'area-jobs';

const JOB_ID_PATTERN = /^[A-Za-z0-9_-]{1,96}$/;
// How far the job list reads ahead, and how much of it may wait to be sent.
const LIST_AHEAD = 4;
const LIST_BUFFERED_BYTES = 4 * 1024 * 1024;

/** Resolves once the reply can take more, or has closed. */
function drained(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done).off('close', done);
      resolve();
    };
    res.on('drain', done).on('close', done);
  });
}

export function register(app) {
  const { config } = app;
  const settings = config.areaMetadata;
  const store = new AreaJobStore(app.db, settings);
  const retention = new AreaJobRetention(store, {
    keep: settings.maxKeptJobs,
    keepBytes: settings.maxKeptBytes,
    log: app.log,
  });
  const runner = new AreaJobRunner(app, store, { onEnded: () => retention.run() });
  const { planner } = runner;

  store.interruptRunning(app.now());
  app.onStart(() => {
    runner.kick();
    retention.run();
  });
  app.onClose(async () => {
    await runner.close();
    await retention.close();
  });

  function findJob(jobId) {
    const row = JOB_ID_PATTERN.test(jobId) ? store.get(jobId) : undefined;
    if (!row) throw new HttpError(404, 'area_job_not_found');
    return row;
  }

  /** The request a body asks for, read, checked and planned off the event loop (see AreaPlanner.request). */
  async function readRequest(req, kind = 'job') {
    const body = await readBody(req, config.maxJsonBodyBytes);
    return planner.request(body, kind, { maxProbes: settings.maxProbes, strategies: settings.strategies });
  }
  // Writing into a folder of the caller's choosing is for this machine or a paired caller only.
  const checkOutputDir = (req, request) => {
    if (request.outputDir !== null) app.pairing.checkRequest(req);
  };

  // Every job with its request, written job by job: the list may hold many outlines, and each is only bytes to copy.
  app.route('GET', '/v1/area/jobs', async ({ res }) => {
    const rows = store.all();
    // A few requests are read and unpacked ahead of the one being written, and a few megabytes may wait to be sent:
    // a long list is neither held whole nor sent a turn of the event loop at a time. A job dropped meanwhile (an old
    // ended one) is left out.
    const unpacking = [];
    const request = (i) => {
      const packed = i < rows.length ? store.packedRequest(rows[i].job_id) : undefined;
      if (packed === undefined) return null;
      // Awaited in turn: one that fails while others wait (a damaged row, a list cut short) must not leave those
      // others rejected with nobody listening, which would end the service.
      const unpacked = unpack(packed);
      unpacked.catch(() => {});
      return unpacked;
    };
    for (let i = 0; i < LIST_AHEAD && i < rows.length; i += 1) unpacking.push(request(i));
    res.writeHead(200, { 'content-type': 'application/json; charset=utf-8', 'cache-control': 'no-store' });
    res.write('{"jobs":[');
    let written = 0;
    for (let i = 0; i < rows.length; i += 1) {
      const current = await unpacking.shift();
      if (i + LIST_AHEAD < rows.length) unpacking.push(request(i + LIST_AHEAD));
      if (current === null) continue;
      if (written > 0) res.write(',');
      res.write(jsonBytes(runner.view(rows[i], i, current)));
      written += 1;
      if (res.writableLength > LIST_BUFFERED_BYTES) await drained(res);
      if (res.destroyed) return;
    }
    res.end(']}');
  });

  app.route('POST', '/v1/area/jobs', async ({ req, peer }) => {
    const { request, plan, json, packed } = await readRequest(req);
    checkOutputDir(req, request);
    const now = app.now();
    const jobId = `area_${now.toString(36)}_${randomBytes(6).toString('hex')}`;
    store.insert(jobId, callerOf(peer), { packed, outputDir: request.outputDir }, plan.probeCount, now);
    app.log(`area job ${jobId} queued with ${plan.probeCount} probe(s)`);
    runner.kick();
    return runner.view(store.get(jobId), store.ids().indexOf(jobId), json);
  });

  app.route('GET', '/v1/area/jobs/:jobId', ({ params }) => runner.jobView(findJob(params.jobId).job_id));

  app.route('PATCH', '/v1/area/jobs/:jobId', async ({ req, params }) => {
    findJob(params.jobId);
    const { request, plan, json, packed } = await readRequest(req);
    checkOutputDir(req, request);
    store.transaction(() => {
      const row = findJob(params.jobId);
      if (row.state !== JobState.queued) throw new HttpError(409, 'job_not_queued', { state: row.state });
      store.replaceRequest(row, { packed, outputDir: request.outputDir }, plan.probeCount, app.now());
    });
    return runner.view(store.get(params.jobId), store.ids().indexOf(params.jobId), json);
  });

  app.route('POST', '/v1/area/jobs/:jobId/move', async ({ req, params }) => {
    findJob(params.jobId);
    const body = await app.readJsonObject(req, { empty: {} });
    const toIndex = check.integer(body.toIndex ?? 0, 'toIndex', { min: Number.MIN_SAFE_INTEGER });
    store.move(params.jobId, toIndex);
    return runner.jobView(params.jobId);
  });

  app.route('POST', '/v1/area/jobs/:jobId/cancel', async ({ params }) => {
    const row = findJob(params.jobId);
    await runner.cancel(row);
    return runner.jobView(row.job_id);
  });

  app.route('POST', '/v1/area/jobs/:jobId/resume', ({ params }) => {
    const row = findJob(params.jobId);
    if (RESUMABLE_AREA_JOB_STATES.includes(row.state)) {
      store.requeue(row, app.now());
      runner.kick();
    }
    return runner.jobView(row.job_id);
  });

  app.route('GET', '/v1/area/jobs/:jobId/result', async ({ res, params, query }) => {
    const row = findJob(params.jobId);
    const view = query.get('view');
    if (view !== null && view !== 'preview' && view !== 'full') throw badRequest('view must be "preview" or "full"');
    if (!row.has_result) throw new HttpError(409, 'result_not_ready', { state: row.state });
    const stored = store.result(row.job_id);
    const [result, request] = await Promise.all([
      stored.result_z ? unpack(stored.result_z) : Buffer.from(stored.result_json, 'utf8'),
      unpack(row.request_z),
    ]);
    sendJsonBytes(res, 200, withInput(result, request));
  });

  app.route('POST', '/v1/area/tiles/plan', async ({ req }) => {
    const { request, plan } = await readRequest(req, 'tiles');
    return {
      strategy: 'grid',
      probeSpacingMeters: request.crawlingDistanceMeters,
      cellSideMeters: plan.cellSideMeters,
      plannedProbes: plan.probeCount,
      cellCount: plan.cells.length,
      cells: plan.cells,
    };
  });

  app.services.areaJobs = { kick: () => runner.kick(), view: (jobId) => runner.jobView(jobId), planner };
}
