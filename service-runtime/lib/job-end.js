// A distributed job's end in its output folder: whether it is still owed, the order in which the ends of one folder
// land, and landing it (its due rows, the manifest's rewrite with its rows first, its failed lists), under the folder's
// lock. The views, the cancel and the order all ask `owes`, so that a job reads as ended exactly when its end is there.
// The waits of an end that cannot land yet (a folder that cannot be written, a back-off) are JobRecords'.

import path from 'node:path';
import { MANIFEST_FILE } from './distributed-storage.js';
import { FAILED_LIST_FILE, FAILED_RETRIES_FILE, writeFailedLists } from './failed-lists.js';
import { tryLockFolder } from './folder-lock.js';
import { endingOf, LISTED, mergeJobManifest, ROW_SLICE } from './manifest-merge.js';
import { inUserWords, unusableOf } from './user-folder.js';
import { isFinishedJob } from './states.js';

// How many of an ended job's written rows are forgotten in one commit.
const FORGET_SLICE = ROW_SLICE / 4;

/** Why an ended job does not read as ended yet: its end is being written into its folder. */
export const endWrittenText = (outputDir) =>
  `the job's end (the manifest's rewrite and the failed lists) is being written into ${outputDir}; it reads as ended ` +
  'once they are there';

/**
 * Why an ended job's record waits: the earlier job `earlier` of the folder `outputDir` has not recorded its end yet
 * (`ended`: it has ended, else it still runs).
 */
export const followsText = (outputDir, earlier, ended) =>
  `${earlier}, an earlier job into ${outputDir}, records its end there first, so that this job's rows stay the ` +
  `newest; the job's rows wait, and are written by themselves once it has${ended ? '' :
    ` (${earlier} has not ended yet: its end comes once its tasks are done, or once it is cancelled)`}`;

/** What giveUp answers for an end that is being written, and waits for nothing. */
export const WRITING = 'writing';

// How long a cancel waits for the try of an end it would give up, whose folder refuses nothing any longer: as long as
// a read waits for an end being written, so that the cancel's answer tells how it went.
const TRY_FIRST_MS = 5_000;

// How many panoramas a given-up end names of its rows that were not written.
const NAMED_ROWS = 5;

/**
 * What a cancel gave up of an end that waited in `outputDir`: `due` ({ count, panoids }, the rows not written),
 * whether the manifest's rewrite (`rewrite`) and the failed lists (`lists`) were still to come, and why it waited
 * (`why`, its waiting text, whose first clause is the reason). `rowsWaited`: the job had not ended when it was
 * cancelled, and what waited was its rows.
 */
export function givenUpText(outputDir, { due, rewrite, lists, rowsWaited = false }, why) {
  const manifest = path.join(outputDir, MANIFEST_FILE);
  const unwritten = [];
  if (due.count > 0) {
    const more = due.count > due.panoids.length ? ` and ${due.count - due.panoids.length} more` : '';
    unwritten.push(`the rows of ${due.count} panorama(s) (${due.panoids.join(', ')}${more}) were not written into ` +
      manifest);
  }
  if (rewrite) {
    unwritten.push(`${manifest} was not rewritten as its end leaves it (earlier rows of its panoramas stay ` +
      'beside its own)');
  }
  if (lists) unwritten.push(`its failed lists (${FAILED_LIST_FILE}, ${FAILED_RETRIES_FILE}) were not written`);
  const cut = why.indexOf('; ');
  const reason = cut < 0 ? why : why.slice(0, cut);
  const given = rowsWaited ? 'the job was cancelled while its rows waited, and they were given up with its end'
    : 'the job was cancelled while its end waited, and that end was given up';
  return `${given}: ${unwritten.join('; ')}; it waited because ${reason}. The images it published stay in ${outputDir}`;
}

/** Notes that an ended job's failed lists are written after its manifest's rewrite: its rows are all that is left. */
function listed(store, jobId) {
  const ending = endingOf(store.job(jobId)?.manifest_stamp);
  if (ending) store.transaction(() => store.setManifestStamp(jobId, `${LISTED}${ending.manifest}`));
}

/**
 * One per runner, over the store and the runner's JobRecords. `job` is what it asks of the runner: folder(jobId), the
 * Folder the job holds while it holds the folder's lock (else undefined); held(jobId), the Folder it holds at all;
 * waiting(jobId), why its folder cannot be reached now (else undefined); gone(jobId), whether its folder is gone for it;
 * locked(jobId), whether it holds its folder's lock; findAgain(jobId), to look again for a folder out of reach (what
 * a kill left there is removed once found); checked(jobId), the folder as JobFolders.check tells it ({ folder },
 * { waiting } or neither: gone); lockTaken(jobId, lock), the lock taken for the moment for its end; unlock(jobId), to
 * give that back (resolves once free); manifest(jobId), its FolderManifest; ended(jobId), the runner's end of a job
 * (resolves once its folder is free); letGo(jobId), to close the folder it held; why(jobId), what an owed end waits
 * for (its waiting text); closed().
 */
export class JobEnds {
  #app;
  #store;
  #records;
  #job;
  // The earlier job whose end each waiting end follows (follows), until it lands or waits for another reason.
  #after = new Map();
  // The landings of ended jobs that do not hold their folder's lock (landLater), by job.
  #landing = new Map();

  constructor(app, store, records, job) {
    this.#app = app;
    this.#store = store;
    this.#records = records;
    this.#job = job;
  }

  /**
   * Whether the job (its row) ended but its end is not all in its folder yet (DistributedJobStore.owesEnd: rows due,
   * or rows written whose manifest's rewrite and failed lists are not done), while it still may be: its folder is held
   * or looked for, and still the one at its path. Readers see such a job as not ended (DistributedJobStore.view). One
   * whose folder is gone never gets its end at its path: it reads as ended, its unwritten rows failed (what can still
   * be written goes into the folder it holds, wherever that is now).
   */
  owes(job) {
    if (!job || !isFinishedJob(job.state)) return false;
    const jobId = job.job_id;
    if (this.#job.gone(jobId) || !(this.#job.held(jobId) || this.#job.waiting(jobId))) return false;
    return this.#store.owesEnd(jobId);
  }

  /** Whether the job keeps rows for its end to record or forget: written ones, or due ones. */
  holdsRows(jobId) {
    return this.#store.hasKeptRows(jobId) || this.#store.hasDueRows(jobId);
  }

  /**
   * The earliest job of the job's folder created before it whose end is still to land there, as { jobId, ended }, or
   * undefined: the job's end follows it. One still running is waited for; an ended one only while it owes its end,
   * so that one whose folder is gone for it is not; nor is anything a job created later owes, so no two ends wait
   * for each other.
   */
  first(jobId) {
    for (const earlier of this.#store.earlierOwing(jobId)) {
      const ended = isFinishedJob(earlier.state);
      if (ended && !this.owes(earlier)) continue;
      return { jobId: earlier.job_id, ended };
    }
    return undefined;
  }

  /**
   * The job's end waits for the end of an earlier job of its folder (`first`, from first): taken up again once that
   * one's end is complete (resumeFollowers), and looked at now and then meanwhile.
   */
  follows(jobId, first) {
    if (this.#after.get(jobId) !== first.jobId) {
      this.#app.log(`distributed job ${jobId}: its end follows that of ${first.jobId}, an earlier job of its folder`);
    }
    const outputDir = this.#store.job(jobId).output_dir;
    this.#records.waits(jobId, followsText(outputDir, first.jobId, first.ended));
    this.#after.set(jobId, first.jobId);
    return false;
  }

  /** Takes up the ends that waited for the end of `jobId`, once it is no longer owed. */
  resumeFollowers(jobId) {
    if (this.#job.closed() || this.owes(this.#store.job(jobId))) return;
    for (const [follower, after] of this.#after) if (after === jobId) this.#records.resume(follower);
  }

  /** The job's end waits, for the reason `text`: it is taken up again at the records' next look. */
  waits(jobId, text) {
    this.#after.delete(jobId);
    this.#records.waits(jobId, text);
  }

  /** The job's end failed in its folder `outputDir` for `error`: it backs off (JobRecords.endFailed). */
  #failed(jobId, outputDir, error) {
    this.#after.delete(jobId);
    this.#records.endFailed(jobId, outputDir, error);
    return false;
  }

  /** Forgets what is kept of an ended job whose folder was let go. */
  forget(jobId) {
    this.#after.delete(jobId);
  }

  /**
   * Whether the job's folder refuses its records as the last look found it (JobRecords.lookNow looks now): the folder
   * or a file of its records still may not be written, or has no room, or the folder is out of reach. Temporaries left
   * behind, a row whose write failed once, and a refused sub-folder (which only uploads go to) keep nothing from it.
   */
  refuses(jobId) {
    if (this.#job.waiting(jobId) !== undefined) return true;
    const paths = [this.#store.job(jobId)?.output_dir, this.#job.held(jobId)?.path].filter((p) => p !== undefined);
    return this.#records.refusesRecords(jobId, paths);
  }

  /**
   * Lands the end of a job that ended, under its folder's lock: writes its due rows, then rewrites the manifest with
   * the rows it wrote first (manifest-merge.js) and writes its failed lists. Resolves with whether the end is
   * complete; when it is not, the job shows why (JobRecords.waiting) and is taken up again a while later.
   */
  land(jobId) {
    const records = this.#records;
    records.pay(jobId);
    return records.queue(jobId, async () => {
      const store = this.#store;
      const outputDir = store.job(jobId).output_dir;
      const waits = (error) => this.#failed(jobId, outputDir, error);
      const due = store.owedLines(jobId);
      if (due.length > 0) return waits(new Error(due[0].manifest_error ?? 'its rows are not written yet'));
      const manifest = this.#job.manifest(jobId);
      if (store.hasKeptRows(jobId) && this.#job.folder(jobId)) {
        // Ends land in the order their jobs were created, as local downloads one after another would leave them: a
        // later job's rows are the newest, its failed rows and lists included.
        const first = this.owes(store.job(jobId)) ? this.first(jobId) : undefined;
        if (first) return this.follows(jobId, first);
        try {
          const looked = await records.reconcileNow(jobId, manifest);
          // An end whose rewrite was in place before another writer's leaves that writer's rows and lists as they are.
          if (looked !== 'superseded') {
            if (looked !== 'ended' && store.hasKeptRows(jobId)) await mergeJobManifest(store, jobId, manifest);
            // After the manifest, as a local download's end writes them; an end taken up again after its lists failed
            // finds its manifest in place ('ended') and writes them again.
            await writeFailedLists(store, jobId, this.#job.folder(jobId), manifest.tracker);
            listed(store, jobId);
          }
        } catch (error) {
          this.#app.log(`distributed job ${jobId}: its manifest waits: ${error.message}`);
          return waits(unusableOf(error, outputDir));
        }
        await this.forgetRows(jobId);
      }
      this.#after.delete(jobId);
      records.landed(jobId);
      return true;
    });
  }

  /**
   * Gives up the end the job owes (a cancel of a job whose end waits): the job reads cancelled, saying what was not
   * written and why (givenUpText, `why(jobId)` the text it waited with), drops the rows it kept for that end, and lets
   * its folder go; later jobs' ends there go on. An end whose folder refuses nothing now (see refuses) is tried once
   * more first, for up to TRY_FIRST_MS: only what it still waits for after that try is given up. `rowsWaited`: the job
   * was cancelled before it ended, while its folder refused its rows; its end, which would only wait as they did, goes
   * with them, unless the folder is found fit meanwhile. Runs after the job's writes in flight. Resolves with true once
   * given up, false when the end is no longer owed (it landed meanwhile), WRITING when it waits for nothing but is
   * being written.
   */
  async giveUp(jobId, { rowsWaited = false } = {}) {
    // What the end waited for may be gone by now (room freed, a file made writable again): the failed lists a retry
    // needs are not dropped while they can be written. A try that outlasts its patience is an end being written.
    if (!rowsWaited && this.#records.waiting(jobId) !== undefined && !this.refuses(jobId)) {
      if (!(await this.#triedWithin(jobId, TRY_FIRST_MS))) return WRITING;
    }
    const given = await this.#records.queue(jobId, async () => {
      const store = this.#store;
      const job = store.job(jobId);
      if (!this.owes(job)) return false;
      // An end being written now, that waits for nothing, is let land: it is no wait to give up; nor is the end of a
      // job whose folder was found fit after the cancel, which lands as any cancelled job's does.
      if (rowsWaited ? !this.refuses(jobId) : this.#records.waiting(jobId) === undefined) return WRITING;
      const ending = endingOf(job.manifest_stamp);
      const text = givenUpText(job.output_dir, {
        due: store.dueRows(jobId, NAMED_ROWS),
        rewrite: !ending && store.hasKeptRows(jobId),
        lists: store.hasFailedTasks(jobId) && !job.manifest_stamp?.startsWith(LISTED),
        rowsWaited,
      }, this.#job.why(jobId));
      // Noted first, and at once: from then on the job owes nothing, and a start drops what is left of its rows.
      store.transaction(() => store.giveUpEnd(jobId, text, this.#app.now()));
      this.#app.log(`distributed job ${jobId}: ${text}`);
      while (store.transaction(() => store.dropEndRows(jobId, FORGET_SLICE)) > 0) await new Promise(setImmediate);
      this.#after.delete(jobId);
      this.#records.landed(jobId);
      return true;
    });
    // Its folder goes as any ended job's does, and the ends that followed it are taken up.
    if (given === true) await this.#job.ended(jobId);
    return given;
  }

  /** Lands the job's end (landLater); resolves with whether that was done within `ms`. */
  async #triedWithin(jobId, ms) {
    let timer;
    const patience = new Promise((resolve) => {
      timer = setTimeout(resolve, ms, false);
      timer.unref?.();
    });
    const landed = this.landLater(jobId).then(() => true, (error) => {
      this.#app.log(`distributed job ${jobId}: completing its record: ${error.message}`);
      return true;
    });
    try {
      return await Promise.race([landed, patience]);
    } finally {
      clearTimeout(timer);
    }
  }

  /** Forgets the rows the job wrote, a slice at a time. */
  async forgetRows(jobId) {
    // A row's removal costs its index entries as well: a quarter of a read's slice keeps each commit as short.
    while (this.#store.transaction(() => this.#store.forgetKeptRows(jobId, FORGET_SLICE)) > 0) {
      await new Promise(setImmediate);
    }
  }

  /**
   * Lands the end of an ended job (land) under its folder's lock, taken for the moment when the job no longer holds
   * it. A folder another job writes, or one out of reach, makes the job wait, looked at again a while later; one that
   * is gone keeps its due rows as they are for good.
   */
  landLater(jobId) {
    // One at a time per job: a follower taken up as the end it waited for completes may be due at a start too.
    let running = this.#landing.get(jobId);
    if (!running) {
      running = this.#landUnlocked(jobId).finally(() => this.#landing.delete(jobId));
      this.#landing.set(jobId, running);
    }
    return running;
  }

  async #landUnlocked(jobId) {
    const job = this.#job;
    if (!job.locked(jobId)) {
      // A folder found again has what a kill left there looked at first, as at a start (recover).
      if (!job.held(jobId) && job.waiting(jobId)) job.findAgain(jobId);
      const { folder, waiting } = job.checked(jobId);
      if (!folder && !waiting) {
        await this.forgetRows(jobId);
        job.letGo(jobId);
        this.resumeFollowers(jobId);
        return;
      }
      // Not even the lock is taken while an earlier job's end is still to land.
      const first = this.owes(this.#store.job(jobId)) ? this.first(jobId) : undefined;
      if (first) {
        this.follows(jobId, first);
        return;
      }
      const taken = folder
        ? await tryLockFolder(folder).catch((error) => ({ busy: error.message }))
        : { busy: waiting };
      if (!taken.lock) {
        this.waits(jobId, taken.busy ?? taken.unusable);
        return;
      }
      job.lockTaken(jobId, taken.lock);
      try {
        await this.#records.reconcile(jobId, job.manifest(jobId));
      } catch (error) {
        // The manifest cannot be looked at now: the lock goes back, and the job's end fails as any failure of it does
        // (its folder made unreadable meanwhile waits on the place refused; an I/O error reading the manifest, which
        // no look at the folder tells the end of, backs off).
        await job.unlock(jobId);
        const { output_dir: outputDir } = this.#store.job(jobId);
        this.#app.log(`distributed job ${jobId}: its manifest waits: ${inUserWords(error).message}`);
        this.#failed(jobId, outputDir, unusableOf(error, outputDir));
        return;
      }
    }
    // Gives the lock back once the end is complete, as for any job that ended.
    await job.ended(jobId);
  }
}
