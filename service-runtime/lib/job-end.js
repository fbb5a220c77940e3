// A distributed job's end in its output folder: whether it is still owed, the order in which the ends of one folder
// land, and landing it (its due rows, the manifest's rewrite with its rows first, its failed lists), under the folder's
// lock. The views, the cancel and the order all ask `owes`, so that a job reads as ended exactly when its end is there.
// The waits of an end that cannot land yet (a folder that cannot be written, a back-off) are JobRecords'. A cancel's
// end never waits: it writes what the folder takes at that moment and gives up the rest, saying exactly what (cancel).
// A cancel answered is kept with the job (it reads cancelled from then on), so that every later try of its end, after
// the answer or after a restart, is a cancel's.

import path from 'node:path';
import { MANIFEST_FILE } from './distributed-storage.js';
import { FAILED_LIST_FILE, FAILED_RETRIES_FILE, writeFailedLists } from './failed-lists.js';
import { tryLockFolder } from './folder-lock.js';
import { endingOf, LISTED, mergeJobManifest, ROW_SLICE } from './manifest-merge.js';
import { inTheWay } from './job-records.js';
import { inUserWords, unusableOf } from './user-folder.js';
import { JobState, isFinishedJob } from './states.js';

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

/**
 * What a cancelled job says while its end, which writes what its folder takes and gives up the rest, is still being
 * written into `outputDir`: it reads cancelled all the same.
 */
export const cancelEndText = (outputDir) =>
  `the job was cancelled; its end is being written into ${outputDir}: what the folder takes of its rows, the ` +
  'manifest\'s rewrite and the failed lists is written, and what it refuses is given up and named here';

/** What cancel answers while the job's end it tried is still being written after the wait: the cancel is taken. */
export const WRITING = 'writing';

// How many panoramas a given-up end names of its rows that were not written.
const NAMED_ROWS = 5;

const LISTS = [FAILED_LIST_FILE, FAILED_RETRIES_FILE];

/**
 * What a cancel gave up of the job's end in `outputDir`, each part with why where it is known (`why`, in the words of
 * the write that failed): `due` ({ count, panoids, why }: the rows not written into the manifest), `rewrite` ({ why },
 * the manifest's rewrite not done; without `why` it was not tried, its rows not all there), `lists` ([{ file, why }],
 * the failed lists not written) and `stale` (the list of them left holding an earlier run's while the other one is
 * this job's). `waited`: why the end waited when it could not be tried at all (its waiting text, whose first clause is
 * the reason).
 */
export function givenUpText(outputDir, { due, rewrite, lists = [], stale }, waited) {
  const manifest = path.join(outputDir, MANIFEST_FILE);
  // A reason's first clause: what follows it says what to do for a wait, which a given-up end no longer has.
  const because = (why) => (why ? ` (${why.split('; ')[0]})` : '');
  const unwritten = [];
  if (due?.count > 0) {
    const more = due.count > due.panoids.length ? ` and ${due.count - due.panoids.length} more` : '';
    unwritten.push(`the rows of ${due.count} panorama(s) (${due.panoids.join(', ')}${more}) were not written into ` +
      `${manifest}${because(due.why)}`);
  }
  if (rewrite) {
    unwritten.push(`${manifest} was not rewritten as its end leaves it${because(rewrite.why)}, so earlier rows of its ` +
      'panoramas stay beside its own');
  }
  if (lists.length === 2 && lists[0].why === lists[1].why) {
    unwritten.push(`its failed lists (${LISTS.join(', ')}) were not written${because(lists[0].why)}`);
  } else {
    for (const { file, why } of lists) unwritten.push(`${file} was not written${because(why)}`);
  }
  if (stale) {
    const [ours, theirs] = stale === FAILED_RETRIES_FILE ? LISTS : [...LISTS].reverse();
    const read = ours === FAILED_LIST_FILE ? ' (which a retry of failed panoramas reads first)' : '';
    unwritten.push(`the two failed lists now name different runs' failures: ${ours} this job's, ${theirs}${read} an ` +
      'earlier run\'s');
  }
  let reason = '';
  if (waited !== undefined) {
    const cut = waited.indexOf('; ');
    reason = `; it waited because ${cut < 0 ? waited : waited.slice(0, cut)}`;
  }
  return `the job was cancelled, and what its end could not write then was given up: ${unwritten.join('; ')}` +
    `${reason}. The images it published stay in ${outputDir}`;
}

/** `{ state }` once `running` resolves with the state, or undefined when `ms` passes first. */
async function within(running, ms) {
  let timer;
  const patience = new Promise((resolve) => {
    timer = setTimeout(resolve, ms);
    timer.unref?.();
  });
  try {
    return await Promise.race([running.then((state) => ({ state })), patience]);
  } finally {
    clearTimeout(timer);
  }
}

/** Why a write of a file of the job's records failed: what stands at its name, else the OS's words. */
function whyNotWritten(error) {
  const standing = inTheWay(error);
  return standing ? `${standing.place} ${standing.what}` : inUserWords(error).message;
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
  // The jobs whose end a cancel is for (see cancel) while it runs, and those cancels, by job.
  #asked = new Set();
  #cancels = new Map();
  // The failed list an end put in place before the other one failed, by job, until its end lands or is given up.
  #listsWritten = new Map();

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
    this.#listsWritten.delete(jobId);
  }

  /**
   * Lands the end of a job that ended, under its folder's lock: writes its due rows, then rewrites the manifest with
   * the rows it wrote first (manifest-merge.js) and writes its failed lists. Resolves with whether the end is
   * complete; when it is not, the job shows why (JobRecords.waiting) and is taken up again a while later. The end of
   * a job that a cancel ended, or that a cancel found waiting, does not wait: it writes what the folder takes and gives
   * up the rest (#salvage).
   */
  land(jobId) {
    const records = this.#records;
    records.pay(jobId);
    return records.queue(jobId, async () => {
      if (this.#salvages(jobId)) return this.#salvage(jobId);
      const landed = await this.#landWhole(jobId);
      // A cancel came while the end was tried: what did not land is the cancel's to write or give up now, not to wait.
      if (landed !== true && this.#salvages(jobId)) return this.#salvage(jobId);
      return landed;
    });
  }

  /** The end of `land` that a cancel is not for: all of it lands, or the job waits and it is tried again. */
  async #landWhole(jobId) {
    const records = this.#records;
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
        // A list put in place before the other failed is this job's from then on, whatever becomes of the end.
        if (error.written) this.#listsWritten.set(jobId, error.written);
        this.#app.log(`distributed job ${jobId}: its manifest waits: ${error.message}`);
        return waits(unusableOf(error, outputDir));
      }
      await this.forgetRows(jobId);
    }
    this.#landed(jobId);
    return true;
  }

  /** Whether the job's end is a cancel's: a cancelled job's, or one a cancel found waiting (cancel). */
  #salvages(jobId) {
    return this.#asked.has(jobId) || this.#store.job(jobId)?.state === JobState.cancelled;
  }

  /**
   * The end of a job a cancel is for, under its folder's lock (after its due rows' write, see land): whatever the
   * folder takes now is written, each part on its own as a local download's end writes its record files (its rows,
   * the manifest's rewrite, each failed list, the rows still due listed too), and what it refuses is given up, the
   * job reading cancelled and saying what was not written and why (givenUpText). An end that follows an earlier
   * job's is not written before it, nor one without the folder's lock: the cancel gives it up whole. Resolves with
 * true once landed or given up, else false.
   */
  async #salvage(jobId) {
    const store = this.#store;
    const records = this.#records;
    const job = store.job(jobId);
    if (!this.owes(job)) {
      this.#landed(jobId);
      return true;
    }
    const first = this.first(jobId);
    if (first) return this.follows(jobId, first);
    const outputDir = job.output_dir;
    const folder = this.#job.folder(jobId);
    // Written only under the folder's lock: without it, the cancel gives the end up whole.
    if (!folder) return false;
    const manifest = this.#job.manifest(jobId);
    const left = { lists: [] };
    const rowsDue = store.hasDueRows(jobId);
    let superseded = false;
    if (rowsDue) {
      left.due = { ...store.dueRows(jobId, NAMED_ROWS), why: store.unwrittenReason(jobId) };
      // The rewrite puts the job's rows first: with some of them not written, it is not done.
      if (store.hasKeptRows(jobId) && !endingOf(job.manifest_stamp)) left.rewrite = {};
    } else if (store.hasKeptRows(jobId)) {
      try {
        const looked = await records.reconcileNow(jobId, manifest);
        superseded = looked === 'superseded';
        if (!superseded && looked !== 'ended' && store.hasKeptRows(jobId)) await mergeJobManifest(store, jobId, manifest);
      } catch (error) {
        left.rewrite = { why: unusableOf(inUserWords(error), outputDir).message };
      }
    }
    // Another writer's end came after this one's rewrite: its lists are the newest, and stay.
    if (!superseded) {
      try {
        const { unwritten } = await writeFailedLists(store, jobId, folder, manifest.tracker, { due: rowsDue, each: true });
        left.lists = unwritten.map(({ file, error }) => ({ file, why: whyNotWritten(error) }));
      } catch (error) {
        // The lists could not be made at all (the job's rows could not be read): neither is written.
        const why = inUserWords(error).message;
        left.lists = LISTS.map((file) => ({ file, why }));
      }
      left.stale = this.#staleList(folder, left.lists);
    }
    if (left.lists.length === 0 && !left.due && !left.rewrite) {
      if (!superseded) listed(store, jobId);
      await this.forgetRows(jobId);
      this.#landed(jobId);
    } else {
      await this.#giveUpNow(jobId, left);
    }
    return true;
  }

  /**
   * Which list of the two stays an earlier run's beside one this job's end just wrote (`unwritten`: the lists it did
   * not write): the one not written, while a file of its name is there. Undefined when the two name one run.
   */
  #staleList(folder, unwritten) {
    if (unwritten.length !== 1) return undefined;
    try {
      return folder.lstat(unwritten[0].file)?.isFile() ? unwritten[0].file : undefined;
    } catch {
      return undefined;
    }
  }

  /**
   * Gives up what is `left` of the job's end (givenUpText's parts; `waited`, its waiting text when it was not tried):
   * the job reads cancelled, saying what was not written and why, and drops the rows it kept for that end. Runs in
   * the job's turn of writes.
   */
  async #giveUpNow(jobId, left, waited) {
    const store = this.#store;
    const text = givenUpText(store.job(jobId).output_dir, left, waited);
    // Noted first, and at once: from then on the job owes nothing, and a start drops what is left of its rows.
    store.transaction(() => store.giveUpEnd(jobId, text, this.#app.now()));
    this.#app.log(`distributed job ${jobId}: ${text}`);
    while (store.transaction(() => store.dropEndRows(jobId, FORGET_SLICE)) > 0) await new Promise(setImmediate);
    this.#landed(jobId);
  }

  #landed(jobId) {
    this.#after.delete(jobId);
    this.#listsWritten.delete(jobId);
    this.#records.landed(jobId);
  }

  /**
   * A cancel of the job, once it reads cancelled (or, ended before, owes its end): the job's end is tried now, under
   * its folder's lock, and writes whatever the folder takes, giving up the rest (#salvage), whatever refused before.
   * An end that cannot be tried at all (its folder busy or out of reach, an earlier job's end to land first) is given
   * up whole. A second cancel meanwhile joins the first's. Resolves with the job's state once its end is done, or
   * WRITING when the try outlasts the service's cancelAnswerMs: then the cancel is taken and kept with the job, which
   * reads cancelled from then on, and its end goes on as a cancel's, after a restart too (endCancelled).
   */
  async cancel(jobId) {
    let running = this.#cancels.get(jobId);
    if (!running) {
      // Before anything of the end is written, which may already be on its way.
      this.#asked.add(jobId);
      running = this.endCancelled(jobId).finally(() => {
        this.#cancels.delete(jobId);
        this.#asked.delete(jobId);
      });
      this.#cancels.set(jobId, running);
    }
    const done = await within(running, this.#app.config.cancelAnswerMs);
    if (done) return done.state;
    // Answered as taken: kept with the job in this very step, so that no later try of its end is anything but a cancel's.
    const job = this.#store.job(jobId);
    if (job && job.state !== JobState.cancelled) {
      this.#store.transaction(() => this.#store.cancelJob(jobId, this.#app.now()));
      this.#app.log(`distributed job ${jobId} cancelled while its end is written`);
    }
    return WRITING;
  }

  /**
   * The end of a cancelled job, or of an ended one a cancel is for, as the cancel has it: tried once (landLater, which
   * writes what the folder takes and gives up the rest), then given up whole if it still could not be tried. Run by
   * cancel, and at a start for a cancelled job whose end a stop left owed. Resolves with the job's state.
   */
  async endCancelled(jobId) {
    if (this.owes(this.#store.job(jobId))) {
      await this.landLater(jobId).catch((error) =>
        this.#app.log(`distributed job ${jobId}: completing its record: ${error.message}`));
      if (this.owes(this.#store.job(jobId))) await this.#giveUpWhole(jobId);
    }
    return this.#store.job(jobId)?.state;
  }

  /**
   * Gives up the end the job owes without writing any of it, saying why it waited (`why(jobId)`), and lets its folder
   * go; later jobs' ends there go on. Runs after the job's writes in flight.
   */
  async #giveUpWhole(jobId) {
    const given = await this.#records.queue(jobId, async () => {
      const store = this.#store;
      const job = store.job(jobId);
      if (!this.owes(job)) return false;
      const waited = this.#job.why(jobId);
      const written = this.#listsWritten.get(jobId) ?? [];
      const lists = store.hasFailedTasks(jobId) && !job.manifest_stamp?.startsWith(LISTED)
        ? LISTS.filter((file) => !written.includes(file)).map((file) => ({ file })) : [];
      const held = this.#job.held(jobId);
      await this.#giveUpNow(jobId, {
        due: store.dueRows(jobId, NAMED_ROWS),
        rewrite: !endingOf(job.manifest_stamp) && store.hasKeptRows(jobId) ? {} : undefined,
        lists,
        stale: held && written.length > 0 ? this.#staleList(held, lists) : undefined,
      }, waited);
      return true;
    });
    // Its folder goes as any ended job's does, and the ends that followed it are taken up.
    if (given === true) await this.#job.ended(jobId);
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
      // A cancel's end meets an unusable manifest as it writes, and writes what else the folder takes.
      const taken = folder
        ? await tryLockFolder(folder, { manifest: !this.#salvages(jobId) }).catch((error) => ({ busy: error.message }))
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
        // no look at the folder tells the end of, backs off). A cancel's end writes what else the folder takes.
        if (this.#salvages(jobId)) {
          this.#app.log(`distributed job ${jobId}: its manifest cannot be looked at: ${inUserWords(error).message}`);
          await job.ended(jobId);
          return;
        }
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
