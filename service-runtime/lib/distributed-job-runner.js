// Runs distributed jobs' tasks through their worker nodes: leases, heartbeats, results and uploads, and the files
// they leave in a job's output folder.
//
// Every change of a task happens in one SQLite transaction, so a kill at any moment leaves each task in exactly one
// state. Files are written around those commits, never inside them: a manifest row is written only after the commit
// that completed its task, and stays due in the database until all its bytes are in the manifest (a kill before the
// commit leaves the task with its worker; a kill, a full disk or any failed write after it leaves the row due, written
// at the job's next write, its end or the next start), and every upload's temporary file is on record before it
// exists, so what a kill leaves is removed. A task
// goes queued -> leased -> running -> completed | failed, or back to queued when its lease runs out or its worker
// reports an error, until it has been tried MAX_ATTEMPTS times. Expired leases are swept whenever a node or a client
// asks, so no timer has to run for them.

import path from 'node:path';
import {
  asTooLarge,
  discardIn,
  discardUpload,
  isKeepableFile,
  manifestLine,
  missingManifestLines,
  placeArtifact,
  receiveArtifact,
  sizeOf,
  statedSizeAt,
  uploadedSize,
} from './distributed-storage.js';
import { failureRow, placedRow, taskZoom } from './failure-row.js';
import { isImageName } from './file-name-rule.js';
import { ScanStopped, rowOfLine, scanExistingOutputs, scannedTemplate } from './existing-outputs.js';
import { FolderManifest } from './folder-manifest.js';
import { rewriteNotInPlace } from './manifest-merge.js';
import { RowStatus, taskKey } from './distributed-job-store.js';
import { tryLockFolder } from './folder-lock.js';
import { HttpError } from './http.js';
import { ClaimError, claimName, normalizeName, releaseClaim, seedFromManifest } from './name-claims.js';
import { JobFolders, findJobFolder, folderGoneText, identify } from './job-folder.js';
import { JobEnds, endWrittenText } from './job-end.js';
import { JobRecords, isFolderCondition } from './job-records.js';
import { isSystemError } from './system-errors.js';
import { UnusableFile, inUserWords, nameText, stillUnder, unusableOf } from './user-folder.js';
import { JobState, ResultStatus, TaskState, isFinishedJob, isHeldTask } from './states.js';

export const LEASE_MS = 30_000;
export const MAX_ATTEMPTS = 3;
export const MOCK_RESULT_ERROR = 'mock result (worker not started with --real)';
const TASK_TYPE = 'image-download';
const SUCCESS_ROW_STATUSES = new Set([RowStatus.success, RowStatus.exists]);
/** How long a worker is asked to wait before it sends an upload for a folder another job writes. */
export const BUSY_RETRY_AFTER_SECONDS = 10;
// How often leasing asks again for the lock of a folder another job was writing.
const LOCK_RETRY_MS = 5_000;
// How many panoramas found already in a job's folder are read back, claimed and recorded at a time (one commit),
// before their rows are written.
const PRESENT_SLICE = 256;

/**
 * Why a panorama's file was not written: another panorama holds the name, one of the same job or one that an earlier
 * run (local or distributed) recorded in the folder.
 */
export function nameHeldError(name, holder, ofThisJob = true) {
  const whose = ofThisJob ? 'of this job' : 'of an earlier run into this folder';
  return `${name} already holds panorama ${holder} ${whose}; it was not replaced ` +
    '(put {panoid} in the naming template so that each panorama gets its own file)';
}

/** What the creator of a job is told when another job (local, or another of ours) writes its folder. */
export const folderBusy = (text) => new HttpError(409, 'output_folder_busy', { message: text });
/** What a worker is told of an upload for a job whose folder is gone (folderGoneText). */
const folderGone = (text) => new HttpError(409, 'output_folder_gone', { message: text });
/**
 * What a worker is told of an upload for a job whose folder cannot be reached or written now (`code`
 * output_folder_full: its disk has no room): it sends again later, and the try does not count.
 */
const folderUnreachable = (text, code = 'output_folder_unreachable') => new HttpError(
  503,
  code,
  { message: text, retryAfterSeconds: BUSY_RETRY_AFTER_SECONDS },
  { 'retry-after': String(BUSY_RETRY_AFTER_SECONDS) },
);
/** Why a job does not read as ended yet: its rows, some of which its folder's manifest could not take (`reason`). */
const rowsWaitText = (outputDir, reason, ended) =>
  `rows of this job wait to be written into the manifest of ${outputDir} (${reason}); they are written ` +
  (ended ? 'by themselves, and the job reads as ended once they are there' : 'with the job\'s next rows, or at its end');

/** What the creator of a job is told when the folder cannot keep a job's records. */
const folderUnusable = (text) => new HttpError(409, 'output_folder_unusable', { message: text });

/** A success row turned into the failed row of a panorama whose files were refused: it names no file. */
function refusedRow(row, error) {
  return {
    ...row,
    status: ResultStatus.failed,
    stage: 'write',
    failure_stage: 'write',
    failure_category: 'download_error',
    filename: '',
    depthMapStatus: 'disabled',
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
  // Tasks whose last upload was refused for a while for their folder's sake (see storeUpload).
  #folderRefused = new Set();
  // Why each task's last upload failed, until one is taken: a task that then fails for good says so (retryOrFail).
  #uploadFailures = new Map();
  // The folder lock each unfinished job holds, by job; a job without one (its folder was busy when this service
  // started) is not leased and its uploads wait.
  #locks = new Map();
  // Lock attempts under way, by job, and when leasing last started one.
  #locking = new Map();
  #lockTriedAt = new Map();
  // Locks being given up: a job that follows into the same folder waits for them rather than finding it busy.
  #releasing = new Set();
  // The manifest of each job's folder, read while the job holds the folder's lock and dropped with it.
  #manifests = new Map();
  // The manifest a lock's folder was read into when it was taken, until adoptLock hands it to its job.
  #manifestOfLock = new WeakMap();
  // Each job's record in its folder: its due rows, the rewrite at its end, and a folder that cannot be written.
  #records;
  // Ended jobs' locks being given up, by job: the job is shown ended once they are free (folderFreed).
  #freeing = new Map();
  // The output folder each job holds open from its creation (or this service's start) to its end (job-folder.js).
  #folders = new JobFolders();
  // The work of failing the remaining tasks of jobs whose folder was found gone, by job.
  #goneWork = new Map();
  // When each job whose folder could not be reached at this service's start last looked for it again.
  #soughtAt = new Map();
  // Jobs whose folder is being looked through for panoramas already there (keepPresent), by job: none of their tasks
  // is handed out meanwhile.
  #scans = new Map();
  // Each job's end: whether it is owed, its order among the folder's ends, landing it (job-end.js).
  #ends;
  #closed = false;

  constructor(app, store, workers) {
    this.#app = app;
    this.#store = store;
    this.#workers = workers;
    this.#records = new JobRecords(app, store, {
      folder: (jobId) => (this.#locks.has(jobId) ? this.#folders.held(jobId) : undefined),
      held: (jobId) => this.#folders.held(jobId),
      manifest: (jobId) => this.#manifestOf(jobId),
      settle: (jobId) => this.settleJob(jobId, app.now()),
      resume: (jobId) =>
        (isFinishedJob(store.job(jobId)?.state) ? this.#ends.landLater(jobId) : this.#records.pay(jobId)),
      closed: () => this.#closed,
    });
    this.#ends = new JobEnds(app, store, this.#records, {
      folder: (jobId) => (this.#locks.has(jobId) ? this.#folders.held(jobId) : undefined),
      held: (jobId) => this.#folders.held(jobId),
      waiting: (jobId) => this.#folders.waiting(jobId),
      gone: (jobId) => this.#folders.isGone(jobId),
      locked: (jobId) => this.#locks.has(jobId),
      findAgain: (jobId) => {
        if (this.#findFolder(jobId)) this.#removeLeftTemps(jobId);
      },
      checked: (jobId) => this.#checkedFolder(jobId),
      lockTaken: (jobId, lock) => this.#locks.set(jobId, lock),
      unlock: async (jobId) => {
        const lock = this.#locks.get(jobId);
        this.#locks.delete(jobId);
        this.#manifests.delete(jobId);
        await this.#release(lock);
      },
      manifest: (jobId) => this.#manifestOf(jobId),
      ended: async (jobId) => {
        this.jobEnded(jobId);
        await this.folderFreed(jobId);
      },
      letGo: (jobId) => this.#letGo(jobId),
      why: (jobId) => this.waitingFor(store.job(jobId), true),
      closed: () => this.#closed,
    });
  }

  /** The jobs' ends: whether each is owed (JobEnds.owes), which the views and the cancel ask. */
  get ends() {
    return this.#ends;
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
    if (isFinishedJob(state)) this.jobEnded(jobId);
  }

  /**
   * Takes the lock of a new job's folder (a Folder held open, see holdFolder) and claims what the folder's manifest
   * records, before the job exists. Resolves with the lock (for adoptLock); a folder another job writes, or one whose
   * .garvik is no folder, is refused with 409.
   */
  async lockNewJobFolder(folder) {
    await this.#released();
    const taken = await tryLockFolder(folder);
    if (taken.busy) throw folderBusy(taken.busy);
    if (taken.unusable) throw folderUnusable(taken.unusable);
    const manifest = new FolderManifest(folder);
    try {
      await manifest.load();
      await seedFromManifest(folder, manifest, this.#app.folderLooks);
    } catch (error) {
      await this.#release(taken.lock);
      const unusable = unusableOf(error, folder.path);
      throw unusable instanceof UnusableFile ? folderUnusable(unusable.message) : error;
    }
    this.#manifestOfLock.set(taken.lock, manifest);
    return taken.lock;
  }

  /** The new job `jobId` takes the lock from lockNewJobFolder and the folder it locked, which it holds to its end. */
  adoptLock(jobId, lock, folder) {
    if (this.#closed) {
      this.#release(lock).finally(() => folder.close());
      return;
    }
    this.#folders.hold(jobId, folder);
    this.#locks.set(jobId, lock);
    const manifest = this.#manifestOfLock.get(lock);
    if (manifest) {
      manifest.track(this.#tempTracker(jobId));
      this.#manifests.set(jobId, manifest);
      // The job's first look at its manifest: what another writer does after it is newer than the job's rows.
      this.#store.transaction(() => this.#store.setManifestStamp(jobId, manifest.knownStamp()));
    }
  }

  /** What tells a new job's folder (held under its lock) from any other: see identify. */
  identifyFolder(folder) {
    try {
      return identify(folder);
    } catch (error) {
      if (error instanceof UnusableFile) throw folderUnusable(error.message);
      throw error;
    }
  }

  /**
   * The folder the job holds, while it is still the one at the job's path: { folder }; { gone: text } once it is not
   * (the job's remaining tasks then fail, see #folderGone) or when the job holds none; { waiting: text } while that
   * cannot be told (the job waits, see JobFolders.check).
   */
  #checkedFolder(jobId) {
    const held = this.#folders.held(jobId);
    if (!held) {
      const waiting = this.#folders.waiting(jobId);
      return waiting ? { waiting } : { gone: folderGoneText(this.#store.job(jobId)?.output_dir ?? '') };
    }
    const state = this.#folders.check(jobId);
    if (state.stale) this.#giveUpFolder(jobId, state.waiting);
    if (state.folder || state.waiting) return state;
    if (!this.#folders.isGone(jobId)) this.#folderGone(jobId, held.path);
    return { gone: folderGoneText(held.path) };
  }

  /**
   * Gives up a folder the job holds through a stale handle, with its lock and manifest: the job waits, saying `text`,
   * and looks for its folder at its path again now and then (#seekFolder), as after a restart.
   */
  #giveUpFolder(jobId, text) {
    const lock = this.#locks.get(jobId);
    this.#locks.delete(jobId);
    this.#manifests.delete(jobId);
    if (lock) this.#release(lock);
    this.#folders.drop(jobId, text);
    this.#app.log(`distributed job ${jobId} waits: ${text}`);
  }

  /**
   * Fails the job's remaining tasks with folderGoneText, once: its folder is no longer at its path. Rows of tasks
   * already completed are still written, through the folder the job holds, wherever it is now. Resolves once done.
   */
  #folderGone(jobId, outputDir) {
    if (!this.#folders.markGone(jobId)) return this.#goneWork.get(jobId);
    const text = folderGoneText(outputDir);
    this.#app.log(`distributed job ${jobId}: ${text}`);
    // Begun on a turn of its own: the lease that found the folder gone may be walking the jobs' rows meanwhile.
    const work = new Promise(setImmediate)
      .then(() => this.#store.failOpenTasks(jobId, text, this.#app.now()))
      .then(() => this.#store.transaction(() => {
        if (this.#store.job(jobId)) this.settleJob(jobId, this.#app.now());
      }))
      .catch((error) => this.#app.log(`distributed job ${jobId}: failing its tasks: ${error.message}`));
    this.#goneWork.set(jobId, work);
    return work;
  }

  #release(lock) {
    const ended = lock.release().finally(() => this.#releasing.delete(ended));
    this.#releasing.add(ended);
    return ended;
  }

  /** Resolves once the locks being given up are free. */
  async #released() {
    await Promise.all([...this.#releasing]);
  }

  /**
   * A job reached a final state: its folder is free once the commit that ended it is made. Looked at again then,
   * since the transaction that ended it may yet be undone.
   */
  jobEnded(jobId) {
    this.#freeingFolder(jobId, async () => {
      await new Promise((resolve) => setImmediate(resolve));
      if (this.#closed) return;
      const job = this.#store.job(jobId);
      if (!job || !isFinishedJob(job.state)) return;
      if (this.#locks.get(jobId)) {
        // Its due rows (a cancelled job's too) are written, and the manifest left as a local download's end leaves it,
        // while the folder is still its own. What cannot be done now is done later under the lock taken for the
        // moment (JobEnds.landLater), while the job says why (records.waiting).
        await this.#ends.land(jobId);
        const lock = this.#locks.get(jobId);
        if (!lock || this.#closed) return;
        this.#locks.delete(jobId);
        this.#manifests.delete(jobId);
        await this.#release(lock);
        // The ends of later jobs of the folder that waited for this one's go on, now that its lock is free too.
        this.#ends.resumeFollowers(jobId);
      } else if (!this.#closed && this.#folders.held(jobId) && this.#ends.holdsRows(jobId)) {
        // A job that ended without its folder's lock (it was busy when this service started, and the job was
        // cancelled meanwhile) takes it for the moment to record its end; on a turn of its own, since that ends here.
        setImmediate(() => this.#ends.landLater(jobId).catch((error) =>
          this.#app.log(`distributed job ${jobId}: completing its record: ${error.message}`)));
        return;
      }
      // A record still owed keeps the folder held, for the lock to be taken again there; so do temporaries the folder
      // did not let go yet, for them to be removed once it does.
      if (this.#closed || this.#locks.has(jobId) || this.#locking.has(jobId) || this.#records.waiting(jobId)) return;
      if (this.#records.leavesTemps(jobId)) return;
      // One that ended without its lock (its folder busy, or out of reach) still owes its end: it is written under the
      // lock taken for the moment, at the next look (JobEnds.landLater).
      const ended = this.#store.job(jobId);
      if (ended && this.#ends.owes(ended)) {
        this.#ends.waits(jobId, endWrittenText(ended.output_dir));
        return;
      }
      this.#letGo(jobId);
    });
  }

  /** Closes the folder the job held; the ends that waited for the job's go on. */
  #letGo(jobId) {
    this.#records.forget(jobId);
    this.#ends.forget(jobId);
    this.#folders.letGo(jobId);
    this.#goneWork.delete(jobId);
    this.#soughtAt.delete(jobId);
    this.#ends.resumeFollowers(jobId);
  }

  /** Looks at the job's folder now, as the next look would (JobRecords.lookNow). Not within a transaction. */
  lookNow(jobId) {
    this.#records.lookNow(jobId);
  }

  /** Whether the job has ended as this service runs it, whatever its readers see yet (JobEnds.owes). */
  hasEnded(jobId) {
    return isFinishedJob(this.#store.job(jobId)?.state);
  }

  /**
   * Why the job (its row) waits for its folder, or undefined: shown with the job. An unfinished job waits while its
   * folder cannot be reached or written, or while rows of it could not be written; an ended one while its record
   * cannot be completed there (`endOwed`: whether it does, see JobEnds.owes).
   */
  waitingFor(job, endOwed = this.#ends.owes(job)) {
    const jobId = job.job_id;
    const records = this.#records.waiting(jobId);
    if (isFinishedJob(job.state) && !endOwed) return records;
    const waiting = (endOwed ? records ?? this.#folders.waiting(jobId) : this.#folders.waiting(jobId) ?? records);
    if (waiting) return waiting;
    // No look of the folder's is under way: a row's write failed for a reason the job does not wait on by itself, or
    // the end is written now (this service may have just started, and writes it before anything else).
    const unwritten = this.#store.unwrittenReason(jobId);
    if (unwritten) return rowsWaitText(job.output_dir, unwritten, endOwed);
    return endOwed ? endWrittenText(job.output_dir) : undefined;
  }

  /** Runs `free` (which gives up a lock of the job's folder) after the job's earlier ones, for folderFreed. */
  #freeingFolder(jobId, free) {
    const freed = (this.#freeing.get(jobId) ?? Promise.resolve())
      .then(free)
      .catch((error) => this.#app.log(`distributed job ${jobId}: could not free its output folder: ${error.message}`))
      .finally(() => {
        if (this.#freeing.get(jobId) === freed) this.#freeing.delete(jobId);
      });
    this.#freeing.set(jobId, freed);
  }

  /**
   * Resolves once the folder lock an ended job held, or is being handed, is free; undefined when there is none. A
   * job is shown ended only then, so that a caller who starts another job into its folder at that moment (a local
   * download) finds the folder free.
   */
  folderFreed(jobId) {
    return this.#freeing.get(jobId) ?? this.#locking.get(jobId);
  }

  /**
   * Takes again the folder locks of the jobs still unfinished when this service stopped; one whose folder is gone
   * (see holdJobFolders) has its remaining tasks failed.
   */
  async retakeLocks() {
    for (const { job_id: jobId, output_dir: outputDir } of this.#store.unfinishedJobs()) {
      if (!this.#folders.held(jobId)) {
        // One whose folder could not be reached waits for it (#mayLease looks again).
        if (!this.#folders.waiting(jobId)) await this.#folderGone(jobId, outputDir);
        continue;
      }
      const taken = await this.#takeLock(jobId);
      if (taken.busy) this.#app.log(`distributed job ${jobId} waits: ${taken.busy}`);
    }
  }

  /** Frees every lock this service holds, as it stops, once no row is being written; resolves once they are free. */
  async releaseLocks() {
    this.#closed = true;
    await Promise.all([...this.#scans.values()]);
    await this.#records.stop();
    for (const lock of this.#locks.values()) this.#release(lock);
    this.#locks.clear();
    this.#manifests.clear();
    await Promise.all([...this.#locking.values()]);
    await this.#released();
    for (const jobId of this.#folders.jobIds()) this.#letGo(jobId);
  }

  /**
   * Takes the folder lock of an unfinished job that has none. Resolves with { busy } (the text) when another job
   * writes the folder, or {} once held. One attempt at a time per job.
   */
  #takeLock(jobId) {
    if (this.#locks.has(jobId)) return Promise.resolve({});
    let pending = this.#locking.get(jobId);
    if (pending) return pending;
    const job = this.#store.job(jobId);
    const { folder, gone, waiting } = this.#checkedFolder(jobId);
    if (gone) return Promise.resolve({ gone });
    if (waiting) return Promise.resolve({ busy: waiting, unreachable: true });
    pending = this.#released()
      .then(() => tryLockFolder(folder))
      .then(async ({ lock, busy, unusable }) => {
        // Either waits as a busy folder does, until it can be written again.
        if (busy || unusable) return { busy: busy ?? unusable };
        const manifest = new FolderManifest(folder, this.#tempTracker(jobId));
        try {
          await manifest.load();
          await seedFromManifest(folder, manifest, this.#app.folderLooks);
        } catch (error) {
          this.#release(lock);
          const unusable = unusableOf(error, job.output_dir);
          // Waits as a busy folder does, until it can be written again.
          if (unusable instanceof UnusableFile) return { busy: unusable.message };
          throw error;
        }
        const current = this.#store.job(jobId);
        if (this.#closed || !current || isFinishedJob(current.state)) {
          this.#freeingFolder(jobId, () => this.#release(lock));
          return {};
        }
        this.#locks.set(jobId, lock);
        this.#manifests.set(jobId, manifest);
        this.#lockTriedAt.delete(jobId);
        await this.#records.reconcile(jobId, manifest);
        // Rows left due while the folder was out of reach are written now that it is the job's again.
        if (this.#store.hasDueRows(jobId)) this.#records.pay(jobId);
        this.keepPresent(jobId);
        return {};
      })
      .catch((error) => {
        const words = inUserWords(error).message;
        this.#app.log(`distributed job ${jobId}: cannot lock its output folder: ${words}`);
        return { busy: `${job.output_dir} cannot be locked (${words})` };
      })
      .finally(() => this.#locking.delete(jobId));
    this.#locking.set(jobId, pending);
    return pending;
  }

  /**
   * Whether leasing may hand out the job's tasks: only while it holds its folder, and that is still the one at its
   * path. Without the lock, asks for it now and then.
   */
  #mayLease(jobId) {
    const now = this.#app.now();
    if (!this.#folders.held(jobId) && this.#folders.waiting(jobId)) {
      // On a turn of its own: leasing walks the jobs' rows meanwhile.
      this.#seekFolder(jobId, now, { later: true });
      return false;
    }
    if (!this.#checkedFolder(jobId).folder || this.#records.blocked(jobId)) return false;
    if (this.#locks.has(jobId)) return !this.#scans.has(jobId);
    if (!this.#locking.has(jobId) && !(now - (this.#lockTriedAt.get(jobId) ?? -Infinity) < LOCK_RETRY_MS)) {
      this.#lockTriedAt.set(jobId, now);
      this.#takeLock(jobId);
    }
    return false;
  }

  /**
   * Records the panoramas the job's folder already holds, as a local download records them before it downloads
   * (existing-outputs.js): each one's row, the earlier manifest row or the row of an image found by its name, as
   * "exists", written as a worker's result is and counted skipped; none of them goes to a worker. Only the tasks no
   * worker was handed yet are looked for, and only in a job that a local download would scan (scannedTemplate); the
   * job's tasks wait meanwhile. Runs once the job holds its folder's lock (at its creation, and whenever it takes the
   * lock again); resolves once done.
   */
  keepPresent(jobId) {
    const running = this.#scans.get(jobId);
    if (running) return running;
    const job = this.#store.job(jobId);
    const template = job ? scannedTemplate(job.provider, JSON.parse(job.options_json), this.#store.template(jobId)) : null;
    if (template === null || this.#closed) return Promise.resolve();
    const work = this.#keepPresent(jobId, template)
      .catch((error) => {
        if (!(error instanceof ScanStopped)) this.#app.log(`distributed job ${jobId}: looking for panoramas already in its folder: ${error.message}`);
      })
      .finally(() => this.#scans.delete(jobId));
    this.#scans.set(jobId, work);
    return work;
  }

  async #keepPresent(jobId, template) {
    const store = this.#store;
    const looks = this.#app.folderLooks;
    const folder = this.#folders.held(jobId);
    const stopped = () => this.#closed || !this.#locks.has(jobId) || this.#folders.held(jobId) !== folder ||
      !store.job(jobId) || isFinishedJob(store.job(jobId).state);
    if (!folder || stopped()) return;
    // What a stop left due goes into the manifest first: the scan judges the manifest as the job has made it.
    await this.#records.pay(jobId);
    const manifest = this.#manifestOf(jobId);
    await manifest.load();
    const found = await scanExistingOutputs(folder, { manifest, template, wanted: store.untriedTasks(jobId), looks,
      stopped });
    const outputDir = store.job(jobId).output_dir;
    let kept = 0;
    const passed = { count: 0, first: null };
    // Each slice's names are claimed as a local download claims them (on the looks' threads where they have them),
    // while the slice before is recorded in one commit and its rows written.
    const claimsOf = (rows) => {
      const asks = rows.map(({ panoid, filename }) => {
        const normalized = normalizeName(filename);
        return {
          normalized,
          panoid,
          // A name of bytes that are not UTF-8 is no upload's: the job placed nothing there.
          ofJob: typeof normalized === 'string' ? store.placedBy(path.join(outputDir, normalized), jobId) : undefined,
          recorded: manifest.holder(normalized),
        };
      });
      const claimed = looks.run(folder, 'claims', asks);
      // Awaited once the slice before is recorded; a failure meanwhile is no stray rejection.
      claimed.catch(() => {});
      return { rows, claimed };
    };
    const record = async ({ rows, claimed }) => {
      const outcomes = await claimed;
      if (stopped()) throw new ScanStopped();
      store.transaction(() => {
        const now = this.#app.now();
        rows.forEach((row, i) => {
          kept += this.#recordPresent(jobId, row, outcomes[i], now, passed);
        });
        this.settleJob(jobId, now);
      });
      await this.#records.pay(jobId);
    };
    let claiming = null;
    try {
      for await (const rows of found.rows(PRESENT_SLICE)) {
        if (stopped()) throw new ScanStopped();
        const next = claimsOf(rows);
        if (claiming !== null) await record(claiming);
        claiming = next;
      }
      if (claiming !== null) await record(claiming);
    } finally {
      // No claim runs on once the scan has ended.
      await claiming?.claimed.catch(() => {});
      found.close();
    }
    if (kept > 0) this.#app.log(`distributed job ${jobId}: ${kept} panorama(s) already in its folder kept`);
    if (passed.count > 0) {
      this.#app.log(`distributed job ${jobId}: ${passed.count} panorama(s) already in its folder left to the ` +
        `workers, their files could not be claimed (the first: ${passed.first})`);
    }
  }

  /** Whether the task of a panorama found present (a row of ExistingOutputs.rows) was never handed to a worker. */
  #untried({ tag: taskId, panoid }) {
    const task = this.#store.task(taskId);
    return task?.state === TaskState.queued && task.attempts === 0 && task.panoid === panoid;
  }

  /**
   * Records one panorama found present (a row of ExistingOutputs.rows) for its task, when no worker was handed it
   * meanwhile, by how its name's claim went (`claimed`, of folder-look-steps.js' claims): kept as "exists" when the
   * name is the panorama's, failed when another panorama holds it or it cannot be claimed. A name whose claim could
   * not be judged just now (the system refused a look at it) is passed over, counted in `passed` ({ count, first })
   * for the log: its task goes to a worker as any other, and the scan goes on. Returns 1 when recorded, else 0.
   */
  #recordPresent(jobId, { tag: taskId, line, filename, ...row }, claimed, now, passed) {
    const store = this.#store;
    if (!this.#untried({ tag: taskId, ...row })) return 0;
    if (claimed.passed !== undefined) {
      passed.count += 1;
      passed.first ??= `${nameText(filename)} (${claimed.passed})`;
      return 0;
    }
    const error = claimed.holder !== undefined
      ? nameHeldError(filename, claimed.holder, store.hasPanorama(jobId, claimed.holder))
      : claimed.refused ?? null;
    if (error === null) {
      store.finishOwing(taskId, TaskState.completed, RowStatus.exists, null, line, now);
    } else {
      const failed = manifestLine(refusedRow(rowOfLine(line), error));
      store.finishOwing(taskId, TaskState.failed, ResultStatus.failed, error, failed, now);
    }
    return 1;
  }

  /**
   * Resolves with the job's folder once the job holds its lock; a folder still busy is answered 503 with when to try
   * again, one gone 409 output_folder_gone (the job's remaining tasks fail).
   */
  async #folderReady(job) {
    if (!this.#folders.held(job.job_id) && this.#folders.waiting(job.job_id)) {
      this.#seekFolder(job.job_id, this.#app.now());
      if (this.#folders.waiting(job.job_id)) throw folderUnreachable(this.#folders.waiting(job.job_id));
      if (!this.#folders.held(job.job_id)) throw folderGone(folderGoneText(job.output_dir));
    }
    if (this.#records.blocked(job.job_id)) throw this.#waitsOnFolder(job.job_id, this.#records.waiting(job.job_id));
    const taken = await this.#takeLock(job.job_id);
    const { folder, waiting } = this.#checkedFolder(job.job_id);
    if (waiting) throw folderUnreachable(waiting);
    if (taken.gone || !folder) throw folderGone(folderGoneText(job.output_dir));
    if (taken.unreachable) throw folderUnreachable(taken.busy);
    if (taken.busy) this.#busyUpload(taken.busy);
    return folder;
  }

  /**
   * The upload's folder is still where the job wants it: the job's folder at its path, and the upload's own folder
   * (one of the job's sub-folders) still in it. Throws the reply otherwise: 409 output_folder_gone (and the job's
   * remaining tasks fail), 503 output_folder_unreachable while that cannot be told, 409 artifact_folder_moved for a
   * sub-folder moved or removed (sent again, the upload makes it anew).
   */
  #checkUploadFolder(job, upload, parts) {
    const { folder, waiting } = this.#checkedFolder(job.job_id);
    if (waiting) throw folderUnreachable(waiting);
    if (!folder) throw folderGone(folderGoneText(job.output_dir));
    if (parts.length > 1 && !stillUnder(folder, parts.slice(0, -1).join('/'), upload.folder)) {
      throw new HttpError(409, 'artifact_folder_moved', {
        message: `${upload.folder.path} was removed or moved away while the upload arrived; nothing was published ` +
          'there, send the upload again',
      });
    }
  }

  #busyUpload(text) {
    throw new HttpError(
      503,
      'output_folder_busy',
      { message: `${text}; send the upload again later`, retryAfterSeconds: BUSY_RETRY_AFTER_SECONDS },
      { 'retry-after': String(BUSY_RETRY_AFTER_SECONDS) },
    );
  }

  /**
   * What a refused upload's panorama is told (a refusal from refusalOf): why its name could not be claimed, or who
   * holds it, told apart by whether the holder is one of the job's panoramas.
   */
  #refusalText(jobId, refusal) {
    if (refusal.text) return refusal.text;
    return nameHeldError(refusal.name, refusal.heldBy, this.#store.hasPanorama(jobId, refusal.heldBy));
  }

  /**
   * A task leaves its worker: back to the queue while it has attempts left, else failed for good. One whose file
   * was refused fails at once with that reason, since another attempt would name the same file.
   */
  retryOrFail(task, error, now) {
    if (task.node_id) this.#workers.taskEnded(task.node_id, task.task_id);
    const folderRefused = this.#folderRefused.delete(task.task_id);
    const uploadFailed = this.#uploadFailures.get(task.task_id);
    const refusal = this.#store.refusalOf(task.task_id);
    if (refusal) {
      this.#failForGood(task, this.#refusalText(task.job_id, refusal), now);
    } else if (folderRefused || !this.#locks.has(task.job_id) || this.#records.blocked(task.job_id)) {
      // Its folder was busy, or could not be written, so its uploads could not be taken: that try was none of the
      // task's doing.
      this.#store.requeueUncounted(task.task_id, error, now);
    } else if (task.attempts < MAX_ATTEMPTS) {
      this.#store.requeue(task.task_id, error, now);
    } else {
      // A lease that ran out says nothing of why: an upload that failed meanwhile does.
      const why = uploadFailed === undefined ? '' : `; its last upload failed: ${uploadFailed}`;
      this.#failForGood(task, `${error} (after ${task.attempts} attempts)${why}`, now);
    }
    this.settleJob(task.job_id, now);
  }

  /**
   * Fails a task that no row of its worker tells of with `error`, and records the failed row a local run records for
   * a panorama whose download failed: the manifest and the failed lists name it. Written once the commit is made.
   */
  #failForGood(task, error, now) {
    this.#uploadFailures.delete(task.task_id);
    const store = this.#store;
    // An image an earlier try placed, whose row never came, stays this panorama's: recorded as present, not failed.
    if (this.#completePlaced(task, now)) {
      this.#records.pay(task.job_id);
      return;
    }
    const provider = store.job(task.job_id).provider;
    store.finish(task.task_id, TaskState.failed, ResultStatus.failed, error, now);
    store.oweManifestLine(task.task_id, manifestLine(failureRow(provider, task.panoid, this.#zoomOf(task), error)));
    this.#records.pay(task.job_id);
  }

  /**
   * Cancels the job with its tasks (DistributedJobStore.cancelJob), within the caller's transaction. The panoramas whose
   * image a task placed in the folder but whose row never came (a worker stopped, or this service restarted, between
   * the upload and its result) are recorded first as the image present at its name, as their end: no image the job
   * placed is left without its row.
   */
  cancelJob(jobId, now) {
    for (const task of this.#store.placedWithoutRow(jobId)) this.#completePlaced(task, now);
    this.#store.cancelJob(jobId, now);
    this.jobEnded(jobId);
  }

  /**
   * Completes `task`, whose upload placed its image (DistributedJobStore.markPlaced) but whose row never came, with the
   * row of that image found at its name (placedRow), once its header states a size there. Returns whether it did.
   */
  #completePlaced(task, now) {
    const store = this.#store;
    const name = task.placed ?? store.placedOf(task.task_id);
    const root = this.#folders.held(task.job_id);
    const size = name !== undefined && root ? statedSizeAt(root, normalizeName(name)) : null;
    if (!size) return false;
    const row = placedRow(store.job(task.job_id).provider, task.panoid, this.#zoomOf(task), name, size);
    store.finishOwing(task.task_id, TaskState.completed, RowStatus.exists, null, manifestLine(row), now);
    if (task.node_id) this.#workers.taskEnded(task.node_id, task.task_id);
    this.#app.log(`distributed job ${task.job_id}: ${task.panoid}'s image ${name} is recorded as present; ` +
      'its row never came');
    return true;
  }

  /** The zoom a worker downloads `task` at, as its payload says. */
  #zoomOf(task) {
    return taskZoom(taskPayload(this.#store.template(task.job_id), JSON.parse(task.payload_json), task.panoid).image);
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
    const task = this.#store.nextQueuedTask(node.providers, (jobId) => this.#mayLease(jobId));
    if (!task) return null;
    if (task.attempts > 0) this.#removeTemps(task);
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
   * Opens again, as this service starts, the folders of the jobs that still need theirs (unfinished, owing manifest
   * rows, or with temporaries on record), each checked to be the folder the job was created with (findJobFolder). One
   * that is proven missing, or another folder, is gone for the job: nothing of it is written there. One that cannot
   * be told now (not reachable, its drive perhaps not mounted yet) makes the job wait: it is looked for again later.
   */
  holdJobFolders() {
    const store = this.#store;
    const wanted = new Set();
    for (const job of [...store.unfinishedJobs(), ...store.jobsOwingManifest(), ...store.jobsKeepingRows()]) {
      wanted.add(job.job_id);
    }
    for (const { task_id: owner } of store.allTempOwners()) {
      if (store.job(jobOfTemp(owner))) wanted.add(jobOfTemp(owner));
    }
    for (const jobId of wanted) this.#findFolder(jobId);
  }

  /** Looks for the job's folder at its path (see holdJobFolders); returns whether it is held now. */
  #findFolder(jobId) {
    const store = this.#store;
    const job = store.job(jobId);
    const recorded = { dev: job.folder_dev, ino: job.folder_ino, token: job.folder_token, birth: job.folder_birth };
    const found = findJobFolder(job.output_dir, recorded);
    if (found.folder) {
      // A job stored before its folder was recorded takes the folder it finds, from now on.
      if (recorded.dev === null) store.transaction(() => store.setFolder(jobId, found.folder.identity()));
      this.#folders.hold(jobId, found.folder);
      return true;
    }
    if (found.waiting) {
      this.#folders.wait(jobId, found.waiting);
      this.#app.log(`distributed job ${jobId} waits: ${found.waiting}`);
    } else {
      this.#app.log(`distributed job ${jobId}: ${folderGoneText(job.output_dir)}`);
    }
    return false;
  }

  /**
   * Looks again, at most once each LOCK_RETRY_MS, for the folder of a job that could not reach it at this service's
   * start. Found, it takes up its work: what a kill left there is removed, its lock taken (which writes its due rows).
   * Proven gone, the job's remaining tasks fail.
   */
  #seekFolder(jobId, now, { later = false } = {}) {
    if (now - (this.#soughtAt.get(jobId) ?? -Infinity) < LOCK_RETRY_MS) return;
    this.#soughtAt.set(jobId, now);
    if (later) {
      setImmediate(() => {
        if (!this.#closed && !this.#folders.held(jobId) && this.#folders.waiting(jobId)) this.#lookAgain(jobId);
      });
    } else {
      this.#lookAgain(jobId);
    }
  }

  #lookAgain(jobId) {
    if (!this.#findFolder(jobId)) {
      if (!this.#folders.waiting(jobId)) this.#folderGone(jobId, this.#store.job(jobId).output_dir);
      return;
    }
    this.#soughtAt.delete(jobId);
    this.#removeLeftTemps(jobId);
    this.#takeLock(jobId);
  }

  /** Removes the temporaries on record of the job's uploads and rewrites, through its folder, when it holds one. */
  #removeLeftTemps(jobId) {
    const store = this.#store;
    const folder = this.#folders.held(jobId);
    store.transaction(() => {
      for (const { temp_path: temp, task_id: owner, written } of store.allTempOwners()) {
        if (jobOfTemp(owner) !== jobId) continue;
        this.#discardLeft(jobId, folder, temp, written);
      }
    });
  }

  /**
   * What a kill left: temporaries of uploads that were arriving and of manifest rewrites, and rows committed but
   * perhaps not yet appended (appended unless the manifest's end already holds them). Runs before the service
   * listens, once holdJobFolders has opened the jobs' folders; what lies in a folder that is gone stays there.
   */
  recover() {
    const store = this.#store;
    this.holdJobFolders();
    store.transaction(() => {
      for (const { temp_path: temp, task_id: owner, written } of store.allTempOwners()) {
        const jobId = jobOfTemp(owner);
        const folder = this.#folders.held(jobId);
        // A folder out of reach keeps its temporaries on record until it is found again.
        if (!folder && this.#folders.waiting(jobId)) continue;
        if (folder) this.#discardLeft(jobId, folder, temp, written);
        else store.forgetTemp(temp);
      }
    });
    for (const { job_id: jobId, output_dir: outputDir } of store.jobsOwingManifest()) {
      const owed = store.owedLines(jobId);
      const folder = this.#folders.held(jobId);
      // Rows of a job whose folder is out of reach stay due as they are.
      if (!folder && this.#folders.waiting(jobId)) continue;
      if (!folder) {
        const text = folderGoneText(outputDir);
        store.transaction(() => owed.forEach((t) => store.markUnwritten(t.task_id, text, this.#app.now())));
        continue;
      }
      try {
        const missing = new Set(missingManifestLines(folder, owed.map((t) => t.manifest_line)));
        store.transaction(() => owed.forEach((t) => missing.has(t.manifest_line) || store.markWritten(t.task_id)));
      } catch (error) {
        this.#app.log(`distributed job ${jobId}: could not read its manifest: ${error.message}`);
      }
    }
  }

  /**
   * Writes the rows a stopped service left due (see recover), and completes the record of the jobs that ended before
   * their manifest was rewritten, once the unfinished jobs' folders are locked again (retakeLocks): an unfinished
   * job's rows while it holds its folder, an ended job's record under its folder's lock taken for the moment (see
   * JobEnds.landLater). Then ends the jobs that only waited for their rows. Runs before the service is announced.
   */
  async writeOwedRows() {
    const store = this.#store;
    // In the order the jobs were created: that is the order their ends land in.
    const owing = [...new Set([...store.jobsOwingManifest(), ...store.jobsKeepingRows()].map((job) => job.job_id))]
      .map((jobId) => store.job(jobId))
      .sort((a, b) => a.job_key - b.job_key)
      .map((job) => job.job_id);
    for (const jobId of owing) {
      const { state } = store.job(jobId);
      if (!isFinishedJob(state)) {
        if (this.#locks.has(jobId)) await this.#records.pay(jobId);
        continue;
      }
      // A cancel answered before the stop still holds: its end writes what the folder takes and gives up the rest.
      if (state === JobState.cancelled) await this.#ends.endCancelled(jobId);
      else await this.#ends.landLater(jobId);
    }
    for (const { job_id: jobId } of store.unfinishedJobs()) {
      store.transaction(() => this.settleJob(jobId, this.#app.now()));
    }
    // Ended jobs whose folders were opened only for what a kill left let them go.
    for (const jobId of this.#folders.jobIds()) {
      const job = store.job(jobId);
      const kept = this.#locks.has(jobId) || this.#records.waiting(jobId) || this.#records.leavesTemps(jobId);
      if (!job || (isFinishedJob(job.state) && !kept)) this.#letGo(jobId);
    }
  }

  /**
   * Work that was in flight when the service stopped gets a full lease to report back, rather than counting the
   * time the service was down against its worker.
   */
  graceLeases() {
    this.#store.extendLeases(this.#app.now() + LEASE_MS);
  }

  /** The task's size mode (its image's sourceSizeMode). */
  #sizeMode(task) {
    const payload = taskPayload(this.#store.template(task.job_id), JSON.parse(task.payload_json), task.panoid);
    return payload.image?.sourceSizeMode;
  }

  /**
   * Receives an upload of the node's task into the job's folder (`parts` from artifactNameParts) and returns the
   * reply's artifact: `kept` when a file from before stayed in its place, `refused` (the reason) when another
   * panorama holds the name and nothing was written.
   */
  async storeUpload(req, node, taskId, parts) {
    try {
      const stored = await this.#storeUpload(req, node, taskId, parts);
      this.#folderRefused.delete(taskId);
      this.#uploadFailures.delete(taskId);
      return stored;
    } catch (error) {
      // Refused for a while for its folder's sake (busy, out of reach, not writable, full): when its worker gives the
      // task back, or its lease runs out meanwhile, that try does not count against it (retryOrFail).
      if (error instanceof HttpError && error.status === 503) this.#folderRefused.add(taskId);
      // A reply that is not the worker's own doing (its task lost, a bad name) is what its task failing tells of.
      if (!(error instanceof HttpError) || error.status >= 500) this.#uploadFailures.set(taskId, error.message);
      throw error;
    }
  }

  async #storeUpload(req, node, taskId, parts) {
    const app = this.#app;
    const store = this.#store;
    const task = store.transaction(() => this.leasedTask(node, taskId, app.now()));
    const job = store.job(task.job_id);
    const root = await this.#folderReady(job);
    const { overwrite } = JSON.parse(job.options_json);
    const tracker = this.#tempTracker(task.task_id, req);
    const { maxArtifactBytes } = app.config;
    // What a folder that had no room for the upload must have again.
    const room = Number(req.headers['content-length']) || 0;
    let upload;
    try {
      upload = await receiveArtifact(req, root, parts, maxArtifactBytes, tracker);
    } catch (error) {
      throw this.#folderErrorOf(job, error, room);
    }
    const name = parts.join('/');
    const { target, temp } = upload;
    let kept = false;
    let refused = null;
    let claim = null;
    let placed = false;
    try {
      // Read before the decision, which cannot wait: a claim lost or damaged asks who the folder's manifest records.
      // One that cannot be read (its folder made unreadable as the upload arrived) matters only if a claim asks.
      const manifest = this.#manifestOf(job.job_id);
      const read = await manifest.load().then(() => null, (error) => error);
      store.transaction(() => {
        this.leasedTask(node, taskId, app.now());
        // The job may have ended, and let its folder go, while the upload arrived.
        if (!this.#locks.has(job.job_id) || this.#folders.held(job.job_id) !== root) {
          this.#busyUpload(`${job.output_dir} is no longer locked for this job`);
        }
        // Removed or moved away while the upload arrived: nothing of it goes there, claims included.
        this.#checkUploadFolder(job, upload, parts);
        const refuse = (refusal) => {
          refused = this.#refusalText(job.job_id, refusal);
          store.recordArtifact(task.task_id, name, target, 0, false, refusal);
          discardUpload(upload);
        };
        // Once a task's image was refused, the files that follow it (its depth map) are dropped too.
        const earlier = store.refusalOf(task.task_id);
        if (earlier) return refuse(earlier);
        // The name's claim decides, whatever `overwrite` says: a file recorded for another panorama, by this job or
        // any run before it into the folder, is never replaced nor counted as this panorama's. A claim lost or
        // damaged meanwhile is made again for its holder: the panorama this job placed the name for (its row may
        // not be in the manifest yet), else the one the manifest records. A claim that cannot be read fails the
        // panorama at once: every other try would meet it again. So does a record of the folder (its claims folder,
        // its manifest) that became something it must not be: the job's end is told why.
        try {
          claim = claimName(root, name, task.panoid, {
            ofJob: (normalized) => store.placedBy(path.join(job.output_dir, normalized), job.job_id),
            recorded: (normalized) => {
              if (read) throw read;
              return manifest.holder(normalized);
            },
          });
        } catch (error) {
          const refusal = unusableOf(error, job.output_dir);
          if (refusal instanceof ClaimError || refusal instanceof UnusableFile) return refuse({ name, text: refusal.message });
          throw error;
        }
        if (claim.holder !== undefined) return refuse({ name, heldBy: claim.holder });
        // Without overwrite an image that was there before stays, as a local download would leave it; what this
        // job wrote itself is replaced, so a retried task can send its file again. Whatever else stands at the name
        // (a dangling link, an empty or unreadable file) holds no image of this panorama and is replaced.
        const { folder, name: leaf } = upload;
        const existing = folder.lstat(leaf);
        const keep = (size) => {
          kept = true;
          store.recordArtifact(task.task_id, name, target, size, true);
          discardUpload(upload);
        };
        // The engine's test of an image present at the name: its header states a size, in the automatic size mode
        // the size it would download, which is the upload's.
        const keepable = (size) => isKeepableFile(folder, leaf, maxArtifactBytes, { size });
        const sized = () => (this.#sizeMode(task) === 'auto' ? uploadedSize(upload) : undefined);
        if (!overwrite && existing && keepable(sized()) && !store.writtenByJob(target, job.job_id)) {
          return keep(existing.size);
        }
        store.recordArtifact(task.task_id, name, target, upload.size, false);
        placed = placeArtifact(upload, overwrite || Boolean(existing));
        if (!placed) {
          // A file appeared at the name in the last moment, from a writer that does not take the folder's lock.
          if (!overwrite && keepable()) return keep(sizeOf(folder, leaf));
          placeArtifact(upload, true);
          placed = true;
        }
        // In the same commit: a task that ends before its row comes has the image it placed recorded (#completePlaced).
        if (isImageName(name)) store.markPlaced(task.task_id, name);
        return undefined;
      });
    } catch (error) {
      inUserWords(error);
      try {
        discardUpload(upload);
      } catch {
        // The folder refused it (made read-only meanwhile): it stays on record, removed once it can be.
        tracker.left(temp, upload.written);
        upload.left = true;
      }
      // A claim that found no room is told as an upload that found none.
      throw this.#folderErrorOf(job, asTooLarge(error), room);
    } finally {
      upload.folder.close();
      if (!upload.left) tracker.removed(temp);
      // A claim made for a file that neither arrived nor was kept would hold the name for nothing. One the folder
      // does not let go now stays void of any file: the name's next upload takes it over.
      if (claim?.created && !placed && !kept && this.#folders.held(job.job_id) === root) {
        try {
          releaseClaim(root, claim.created);
        } catch (error) {
          this.#app.log(`distributed job ${job.job_id}: a claim of ${name} stays: ${inUserWords(error).message}`);
        }
      }
    }
    return { path: target, ...(kept ? { kept: true } : {}), ...(refused ? { refused } : {}) };
  }

  /**
   * An upload's failure as its reply: one that met a folder gone, or out of reach, meanwhile (a write or a rename
   * that found no folder) is told so; any other is returned as it is. `room`: the bytes the upload brought, which a
   * folder without room must have again before the job goes on.
   */
  #folderErrorOf(job, error, room = 0) {
    if (error instanceof HttpError) return error;
    let checked;
    try {
      checked = this.#checkedFolder(job.job_id);
    } catch {
      // Whether the folder is still there cannot be told either: the job waits on the failure first met.
      checked = { folder: true };
    }
    const { folder, waiting } = checked;
    if (waiting) return folderUnreachable(waiting);
    if (!folder) return folderGone(folderGoneText(job.output_dir));
    // A folder that may not be written now, that has no room, or that the system fails to write (an I/O error),
    // makes the job wait, as one out of reach does: a condition of the user's folder, which a later try may not meet.
    if (isFolderCondition(error) || isSystemError(error)) {
      return this.#waitsOnFolder(job.job_id, this.#records.notWritable(job.job_id, job.output_dir, error, { room }));
    }
    return error;
  }

  /** The 503 of an upload for a job that waits on its folder (`text`, why), told by whether it waits for room. */
  #waitsOnFolder(jobId, text) {
    return folderUnreachable(text, this.#records.lacksRoom(jobId) ? 'output_folder_full' : undefined);
  }

  /**
   * Takes a result (from readTaskResult) that the node posted for its task, then writes the job's due manifest rows
   * (see #payManifest). Resolves with the reply.
   */
  async takeResult(req, nodeId, taskId, result) {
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
        if (isSuccess()) row = this.#checkRowFiles(task.task_id, task.job_id, row);
        const succeeded = isSuccess();
        state = succeeded ? TaskState.completed : TaskState.failed;
        store.finish(task.task_id, state, row.status, succeeded ? null : row.error || result.error, now);
        store.oweManifestLine(task.task_id, manifestLine(row));
      }
      this.#workers.taskEnded(node.nodeId, task.task_id);
      this.#uploadFailures.delete(task.task_id);
      this.settleJob(task.job_id, now);
      return { ok: true, task: { taskId: task.task_id, state }, job };
    });
    if (reply.job) await this.#records.pay(reply.job.job_id);
    return { ok: reply.ok, task: reply.task };
  }

  /**
   * A success row must name files this task uploaded, or the manifest would point at nothing. Returns the row to
   * record: one whose image was kept from before the job says so, as a local download's row would, and one whose
   * files were refused (another panorama holds the name) is a failed row naming no file.
   */
  #checkRowFiles(taskId, jobId, row) {
    // Compared by the names' one spelling: `./same.jpg` in a row is the upload `same.jpg`.
    const uploaded = new Map([...this.#store.artifactsOf(taskId)].map(([name, kept]) => [normalizeName(name), kept]));
    const wanted = [['filename', row.filename]];
    if (row.depthMapStatus === 'saved' && row.depthMapPath !== '') wanted.push(['depthMapPath', row.depthMapPath]);
    for (const [field, file] of wanted) {
      if (!uploaded.has(normalizeName(file))) {
        throw new HttpError(409, 'artifact_missing', {
          message: `row.${field} ${JSON.stringify(file)} names no file uploaded for task ${taskId}`,
        });
      }
    }
    const refusal = this.#store.refusalOf(taskId);
    if (refusal) return refusedRow(row, this.#refusalText(jobId, refusal));
    if (!uploaded.get(normalizeName(row.filename))) return row;
    // Its size is the one its header states, as a local download's row of an image present says.
    const root = this.#folders.held(jobId);
    const stated = root ? statedSizeAt(root, normalizeName(row.filename)) : null;
    const size = stated ? { width: `${stated.width}`, height: `${stated.height}` } : {};
    return { ...row, status: RowStatus.exists, ...size };
  }

  /**
   * Keeps the list of the temporaries `owner` (a task, for its uploads; a job, for its manifest's rewrites) makes in
   * its job's folder, so that a kill leaves none for good. `req`: the upload writing them, which a task handed out
   * again ends.
   */
  #tempTracker(owner, req = null) {
    const store = this.#store;
    return {
      created: (temp) => {
        store.transaction(() => store.recordTemp(temp, owner, this.#app.now()));
        if (req) this.#uploading.set(temp, req);
      },
      written: (temp, identity) => store.transaction(() => store.tempWritten(temp, identity)),
      removed: (temp) => {
        this.#uploading.delete(temp);
        store.transaction(() => store.forgetTemp(temp));
      },
      // Its folder refused the removal: it stays on record, and goes once the folder can be written.
      left: (temp, { dev, ino }) => {
        this.#uploading.delete(temp);
        this.#records.leftBehind(jobOfTemp(owner), temp, `${dev}:${ino}`);
      },
    };
  }

  /**
   * Removes the temporary files of a task's earlier uploads, through its job's folder. One still arriving is ended
   * first: its holder lost the task, and its own clean-up then runs as for any broken upload.
   */
  #removeTemps(task) {
    const folder = this.#folders.held(task.job_id);
    for (const { temp_path: temp, written } of this.#store.tempsOf(task.task_id)) {
      this.#uploading.get(temp)?.destroy();
      this.#uploading.delete(temp);
      if (folder) this.#discardLeft(task.job_id, folder, temp, written);
      else this.#store.forgetTemp(temp);
    }
  }

  /**
   * Removes a temporary on record of the job, through its folder, and forgets it; one the folder does not let go
   * (made read-only, immutable) stays on record and goes once it can be written (JobRecords.leftBehind). Runs within a
   * transaction of the caller's.
   */
  #discardLeft(jobId, folder, temp, written) {
    try {
      if (discardIn(folder, temp, written)) rewriteNotInPlace(this.#store, jobId, temp);
    } catch (error) {
      // Whether it is still there cannot be told: the job's end, if it was one, is done again rather than taken as done.
      rewriteNotInPlace(this.#store, jobId, temp);
      this.#app.log(`distributed job ${jobId}: ${temp} stays for now: ${inUserWords(error).message}`);
      this.#records.leftBehind(jobId, temp, written);
      return;
    }
    this.#store.forgetTemp(temp);
  }

  /** The manifest of the job's folder: kept while the job holds the folder's lock, read anew otherwise. */
  #manifestOf(jobId) {
    const folder = this.#folders.held(jobId);
    if (!this.#locks.has(jobId)) return new FolderManifest(folder, this.#tempTracker(jobId));
    let manifest = this.#manifests.get(jobId);
    if (!manifest) {
      manifest = new FolderManifest(folder, this.#tempTracker(jobId));
      this.#manifests.set(jobId, manifest);
    }
    return manifest;
  }
}

/** The job a recorded temporary's owner (a task id, or a job id for a manifest rewrite) belongs to. */
const jobOfTemp = (owner) => (owner.startsWith('job_') ? owner : taskKey(owner)[0]);
