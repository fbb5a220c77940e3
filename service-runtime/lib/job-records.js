// A distributed job's record in its output folder: the manifest rows of its tasks, written as the tasks complete and
// kept due in the database until all their bytes are in the manifest; and the waits of a job whose folder cannot be
// written for a while (a folder made read-only, a drive mounted read-only, a full disk), or whose end cannot land yet,
// which goes on by itself once it can. The end itself is job-end.js's.

import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { MANIFEST_FILE, discardIn } from './distributed-storage.js';
import { recordedNameOf } from './folder-manifest.js';
import { reconcileJobRows } from './manifest-reconcile.js';
import {
  NotAFolder,
  UnusableFile,
  inUserWords,
  isReadRefusal,
  isRenameRefusal,
  refusedPlace,
  tryWrite,
  unusableOf,
} from './user-folder.js';
import { isFinishedJob } from './states.js';
import { isNoSpace, isNotWritable, systemWords } from './system-errors.js';
import { filterInTurns, nextTurn } from './turns.js';

// Rows that take a name over are written by rewriting the whole manifest: those that come within this long of the last
// rewrite wait, and go together, in the next one (or at the job's end).
export const REWRITE_EVERY_MS = 1_000;
// How often a job that waits for its folder to be writable looks again.
export const LOOK_AGAIN_MS = 5_000;
// An ended job's record that fails to be completed for another reason (an I/O error) is tried again after
// LOOK_AGAIN_MS, then twice as long after each failure, up to this: each try reads the whole manifest. One that
// waits on its folder is tried once a look finds the folder fit, and backs off the same way when the look was wrong.
export const MAX_RECORD_RETRY_MS = 5 * 60_000;
// The least room a look asks of a folder that had none: what was refused may have been a few bytes (a claim, a row)
// of a job whose next upload takes megabytes, and a folder looked at as fit hands its tasks out again.
export const MIN_ROOM_BYTES = 1 << 20;
// How many due rows are appended in one write, and marked written in one commit: a few milliseconds' work.
export const WRITE_SLICE = 256;

/** How long an ended job's record waits after its `tries`-th failure in a row. */
export const recordRetryMs = (tries) => Math.min(LOOK_AGAIN_MS * 2 ** Math.max(0, tries - 1), MAX_RECORD_RETRY_MS);

/** Whether `error` is a condition of the folder that a look tells the end of: it may not be written, or has no room. */
export const isFolderCondition = (error) => isNotWritable(error) || isNoSpace(error);

/** Why a job waits: its folder `outputDir` may not be written, for the OS's reason (`error`'s words). */
export const folderNotWritableText = (outputDir, error) =>
  `${outputDir} cannot be written just now (${systemWords(error)}); the job waits, and goes on by itself once the folder ` +
  'can be written again (make it writable for the controller service, or cancel the job)';

/** Why a job waits: the file `place` of its folder may not be read (mode 0200), for the OS's reason (`error`'s words). */
export const notReadableText = (place, error) =>
  `${place} cannot be read just now (${systemWords(error)}); the job waits, and goes on by itself once it can be ` +
  'read again (make it readable for the controller service, or cancel the job)';

/** Why a job waits: the disk (or the quota) of its folder `place` has no room left (`error`'s words). */
export const folderFullText = (place, error) =>
  `${place} has no room left just now (${systemWords(error)}); the job waits, and goes on by itself once there is room ` +
  'again (free space on the drive it is on, or cancel the job)';

/** Why a job waits: its folder `place` refused it for another reason of the system's (`error`'s words). */
export const folderFaultText = (place, error) =>
  `${place} cannot be used just now (${systemWords(error)}); the job waits, and goes on by itself once it can be ` +
  '(check the drive it is on, or cancel the job)';

/** Why a temporary an ended job wrote in `place` is still there. */
const tempLeftText = (place, error) =>
  `${place} cannot be written just now (${systemWords(error)}); the temporary files the job left there are removed by ` +
  'themselves once it can be (make it writable for the controller service)';

/**
 * Why an ended job's record (its manifest's rewrite, its failed lists) is not complete yet, and when it is tried
 * again (`at`, the app's clock). A failure met in reading names no file of its own: the words say what was done.
 */
const recordWaitsText = (outputDir, error, at) =>
  `the manifest and failed lists of ${outputDir} could not be completed (${error.message}); the job's rows wait, ` +
  `and are written by themselves: tried again at ${new Date(at).toISOString()}, and less often while it fails (at ` +
  `least once every ${MAX_RECORD_RETRY_MS / 60_000} minutes)`;

/**
 * Why an ended job's end waits: `place`, where it puts a file of its records (the manifest, a failed list), `what`
 * (is a folder); tried again at `at` (the app's clock), or as soon as a look finds it gone.
 */
const inTheWayText = (place, what, at) =>
  `${place} ${what}, where the job's end puts a file of its records; the end waits, and is done by itself once that ` +
  `is gone (move or remove ${place}, or cancel the job to give the end up): looked at every ` +
  `${LOOK_AGAIN_MS / 1000} s, and tried again at ${new Date(at).toISOString()} at the latest`;

/**
 * What stands where an ended job's end puts a file of its records and is no file (a folder at a failed list's name,
 * or at the manifest's: an UnusableFile), as { place, what }; else undefined.
 */
export function inTheWay(error) {
  if (error instanceof UnusableFile) {
    return { place: path.join(error.folder, error.relative), what: 'is not a regular file' };
  }
  return error?.code === 'EISDIR' && error.doing === 'replacing' ? { place: error.file, what: 'is a folder' } : undefined;
}

/** `place` (a path as a user reads it) relative to the output folder `outputDir`: '' for it, or for any other. */
function relativeTo(outputDir, place) {
  const relative = path.relative(outputDir, place);
  return relative.startsWith('..') || path.isAbsolute(relative) ? '' : relative;
}

// How many due rows' names one look at their claims takes.
const HOLDERS_BATCH = 512;

/**
 * One per runner. `job` is what it asks of the runner: folder(jobId), the Folder the job holds while it holds the
 * folder's lock (else undefined); held(jobId), the Folder it holds at all; manifest(jobId), its FolderManifest;
 * settle(jobId), to bring the job's state in line once rows are written; resume(jobId), to take up a job whose
 * folder can be written again; closed(), whether the service stops. The end itself (when it is owed, its order,
 * landing it) is JobEnds' (job-end.js): what it asks here is the writes it follows and the waits it makes.
 */
export class JobRecords {
  #app;
  #store;
  #job;
  // Each job's writes of its due rows, one after another (see pay): { chain, rewroteAt, timer }.
  #writers = new Map();
  // Jobs whose folder may not be written now: { text, full, places }, why (shown as the job's waiting text), whether
  // that is a lack of room, and the places refused (paths as a user reads them: the folder, a sub-folder, a file), each
  // with { room, read }: the room it must have (0: written at all), or that it must be read, which each look tries.
  #blocked = new Map();
  // Ended jobs whose record is not complete yet: { text, at, error, outputDir, standing }, why and when it is tried
  // again (the app's clock), what failed last, and what stands in its way (a folder at a list's name, relative to the
  // output folder), looked at until it is gone.
  #owing = new Map();
  // How many times in a row each ended job's record failed to be completed (recordRetryMs).
  #failedTries = new Map();
  // Jobs whose refused place a look found refusing still, until a look finds it fit.
  #refusedAtLook = new Set();
  // Temporaries whose removal the folder refused, by job: [{ temp, written }], removed once it can be written.
  #left = new Map();
  // Why a job's temporaries are still there, once a look failed to remove them.
  #leftWhy = new Map();
  #timer = null;

  constructor(app, store, job) {
    this.#app = app;
    this.#store = store;
    this.#job = job;
  }

  /** Why the job waits for its folder's record, or undefined. */
  waiting(jobId) {
    return this.#blocked.get(jobId)?.text ?? this.#owing.get(jobId)?.text ?? this.#leftWhy.get(jobId);
  }

  /** Whether temporaries of the job wait to be removed: its folder is to be held until they are. */
  leavesTemps(jobId) {
    return this.#left.has(jobId);
  }

  /** Whether the job's folder may not be written now: no task of it is handed out, and no attempt counts. */
  blocked(jobId) {
    return this.#blocked.has(jobId);
  }

  /** Whether what the job waits for now is room in its folder. */
  lacksRoom(jobId) {
    return this.#blocked.get(jobId)?.full === true;
  }

  /**
   * Takes note of a write into the job's folder `outputDir` refused for good reason of the folder (isNotWritable, or
   * no room: isNoSpace), or failed for another of the system's (an I/O error): the job waits until the place refused
   * (the folder, one of its sub-folders, a file: refusedPlace) can be written, and for no room until it has `room`
   * bytes free (what the refused write wanted, MIN_ROOM_BYTES at least). Returns the text the job shows, which names
   * that place.
   */
  notWritable(jobId, outputDir, error, { room = 0 } = {}) {
    inUserWords(error);
    const place = this.#placeOf(outputDir, error);
    const text = this.#textFor(place, error);
    const blocked = this.#blocked.get(jobId) ?? { text, full: false, places: new Map() };
    if (!this.#blocked.has(jobId)) this.#app.log(`distributed job ${jobId} waits: ${text}`);
    blocked.text = text;
    blocked.full = isNoSpace(error);
    const wanted = blocked.full ? Math.max(MIN_ROOM_BYTES, room) : 0;
    // A file that refused to be replaced is looked at through its folder: a rename asks nothing of the file that a
    // look can tell (an immutable file), while opening it to write asks what the rename does not (a file of another
    // user's). An ended job's end then backs off (endFailed) while the file still refuses.
    const looked = isRenameRefusal(error) && place !== outputDir ? path.dirname(place) : place;
    const earlier = blocked.places.get(looked);
    blocked.places.set(looked, {
      room: Math.max(earlier?.room ?? 0, wanted),
      read: earlier?.read === true || isReadRefusal(error),
    });
    this.#blocked.set(jobId, blocked);
    this.#watch();
    return text;
  }

  /** Where in `outputDir` the error was refused: the place the door names, else `otherwise`. */
  #placeOf(outputDir, error, otherwise = outputDir) {
    const place = refusedPlace(error);
    return place !== undefined && (place === outputDir || relativeTo(outputDir, place) !== '') ? place : otherwise;
  }

  #textFor(place, error) {
    if (isNoSpace(error)) return folderFullText(place, error);
    if (isReadRefusal(error) && isNotWritable(error)) return notReadableText(place, error);
    return isNotWritable(error) ? folderNotWritableText(place, error) : folderFaultText(place, error);
  }

  /** An ended job's record waits, for the reason `text`: the job is taken up again (resume) at the next look. */
  waits(jobId, text) {
    this.#owing.set(jobId, { text, at: -Infinity });
    this.#watch();
  }

  /**
   * An ended job's record failed to be completed in its folder `outputDir` for `error`. It is tried again after a
   * wait that doubles with each failure in a row (recordRetryMs), since each try reads the whole manifest under the
   * folder's lock. A condition of the folder (isFolderCondition) is looked at besides, every LOOK_AGAIN_MS at the cost
   * of a small file made there, and the record waits for the look too: a folder made writable again goes on at the
   * first look after the wait, and one whose look finds it fit while the record still fails (a file refusing to be
   * replaced) is tried no more often than any other failure. The job shows why.
   */
  endFailed(jobId, outputDir, error) {
    const tries = (this.#failedTries.get(jobId) ?? 0) + 1;
    this.#failedTries.set(jobId, tries);
    const at = this.#app.now() + recordRetryMs(tries);
    const standing = inTheWay(error);
    if (isFolderCondition(error)) {
      // A rewrite of the manifest writes it whole again.
      const text = this.notWritable(jobId, outputDir, error, { room: this.#manifestBytes(jobId) });
      this.#owing.set(jobId, { text, at, error, outputDir });
    } else if (standing && relativeTo(outputDir, standing.place) !== '') {
      // Looked at besides: the end is tried again as soon as what stands there is gone.
      const text = inTheWayText(standing.place, standing.what, at);
      this.#owing.set(jobId, { text, at, outputDir, standing: relativeTo(outputDir, standing.place) });
    } else {
      this.#owing.set(jobId, { text: recordWaitsText(outputDir, inUserWords(error), at), at, error, outputDir });
    }
    this.#watch();
  }

  /** The size of the job's manifest now, or 0 when it cannot be told. */
  #manifestBytes(jobId) {
    try {
      return this.#job.held(jobId)?.lstat(MANIFEST_FILE)?.size ?? 0;
    } catch {
      return 0;
    }
  }

  /** A temporary of the job whose removal failed: it stays on record, and goes once the folder can be written. */
  leftBehind(jobId, temp, written) {
    const left = this.#left.get(jobId) ?? [];
    left.push({ temp, written });
    this.#left.set(jobId, left);
    this.#watch();
  }

  #watch() {
    if (this.#timer !== null || this.#job.closed()) return;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#lookAgain();
    }, LOOK_AGAIN_MS);
    this.#timer.unref?.();
  }

  /**
   * Looks again at each job that waits: one whose places refused can be written is taken up again, what it left
   * behind removed; an ended job's record that failed otherwise is tried again once its wait is over.
   */
  #lookAgain() {
    if (this.#job.closed()) return;
    const now = this.#app.now();
    for (const jobId of new Set([...this.#blocked.keys(), ...this.#left.keys()])) this.#lookAt(jobId, now);
    for (const [jobId, owing] of this.#owing) {
      if (owing.standing !== undefined && now < owing.at && !this.#stillStands(jobId, owing.standing)) owing.at = now;
      if (!this.#blocked.has(jobId) && now >= owing.at) this.#resume(jobId);
    }
    if (this.#blocked.size + this.#owing.size + this.#left.size > 0) this.#watch();
  }

  /**
   * Looks at the job's folder now, as the next look would: the places it refused are tried again, and once they can
   * be written the job is taken up, what it left behind removed. A cancel asks this first, so that it decides from
   * what the folder says at that moment rather than from what the last look found up to LOOK_AGAIN_MS before. The
   * look writes a small file into each place refused: it is not to be made inside a transaction.
   */
  lookNow(jobId) {
    if (this.#job.closed() || !(this.#blocked.has(jobId) || this.#left.has(jobId))) return;
    this.#lookAt(jobId, this.#app.now());
  }

  /** One job's part of a look (see #lookAgain) at the app's time `now`. */
  #lookAt(jobId, now) {
    const folder = this.#job.held(jobId);
    if (!folder) return;
    const wasBlocked = this.#blocked.has(jobId);
    if (wasBlocked && !this.#writable(jobId, folder)) return;
    this.#blocked.delete(jobId);
    const hadLeft = this.#left.has(jobId);
    this.#removeLeft(jobId, folder);
    if (wasBlocked) this.#app.log(`distributed job ${jobId}: its output folder can be written again`);
    const owing = this.#owing.get(jobId);
    // An ended job's record is tried again by the look: at once when a look saw its place refuse and now finds it fit,
    // else once its wait is over, saying when until then.
    if (owing && wasBlocked && this.#refusedAtLook.has(jobId)) owing.at = now;
    else if (owing?.error && now < owing.at) owing.text = recordWaitsText(owing.outputDir, owing.error, owing.at);
    this.#refusedAtLook.delete(jobId);
    // An ended job kept its folder for its temporaries alone: taken up, it lets the folder go.
    if (!owing && (wasBlocked || (hadLeft && !this.#left.has(jobId)))) this.#resume(jobId);
  }

  /** Whether what stood at `relative` of the job's folder, in its end's way, is still no file there. */
  #stillStands(jobId, relative) {
    try {
      const stat = this.#job.held(jobId)?.lstat(relative);
      return stat !== undefined && stat !== null && !stat.isFile();
    } catch {
      return true;
    }
  }

  /** Takes the job up again (the runner's resume), on a turn of its own; a failure is logged. */
  resume(jobId) {
    this.#resume(jobId);
  }

  #resume(jobId) {
    Promise.resolve(this.#job.resume(jobId)).catch((error) =>
      this.#app.log(`distributed job ${jobId}: taking it up again: ${error.message}`));
  }

  /**
   * Whether each place the job's folder refused can be written now (tryWrite); the first that cannot gives the job's
   * text, naming where it was refused this time. A place that is no longer a folder or a file of the job's is not
   * waited on: what meets it is told its own way.
   */
  #writable(jobId, folder) {
    const blocked = this.#blocked.get(jobId);
    for (const [place, { room, read }] of [...blocked.places]) {
      try {
        tryWrite(folder, relativeTo(folder.path, place), { room, read });
      } catch (error) {
        if (!(error instanceof NotAFolder || error instanceof UnusableFile)) {
          // Seen refusing by a look: the look that finds it fit again is one an ended job's end can trust.
          this.#refusedAtLook.add(jobId);
          if (read) error.reading = true;
          // A look for room names the place waited on, rather than its probe's own name.
          const at = isNoSpace(error) ? place : this.#placeOf(folder.path, error, place);
          blocked.text = this.#textFor(at, error);
          blocked.full = isNoSpace(error);
          return false;
        }
      }
      blocked.places.delete(place);
    }
    return true;
  }

  #removeLeft(jobId, folder) {
    const left = this.#left.get(jobId) ?? [];
    this.#left.delete(jobId);
    this.#leftWhy.delete(jobId);
    for (const { temp, written } of left) {
      try {
        discardIn(folder, temp, written);
        this.#store.transaction(() => this.#store.forgetTemp(temp));
      } catch (error) {
        this.leftBehind(jobId, temp, written);
        inUserWords(error);
        this.#leftWhy.set(jobId, tempLeftText(this.#placeOf(folder.path, error), error));
      }
    }
  }

  /** Forgets what is kept of an ended job whose folder was let go. */
  forget(jobId) {
    this.#owing.delete(jobId);
    this.#refusedAtLook.delete(jobId);
    this.#failedTries.delete(jobId);
    this.#blocked.delete(jobId);
    this.#left.delete(jobId);
    this.#leftWhy.delete(jobId);
    if (this.#writers.get(jobId)?.timer === null) this.#writers.delete(jobId);
  }

  /** Stops every timer, once no row is being written; resolves then. */
  async stop() {
    clearTimeout(this.#timer);
    this.#timer = null;
    for (const writer of this.#writers.values()) clearTimeout(writer.timer);
    await Promise.all([...this.#writers.values()].map((writer) => writer.chain));
  }

  /**
   * Writes the job's due manifest rows, and marks each written once all its bytes are in the manifest. Resolves once
   * the rows that go now are written, or failed to be: one that cannot be written (a full disk, a manifest that is no
   * file) stays due with the reason, which the job shows, for the job's next write, its end or the next start. Rows
   * that take a name over go by a rewrite of the whole manifest, at most one each REWRITE_EVERY_MS and one at the
   * job's end: those that come between wait for it, due. The job ends only once its rows are written or failed.
   * One job's writes run one after another, and only while it holds its folder's lock.
   */
  pay(jobId) {
    return this.#then(jobId, (writer) => this.#writeDueRows(jobId, writer));
  }

  #then(jobId, work) {
    let writer = this.#writers.get(jobId);
    if (!writer) {
      writer = { chain: Promise.resolve(), rewroteAt: -Infinity, timer: null };
      this.#writers.set(jobId, writer);
    }
    const round = writer.chain.then(() => work(writer));
    writer.chain = round.then(() => {}, (error) =>
      this.#app.log(`distributed job ${jobId}: writing its manifest rows: ${error.stack}`));
    return round.catch(() => false);
  }

  /** Runs `work(writer)` after the job's writes in flight; resolves with its outcome, false when it failed. */
  queue(jobId, work) {
    return this.#then(jobId, work);
  }

  /** The end of the job landed: nothing of its record waits any longer. */
  landed(jobId) {
    this.#owing.delete(jobId);
    this.#refusedAtLook.delete(jobId);
    this.#failedTries.delete(jobId);
    this.#blocked.delete(jobId);
  }

  /**
   * Which of the job's rows are still the newest of their panoramas, once another writer may have changed the
   * manifest since the job last looked (manifest-reconcile.js). Called whenever the job takes its folder's lock again;
   * its writes and its end look themselves. Runs after the job's writes in flight.
   */
  reconcile(jobId, manifest) {
    // A manifest that cannot be looked at is the caller's to handle (its lock goes back, and the job waits).
    return this.#then(jobId, () => this.#reconcile(jobId, manifest).then(() => null, (error) => error))
      .then((error) => {
        if (error) throw error;
      });
  }

  /** reconcile, for work already queued after the job's writes (queue). */
  reconcileNow(jobId, manifest) {
    return this.#reconcile(jobId, manifest);
  }

  async #reconcile(jobId, manifest) {
    const folder = this.#job.folder(jobId);
    if (!folder) return false;
    const looked = await reconcileJobRows(this.#store, jobId, manifest, folder);
    if (looked === 'ended') this.#app.log(`distributed job ${jobId}: its manifest's rewrite at its end was done`);
    else if (looked === 'superseded') {
      this.#app.log(`distributed job ${jobId}: its manifest's rewrite at its end was done, and another writer's since`);
    }
    else if (looked) this.#app.log(`distributed job ${jobId}: its manifest was changed by another writer since it last looked`);
    return looked;
  }

  async #writeDueRows(jobId, writer) {
    const store = this.#store;
    // Only a job that holds its folder's lock writes there: without it (its folder was busy after a restart) its rows
    // wait for the lock, which pays them once taken.
    const folder = this.#job.folder(jobId);
    const owed = folder ? store.owedLines(jobId) : [];
    if (owed.length > 0) {
      // A row left due (its write failed) whose name another panorama took over since records a file that is no
      // longer its panorama's. It is dropped before anything is written, so that no restart can bring it back.
      const stale = await this.#takenFrom(folder, owed);
      if (stale.length > 0) store.transaction(() => stale.forEach((t) => store.dropDue(t.task_id)));
      const dropped = new Set(stale);
      let due = owed.filter((t) => !dropped.has(t));
      const manifest = this.#job.manifest(jobId);
      let takeovers = [];
      try {
        await manifest.load();
        // Rows a newer writer recorded meanwhile win over the due ones of their panoramas.
        if (await this.#reconcile(jobId, manifest)) due = store.owedLines(jobId);
        takeovers = await filterInTurns(due, (t) => manifest.takesOver(t.manifest_line));
      } catch (error) {
        await this.#unwritten(jobId, manifest, due, error);
        takeovers = null;
      }
      if (takeovers !== null) {
        const taking = new Set(takeovers);
        const appended = due.filter((t) => !taking.has(t));
        if (appended.length > 0) await this.#writeRows(jobId, manifest, appended);
        if (takeovers.length > 0) {
          const wait = writer.rewroteAt + REWRITE_EVERY_MS - performance.now();
          if (wait <= 0 || this.#endingJob(jobId)) {
            clearTimeout(writer.timer);
            writer.timer = null;
            await this.#writeRows(jobId, manifest, takeovers, { rewrite: true });
            writer.rewroteAt = performance.now();
          } else if (writer.timer === null && !this.#job.closed()) {
            writer.timer = setTimeout(() => {
              writer.timer = null;
              this.pay(jobId);
            }, wait);
          }
        }
      }
    }
    store.transaction(() => {
      if (store.job(jobId)) this.#job.settle(jobId);
    });
  }

  /** Whether the job has nothing left to run: its rows are written now rather than wait for the next rewrite. */
  #endingJob(jobId) {
    const job = this.#store.job(jobId);
    return this.#job.closed() || !job || isFinishedJob(job.state) || !this.#store.hasOpenTasks(jobId);
  }

  /**
   * Writes the tasks' due rows and marks each written, or keeps why they could not be. Appended rows go WRITE_SLICE at
   * a time, each slice written and then marked in a commit of its own, with a turn of other work between two; a
   * `rewrite` (rows that take names over) is one write of them all, marked a slice at a time after it. Whatever a kill
   * between two slices leaves is the last rows of the manifest, still due: the next start finds them there
   * (missingManifestLines), so each row is written once.
   */
  async #writeRows(jobId, manifest, tasks, { rewrite = false } = {}) {
    const step = rewrite ? tasks.length : WRITE_SLICE;
    for (let from = 0; from < tasks.length; from += step) {
      if (from > 0) await nextTurn();
      const written = tasks.slice(from, from + step);
      try {
        await manifest.write(written.map((t) => t.manifest_line));
      } catch (error) {
        await this.#unwritten(jobId, manifest, tasks.slice(from), error);
        return;
      }
      const stamp = manifest.knownStamp();
      for (let at = 0; at < written.length; at += WRITE_SLICE) {
        if (at > 0) await nextTurn();
        this.#store.transaction(() => {
          this.#store.markAllWritten(jobId, written.slice(at, at + WRITE_SLICE).map((t) => t.task_id));
          this.#store.setManifestStamp(jobId, stamp);
        });
      }
    }
  }

  async #unwritten(jobId, manifest, tasks, error) {
    const outputDir = path.dirname(manifest.file);
    const reason = unusableOf(inUserWords(error), outputDir).message;
    this.#app.log(`distributed job ${jobId}: ${tasks.length} manifest row(s) wait: ${reason}`);
    const now = this.#app.now();
    if (isFolderCondition(error)) {
      const room = tasks.reduce((sum, t) => sum + Buffer.byteLength(t.manifest_line) + 1, 0);
      this.notWritable(jobId, this.#store.job(jobId)?.output_dir ?? outputDir, error, { room });
    }
    for (let at = 0; at < tasks.length; at += WRITE_SLICE) {
      if (at > 0) await nextTurn();
      this.#store.transaction(() => {
        for (const t of tasks.slice(at, at + WRITE_SLICE)) this.#store.markUnwritten(t.task_id, reason, now);
      });
    }
  }

  /**
   * The due rows (of owedLines) that are success or exists rows naming a file another panorama's claim holds; a claim
   * unread holds none. Asked a batch at a time through the app's looks (folder-looks.js): a rerun owes thousands at
   * once.
   */
  async #takenFrom(folder, owed) {
    const taken = [];
    for (let at = 0; at < owed.length; at += HOLDERS_BATCH) {
      const rows = owed.slice(at, at + HOLDERS_BATCH).map((t) => [t, recordedNameOf(t.manifest_line)])
        .filter(([, recorded]) => recorded);
      const holders = await this.#app.folderLooks.run(folder, 'holders', rows.map(([, [name]]) => name));
      rows.forEach(([t, [, panoid]], i) => {
        if (holders[i] !== null && holders[i] !== panoid) taken.push(t);
      });
    }
    return taken;
  }
}
