// Distributed jobs: one task per panorama, leased to worker nodes, with their files uploaded back into the job's
// output folder and their manifest rows appended to its download manifest. This module reads the clients' and
// workers' requests and answers them; distributed-job-store.js keeps the jobs and their tasks, and
// distributed-job-runner.js moves the tasks along and writes the files; distributed-job-views.js says what a client is
// shown of a job.

import { randomBytes } from 'node:crypto';
import { DistributedJobRunner } from '../distributed-job-runner.js';
import { DistributedJobStore } from '../distributed-job-store.js';
import { jobViews } from '../distributed-job-views.js';
import { WRITING } from '../job-end.js';
import { readJobBody } from '../distributed-job-body.js';
import { artifactNameParts, readManifestRow } from '../distributed-storage.js';
import { HttpError, badRequest, readBody } from '../http.js';
import { isSystemError } from '../system-errors.js';
import { JobState, ResultStatus, isFinishedJob } from '../states.js';
import { holdFolder, inUserWords } from '../user-folder.js';
import * as check from '../validate.js';

export { migrations, SHOWN_FAILURES } from '../distributed-job-store.js';
export { LEASE_MS, MAX_ATTEMPTS, MOCK_RESULT_ERROR, jobState, taskPayload } from '../distributed-job-runner.js';
export { MAX_TASKS_PER_JOB, PROVIDERS, readJobTasks } from '../distributed-job-body.js';

export const name = 'distributed-jobs';

export const JOB_ID_PATTERN = /^[A-Za-z0-9_-]{4,96}$/;
export const DEFAULT_LIST_LIMIT = 20;
export const MAX_LIST_LIMIT = 50;

const newId = (prefix) => `${prefix}${randomBytes(12).toString('hex')}`;

/** What a worker posted as a task's result: a result with or without a row, or a failure report. */
function readTaskResult(body) {
  const status = check.oneOf(body.status, 'status', Object.values(ResultStatus));
  const error = body.error === undefined ? '' : check.string(body.error, 'error', { max: 64 * 1024 });
  const hasRow = Object.hasOwn(body, 'row');
  const row = hasRow && body.row !== null ? readManifestRow(body.row) : null;
  return { status, error, hasRow, row };
}

export function register(app) {
  const { config } = app;
  const workers = app.services.workers;
  const store = new DistributedJobStore(app.db);
  const runner = new DistributedJobRunner(app, store, workers);

  workers.addLeaseSource((ask) => runner.lease(ask));
  workers.addNodeRemovedListener((removed) => runner.releaseNode(removed));
  workers.addHeartbeatListener((beat) => runner.heartbeat(beat));
  workers.addTaskOwner((claim) => runner.owns(claim));

  store.dropHalfJobs();
  store.finishCancels(app.now());
  store.finishGiveUps();
  runner.recover();
  app.onStart(async () => {
    runner.graceLeases();
    await runner.retakeLocks();
    await runner.writeOwedRows();
  });
  app.onClose(() => runner.releaseLocks());

  const { view, viewsOnceFree } = jobViews(app, store, runner);

  function findJob(jobId) {
    const row = JOB_ID_PATTERN.test(jobId) ? store.job(jobId) : undefined;
    if (!row) throw new HttpError(404, 'job_not_found');
    return row;
  }

  app.route('POST', '/v1/distributed/jobs', async ({ req }) => {
    app.pairing.checkRequest(req);
    const { options, provider, template, tasks } = await readJobBody(await readBody(req, config.maxJobBodyBytes));
    // The job holds its folder from here to its end: whatever its path leads to later, the job writes only here.
    let folder;
    try {
      folder = holdFolder(options.outputDir, { create: true });
    } catch (error) {
      throw badRequest(`cannot create the output folder ${options.outputDir}: ${error.message}`, 'invalid_output_dir');
    }
    // One job at a time writes a folder: a local download, or another job of this service, keeps it until it ends.
    let lock;
    try {
      lock = await runner.lockNewJobFolder(folder);
    } catch (error) {
      folder.close();
      if (error instanceof HttpError) throw error;
      const words = inUserWords(error).message;
      throw badRequest(`cannot lock the output folder ${options.outputDir}: ${words}`, 'invalid_output_dir');
    }
    const jobId = newId('job_');
    let row;
    try {
      // What tells the folder from one made anew at its path after a restart, taken under the folder's lock. A folder
      // that refuses it is the request's to fix, not a fault of this service.
      let identity;
      try {
        identity = runner.identifyFolder(folder);
      } catch (error) {
        if (error instanceof HttpError || !isSystemError(error)) throw error;
        const words = inUserWords(error).message;
        throw badRequest(`cannot use the output folder ${options.outputDir}: ${words}`, 'invalid_output_dir');
      }
      row = await store.createJob(jobId, { options, provider, template, tasks, folder: identity }, app.now());
    } catch (error) {
      await lock.release();
      folder.close();
      throw error;
    }
    runner.adoptLock(jobId, lock, folder);
    app.log(`distributed job ${jobId} created with ${tasks.count} task(s)`);
    // Its panoramas already in the folder are kept before any task is handed out, as a local download keeps them.
    runner.keepPresent(jobId);
    return view(row);
  });

  app.route('GET', '/v1/distributed/jobs', async ({ query }) => {
    let limit = DEFAULT_LIST_LIMIT;
    const raw = query.get('limit');
    if (raw !== null && raw !== '') {
      if (!/^\d+$/.test(raw)) throw badRequest('limit must be a whole number');
      limit = Math.min(Math.max(Number(raw), 1), MAX_LIST_LIMIT);
    }
    const jobs = await viewsOnceFree(() =>
      store.transaction(() => {
        runner.sweepExpired(app.now());
        return store.recentJobs(limit).map(view);
      }),
    );
    return { jobs };
  });

  const readJob = (jobId) =>
    store.transaction(() => {
      runner.sweepExpired(app.now());
      return view(findJob(jobId));
    });

  app.route('GET', '/v1/distributed/jobs/:jobId', ({ params }) => viewsOnceFree(() => readJob(params.jobId)));

  app.route('POST', '/v1/distributed/jobs/:jobId/cancel', async ({ req, params }) => {
    app.pairing.checkRequest(req);
    // What the job's folder refused since the last look is looked at first (what it left behind goes once it can).
    // The look writes into the folder, outside the transaction.
    if (JOB_ID_PATTERN.test(params.jobId)) runner.lookNow(params.jobId);
    const jobId = store.transaction(() => {
      const now = app.now();
      runner.sweepExpired(now);
      const job = findJob(params.jobId);
      // Cancelled already (by another cancel, whose end may be on its way): taken, as that one was.
      if (job.state === JobState.cancelled) return job.job_id;
      if (isFinishedJob(job.state)) {
        // An end that waits on its folder is what is left to cancel.
        if (runner.ends.owes(job)) return job.job_id;
        throw new HttpError(409, 'job_finished', { message: `job ${job.job_id} already ended as ${job.state}` });
      }
      runner.cancelJob(job.job_id, now);
      app.log(`distributed job ${job.job_id} cancelled`);
      return job.job_id;
    });
    // Its end writes what the folder takes now and gives up the rest (JobEnds.cancel).
    const state = await runner.ends.cancel(jobId);
    if (state !== WRITING && state !== JobState.cancelled && isFinishedJob(state)) {
      // An ended job's end that waited landed whole: the job ended as that end tells.
      throw new HttpError(409, 'job_finished', { message: `job ${jobId} already ended as ${state}` });
    }
    // Answered once all its tasks read as cancelled (a repeated cancel waits for them as well).
    await store.cancelQueued(jobId, app.now());
    // An end still being written after the cancel's wait is not waited for again: the job reads cancelled meanwhile.
    return state === WRITING ? readJob(params.jobId) : viewsOnceFree(() => readJob(params.jobId));
  });

  app.route('PUT', '/v1/distributed/workers/:nodeId/tasks/:taskId/artifacts/:name', async ({ req, params }) => {
    const node = workers.authenticate(req, params.nodeId);
    const parts = artifactNameParts(params.name);
    return { artifact: await runner.storeUpload(req, node, params.taskId, parts) };
  });

  app.route('POST', '/v1/distributed/workers/:nodeId/tasks/:taskId/result', async ({ req, params }) => {
    workers.authenticate(req, params.nodeId);
    const result = readTaskResult(await app.readJsonObject(req));
    // Checked again inside the result's transaction: the node may have gone while the body was arriving.
    return runner.takeResult(req, params.nodeId, params.taskId, result);
  });
}
