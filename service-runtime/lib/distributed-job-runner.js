// Runs distributed jobs' tasks through their worker nodes: leases, heartbeats, results and uploads, and the files
// they leave in a job's output folder.
//
// Every change of a task happens in one SQLite transaction, so a kill at any moment leaves each task in exactly one
// state. Files are written around those commits, never inside them: a manifest row is appended only after the commit
// that completed its task (a kill before it leaves the task with its worker, a kill after it is made good at the next
// start), and every upload's temporary file is on record before it exists, so what a kill leaves is removed. A task
// goes queued -> leased -> running -> completed | failed, or back to queued when its lease runs out or its worker
// reports an error, until it has been tried MAX_ATTEMPTS times. Expired leases are swept whenever a node or a client
// asks, so no timer has to run for them.

import fs from 'node:fs';
import {
  appendManifestLines,
  discard,
  manifestLine,
  missingManifestLines,
  placeArtifact,
  receiveArtifact,
  sizeOf,
} from './distributed-storage.js';
import { RowStatus } from './distributed-job-store.js';
import { HttpError } from './http.js';
import { JobState, ResultStatus, TaskState, isHeldTask } from './states.js';

export const LEASE_MS = 30_000;
export const MAX_ATTEMPTS = 3;
export const MOCK_RESULT_ERROR = 'mock result (worker not started with --real)';
const TASK_TYPE = 'image-download';
const SUCCESS_ROW_STATUSES = new Set([RowStatus.success, RowStatus.exists]);

/** Why a panorama's file was not written: another panorama of its job holds the name. */
export function nameHeldError(name, holder) {
  return `${name} already holds panorama ${holder} of this job; it was not replaced ` +
    '(put {panoid} in the naming template so that each panorama gets its own file)';
}

/** A success row turned into the failed row of a panorama whose files were refused: it names no file. */
function refusedRow(row, error) {
  return {
    ...row,
    status: ResultStatus.failed,
    stage: 'write',
    failure_stage: 'write',
    failure_category: 'download_error',
    filename: '',
    depthMapStatus: '',
    depthMapPath: '',
    depthMapWidth: '',
    depthMapHeight: '',
    depthMapError: '',
    error,
  };
}

/** What a worker is handed: the job's template (if any), the task's own fields, its panorama, upload-back. */
export function taskPayload(template, own, panoid) {
  return { ...template, ...own, panoid, outputMode: 'upload-back' };
}

/** A job's state from its current one and its tasks' counts. */
export function jobState(current, counts) {
  if (current === JobState.cancelled) return current;
  const open = counts.queued + counts.leased;
  // A job stays running once any task was handed out, even while an expired lease sends that task back.
  if (open > 0) {
    return current === JobState.queued && counts.queued === counts.total ? JobState.queued : JobState.running;
  }
  if (counts.failed === 0) return JobState.completed;
  return counts.completed + counts.skippedExisting > 0 ? JobState.completedWithErrors : JobState.failed;
}

const heldBy = (task, nodeId) => task && task.node_id === nodeId && isHeldTask(task.state);

/**
 * One per service, over the job store and the workers service (app.services.workers). The lease, heartbeat,
 * task-owner and node-removed hooks below are that service's extension points and run inside its transactions.
 */
export class DistributedJobRunner {
  #app;
  #store;
  #workers;
  // Uploads in flight, by temporary file, so a task handed out again can end its earlier holder's upload.
  #uploading = new Map();

  constructor(app, store, workers) {
    this.#app = app;
    this.#store = store;
    this.#workers = workers;
  }

  /**
   * Brings a job's state in line with its tasks' after one of them changed. Only a job without open tasks needs
   * its counts, so a change in a large job's middle costs one index probe.
   */
  settleJob(jobId, now) {
    const store = this.#store;
    const job = store.job(jobId);
    if (job.state === JobState.cancelled || (job.state === JobState.running && store.hasOpenTasks(jobId))) return;
    const state = jobState(job.state, store.progress(jobId));
    if (state === job.state) return;
    store.setJobState(jobId, state, now);
    this.#app.log(`distributed job ${jobId} ${state}`);
  }

  /**
   * A task leaves its worker: back to the queue while it has attempts left, else failed for good. One whose file
   * was refused fails at once with that reason, since another attempt would name the same file.
   */
  retryOrFail(task, error, now) {
    if (task.node_id) this.#workers.taskEnded(task.node_id, task.task_id);
    const refusal = this.#store.refusalOf(task.task_id);
    if (refusal) {
      this.#store.finish(task.task_id, TaskState.failed, null, nameHeldError(refusal.name, refusal.heldBy), now);
    } else if (task.attempts < MAX_ATTEMPTS) {
      this.#store.requeue(task.task_id, error, now);
    } else {
      this.#store.finish(task.task_id, TaskState.failed, null, `${error} (after ${task.attempts} attempts)`, now);
    }
    this.settleJob(task.job_id, now);
  }

  sweepExpired(now) {
    for (const task of this.#store.expiredTasks(now)) this.retryOrFail(task, 'lease expired', now);
  }

  /** The task, which must be held by the node; else 409. */
  leasedTask(node, taskId, now) {
    this.sweepExpired(now);
    const task = this.#store.task(taskId);
    if (!heldBy(task, node.nodeId)) throw new HttpError(409, 'task_not_leased');
    return task;
  }

  /** Lease source: the oldest open job's next task for one of the node's providers. */
  lease({ node, now }) {
    if (!this.#workers.isOnline(node)) return null;
    this.sweepExpired(now);
    const task = this.#store.nextQueuedTask(node.providers);
    if (!task) return null;
    if (task.attempts > 0) this.#removeTemps(task.task_id);
    this.#store.lease(task.task_id, node.nodeId, now + LEASE_MS, now);
    this.settleJob(task.job_id, now);
    const payload = taskPayload(this.#store.template(task.job_id), JSON.parse(task.payload_json), task.panoid);
    return { taskId: task.task_id, jobId: task.job_id, type: TASK_TYPE, payload };
  }

  /** Node-removed listener: a worker that registered again left its tasks behind for good; they go back at once. */
  releaseNode({ nodeId, now }) {
    for (const task of this.#store.tasksHeldBy(nodeId)) this.retryOrFail(task, 'its worker registered again', now);
  }

  /** Heartbeat listener: renews the task a lane runs, and names the cancelled tasks the node may still hold. */
  heartbeat({ node, heartbeat, now }) {
    this.sweepExpired(now);
    const { current } = heartbeat;
    if (current) {
      const task = this.#store.task(current.taskId);
      if (heldBy(task, node.nodeId) && task.job_id === current.jobId) {
        this.#store.renew(task.task_id, now + LEASE_MS, now);
      }
    }
    // Every lane of the node hears of every cancelled task it may still hold; each acts on its own.
    return this.#store.cancelledStillHeld(node.nodeId, now).map((t) => ({
      action: 'cancel-current-task',
      jobId: t.job_id,
      taskId: t.task_id,
      retryAfterMillis: 2000,
    }));
  }

  /** Task owner: whether the node holds the task it says it runs. */
  owns({ node, task }) {
    const row = this.#store.task(task.taskId);
    return heldBy(row, node.nodeId) && row.job_id === task.jobId;
  }

  /**
   * What a kill left: temporaries of uploads that were arriving, and rows committed but perhaps not yet appended
   * (appended unless the manifest's end already holds them). Runs before the service listens.
   */
  recover() {
    const store = this.#store;
    store.transaction(() => {
      for (const temp of store.allTemps()) {
        discard(temp);
        store.forgetTemp(temp);
      }
    });
    for (const { job_id: jobId, output_dir: outputDir } of store.jobsOwingManifest()) {
      const owed = store.owedLines(jobId);
      try {
        const missing = new Set(missingManifestLines(outputDir, owed.map((t) => t.manifest_line)));
        store.transaction(() => owed.forEach((t) => missing.has(t.manifest_line) || store.markWritten(t.task_id)));
      } catch (error) {
        this.#app.log(`distributed job ${jobId}: could not read its manifest: ${error.message}`);
        continue;
      }
      this.#payManifest(jobId, outputDir);
    }
  }

  /**
   * Work that was in flight when the service stopped gets a full lease to report back, rather than counting the
   * time the service was down against its worker.
   */
  graceLeases() {
    this.#store.extendLeases(this.#app.now() + LEASE_MS);
  }

  /**
   * Receives an upload of the node's task into the job's folder (`parts` from artifactNameParts) and returns the
   * reply's artifact: `kept` when a file from before the job stayed in its place, `refused` (the reason) when the
   * name belongs to another panorama of the job and nothing was written.
   */
  async storeUpload(req, node, taskId, parts) {
    const app = this.#app;
    const store = this.#store;
    const task = store.transaction(() => this.leasedTask(node, taskId, app.now()));
    const job = store.job(task.job_id);
    const { overwrite } = JSON.parse(job.options_json);
    const tracker = this.#tempTracker(task.task_id, req);
    const upload = await receiveArtifact(req, job.output_dir, parts, app.config.maxArtifactBytes, tracker);
    const name = parts.join('/');
    let kept = false;
    let refused = null;
    try {
      store.transaction(() => {
        this.leasedTask(node, taskId, app.now());
        // Within a job a name belongs to the first panorama whose file is recorded at it, whatever `overwrite` says:
        // another panorama's file never replaces it. Once a task's image was refused, the files that follow it (its
        // depth map) are dropped too.
        const refusal = store.refusalOf(task.task_id);
        const heldBy = refusal ? refusal.heldBy : store.holderOf(upload.target, job.job_id, task.panoid);
        if (heldBy !== undefined) {
          refused = nameHeldError(refusal ? refusal.name : name, heldBy);
          store.recordArtifact(task.task_id, name, upload.target, 0, false, heldBy);
          discard(upload.temp);
          return;
        }
        // Without overwrite a file that was there before the job stays, as a local download would leave it, and so
        // does one that appears before the move; what this panorama wrote itself is replaced, so a retried task can
        // send its file again.
        const existing = overwrite ? null : fs.statSync(upload.target, { throwIfNoEntry: false });
        kept = Boolean(existing) && !store.writtenByJob(upload.target, job.job_id);
        store.recordArtifact(task.task_id, name, upload.target, kept ? existing.size : upload.size, kept);
        if (!kept && !placeArtifact(upload.temp, upload.target, overwrite || Boolean(existing))) {
          kept = true;
          store.recordArtifact(task.task_id, name, upload.target, sizeOf(upload.target), kept);
        }
        if (kept) discard(upload.temp);
      });
    } catch (error) {
      discard(upload.temp);
      throw error;
    } finally {
      tracker.removed(upload.temp);
    }
    return { path: upload.target, ...(kept ? { kept: true } : {}), ...(refused ? { refused } : {}) };
  }

  /**
   * Takes a result (from readTaskResult) that the node posted for its task, then appends the job's due manifest
   * rows. Returns the reply.
   */
  takeResult(req, nodeId, taskId, result) {
    const store = this.#store;
    const reply = store.transaction(() => {
      const node = this.#workers.authenticate(req, nodeId);
      const now = this.#app.now();
      this.sweepExpired(now);
      const task = store.task(taskId);
      if (!task || task.node_id !== node.nodeId) throw new HttpError(409, 'task_not_leased');
      // A repeated delivery of a result already taken, or one for a task cancelled meanwhile, changes nothing.
      if (!heldBy(task, node.nodeId)) {
        if (task.state === TaskState.queued) throw new HttpError(409, 'task_not_leased');
        return { ok: true, task: { taskId: task.task_id, state: task.state } };
      }
      const job = store.job(task.job_id);
      let state;
      if (!result.hasRow) {
        this.retryOrFail(task, result.error || 'worker reported a failure', now);
        return { ok: true, task: { taskId: task.task_id, state: store.task(task.task_id).state } };
      }
      if (result.row === null) {
        state = TaskState.failed;
        store.finish(task.task_id, state, null, result.status === ResultStatus.success ? MOCK_RESULT_ERROR : result.error, now);
      } else {
        let { row } = result;
        const isSuccess = () => result.status === ResultStatus.success && SUCCESS_ROW_STATUSES.has(row.status);
        if (isSuccess()) row = this.#checkRowFiles(task.task_id, row);
        const succeeded = isSuccess();
        state = succeeded ? TaskState.completed : TaskState.failed;
        store.finish(task.task_id, state, row.status, succeeded ? null : row.error || result.error, now);
        store.oweManifestLine(task.task_id, manifestLine(row));
      }
      this.#workers.taskEnded(node.nodeId, task.task_id);
      this.settleJob(task.job_id, now);
      return { ok: true, task: { taskId: task.task_id, state }, job };
    });
    if (reply.job) this.#payManifest(reply.job.job_id, reply.job.output_dir);
    return { ok: reply.ok, task: reply.task };
  }

  /**
   * A success row must name files this task uploaded, or the manifest would point at nothing. Returns the row to
   * record: one whose image was kept from before the job says so, as a local download's row would, and one whose
   * files were refused (another panorama holds the name) is a failed row naming no file.
   */
  #checkRowFiles(taskId, row) {
    const uploaded = this.#store.artifactsOf(taskId);
    const wanted = [['filename', row.filename]];
    if (row.depthMapStatus === 'saved' && row.depthMapPath !== '') wanted.push(['depthMapPath', row.depthMapPath]);
    for (const [field, file] of wanted) {
      if (!uploaded.has(file)) {
        throw new HttpError(409, 'artifact_missing', {
          message: `row.${field} ${JSON.stringify(file)} names no file uploaded for task ${taskId}`,
        });
      }
    }
    const refusal = this.#store.refusalOf(taskId);
    if (refusal) return refusedRow(row, nameHeldError(refusal.name, refusal.heldBy));
    return uploaded.get(row.filename) ? { ...row, status: RowStatus.exists } : row;
  }

  #tempTracker(taskId, req) {
    const store = this.#store;
    return {
      created: (temp) => {
        store.transaction(() => store.recordTemp(temp, taskId, this.#app.now()));
        this.#uploading.set(temp, req);
      },
      removed: (temp) => {
        this.#uploading.delete(temp);
        store.transaction(() => store.forgetTemp(temp));
      },
    };
  }

  /**
   * Removes the temporary files of a task's earlier uploads. One still arriving is ended first: its holder lost the
   * task, and its own clean-up then runs as for any broken upload.
   */
  #removeTemps(taskId) {
    for (const temp of this.#store.tempsOf(taskId)) {
      this.#uploading.get(temp)?.destroy();
      this.#uploading.delete(temp);
      discard(temp);
      this.#store.forgetTemp(temp);
    }
  }

  /**
   * Appends the job's due manifest lines, then marks them written. A failure leaves them due for the next result of
   * the job or the next start.
   */
  #payManifest(jobId, outputDir) {
    const store = this.#store;
    const owed = store.owedLines(jobId);
    if (owed.length === 0) return;
    try {
      appendManifestLines(outputDir, owed.map((t) => t.manifest_line));
    } catch (error) {
      this.#app.log(`distributed job ${jobId}: could not append ${owed.length} manifest row(s): ${error.message}`);
      return;
    }
    store.transaction(() => owed.forEach((t) => store.markWritten(t.task_id)));
  }
}
