// A distributed job's record in its output folder: the manifest rows of its tasks, written as the tasks complete and
// kept due in the database until all their bytes are in the manifest; the rewrite at the job's end that leaves one row
// a panorama (manifest-merge.js); and the waits of a job whose folder cannot be written for a while (a folder made
// read-only, a drive mounted read-only), which goes on by itself once it can.

import path from 'node:path';
import { performance } from 'node:perf_hooks';
import util from 'node:util';
import { discardIn } from './distributed-storage.js';
import { writeFailedLists } from './failed-lists.js';
import { recordedNameOf } from './folder-manifest.js';
import { mergeJobManifest, ROW_SLICE } from './manifest-merge.js';
import { holderOf } from './name-claims.js';
import { NotRegularFile, Place, UnusableFile, createTemp, discardTemp, tempNameFor } from './user-folder.js';
import { isFinishedJob } from './states.js';

// Rows that take a name over are written by rewriting the whole manifest: those that come within this long of the last
// rewrite wait, and go together, in the next one (or at the job's end).
export const REWRITE_EVERY_MS = 1_000;
// How often a job that waits for its folder to be writable looks again.
export const LOOK_AGAIN_MS = 5_000;

/** What the OS answers a write into a folder that may not be written: its mode, its owner, a read-only mount. */
const NOT_WRITABLE = new Set(['EACCES', 'EPERM', 'EROFS']);
export const isNotWritable = (error) => NOT_WRITABLE.has(error?.code) || NOT_WRITABLE.has(error?.cause?.code);

/** The OS's own words for an error ("Permission denied"), without the paths it names. */
const osWords = (error) => util.getSystemErrorMap().get(error.errno ?? error.cause?.errno)?.[1] ?? error.message;

/** Why a job waits: its folder `outputDir` may not be written, for the OS's reason (`error`'s words). */
export const folderNotWritableText = (outputDir, error) =>
  `${outputDir} cannot be written just now (${osWords(error)}); the job waits, and goes on by itself once the folder ` +
  'can be written again (make it writable for the controller service, or cancel the job)';

/** Why an ended job's record is not complete yet. */
const recordWaitsText = (outputDir, error) =>
  `the manifest of ${outputDir} could not be written (${error.message}); the job's rows wait, and are written by ` +
  'themselves once it can be';

/**
 * A file of the folder's records that is not what it must be, as the UnusableFile of its place: a NotRegularFile met
 * in reading the manifest is the manifest's. Anything else is returned as it is.
 */
export function unusableOf(error, outputDir) {
  return error instanceof NotRegularFile ? new UnusableFile(outputDir, Place.manifest) : error;
}

/**
 * One per runner. `job` is what it asks of the runner: folder(jobId), the Folder the job holds while it holds the
 * folder's lock (else undefined); held(jobId), the Folder it holds at all; manifest(jobId), its FolderManifest;
 * settle(jobId), to bring the job's state in line once rows are written; resume(jobId), to take up a job whose
 * folder can be written again; closed(), whether the service stops.
 */
export class JobRecords {
  #app;
  #store;
  #job;
  // Each job's writes of its due rows, one after another (see pay): { chain, rewroteAt, timer }.
  #writers = new Map();
  // Jobs whose folder may not be written now, with why (shown as the job's waiting text).
  #blocked = new Map();
  // Ended jobs whose record is not complete yet, with why.
  #owing = new Map();
  // Temporaries whose removal the folder refused, by job: [{ temp, written }], removed once it can be written.
  #left = new Map();
  // The manifest file each job last stored as the one it wrote into (see ownRows), by job.
  #stamps = new Map();
  #timer = null;

  constructor(app, store, job) {
    this.#app = app;
    this.#store = store;
    this.#job = job;
  }

  /** Why the job waits for its folder's record, or undefined. */
  waiting(jobId) {
    return this.#blocked.get(jobId) ?? this.#owing.get(jobId);
  }

  /** Whether the job's folder may not be written now: no task of it is handed out, and no attempt counts. */
  blocked(jobId) {
    return this.#blocked.has(jobId);
  }

  /**
   * Takes note of a write into the job's folder refused for good reason of the folder (isNotWritable): the job waits
   * until it can be written. Returns the text the job shows.
   */
  notWritable(jobId, outputDir, error) {
    const text = folderNotWritableText(outputDir, error);
    if (!this.#blocked.has(jobId)) this.#app.log(`distributed job ${jobId} waits: ${text}`);
    this.#blocked.set(jobId, text);
    this.#watch();
    return text;
  }

  /** An ended job's record waits, for the reason `text`: the job is taken up again (resume) a while later. */
  waits(jobId, text) {
    this.#owing.set(jobId, text);
    this.#watch();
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

  /** Looks again at each job that waits: one whose folder can be written is taken up again. */
  #lookAgain() {
    if (this.#job.closed()) return;
    for (const jobId of new Set([...this.#blocked.keys(), ...this.#left.keys()])) {
      const folder = this.#job.held(jobId);
      if (!folder || !this.#writable(jobId, folder)) continue;
      this.#blocked.delete(jobId);
      this.#removeLeft(jobId, folder);
      this.#app.log(`distributed job ${jobId}: its output folder can be written again`);
      this.#resume(jobId);
    }
    for (const jobId of this.#owing.keys()) if (!this.#blocked.has(jobId)) this.#resume(jobId);
    if (this.#blocked.size + this.#owing.size + this.#left.size > 0) this.#watch();
  }

  #resume(jobId) {
    Promise.resolve(this.#job.resume(jobId)).catch((error) =>
      this.#app.log(`distributed job ${jobId}: taking it up again: ${error.message}`));
  }

  /** Whether a file can be made in the folder now; one that cannot keeps (or gets) the job's text. */
  #writable(jobId, folder) {
    try {
      discardTemp(createTemp(folder, tempNameFor('garvik-write-check')));
      return true;
    } catch (error) {
      if (isNotWritable(error)) {
        this.#blocked.set(jobId, folderNotWritableText(this.#store.job(jobId).output_dir, error));
      }
      return false;
    }
  }

  #removeLeft(jobId, folder) {
    const left = this.#left.get(jobId) ?? [];
    this.#left.delete(jobId);
    for (const { temp, written } of left) {
      try {
        discardIn(folder, temp, written);
        this.#store.transaction(() => this.#store.forgetTemp(temp));
      } catch {
        this.leftBehind(jobId, temp, written);
      }
    }
  }

  /** Forgets what is kept of an ended job whose folder was let go. */
  forget(jobId) {
    this.#owing.delete(jobId);
    this.#blocked.delete(jobId);
    this.#left.delete(jobId);
    this.#stamps.delete(jobId);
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

  /**
   * Completes the record of a job that ended, under its folder's lock: writes its due rows, then rewrites the manifest
   * with the rows it wrote first (manifest-merge.js). Resolves with whether the record is complete; when it is not,
   * the job shows why (waiting) and is taken up again (resume) a while later.
   */
  complete(jobId) {
    this.pay(jobId);
    return this.#then(jobId, async () => {
      const store = this.#store;
      const outputDir = store.job(jobId).output_dir;
      const waits = (error) => {
        const text = isNotWritable(error) ? this.notWritable(jobId, outputDir, error) : recordWaitsText(outputDir, error);
        this.#owing.set(jobId, text);
        this.#watch();
        return false;
      };
      const due = store.owedLines(jobId);
      if (due.length > 0) return waits(new Error(due[0].manifest_error ?? 'its rows are not written yet'));
      const manifest = this.#job.manifest(jobId);
      if (store.hasKeptRows(jobId) && this.#job.folder(jobId)) {
        try {
          await mergeJobManifest(store, jobId, manifest);
          // The rewritten manifest is the job's own: an end taken up again after its lists failed still owns its rows.
          const stamp = manifest.fileStamp();
          store.setManifestStamp(jobId, stamp);
          this.#stamps.set(jobId, stamp);
          // After the manifest, as a local download's end writes them.
          await writeFailedLists(store, jobId, this.#job.folder(jobId), manifest.tracker);
        } catch (error) {
          this.#app.log(`distributed job ${jobId}: its manifest waits: ${error.message}`);
          return waits(unusableOf(error, outputDir));
        }
        await this.forgetRows(jobId);
      }
      this.#owing.delete(jobId);
      this.#blocked.delete(jobId);
      return true;
    });
  }

  /** Forgets the rows the job wrote, a slice at a time. */
  async forgetRows(jobId) {
    while (this.#store.transaction(() => this.#store.forgetKeptRows(jobId, ROW_SLICE)) > 0) {
      await new Promise(setImmediate);
    }
  }

  /**
   * The rows the job wrote are this job's only while the manifest is the file it wrote them into: another writer that
   * replaced it since (a local download's end, while this service was stopped) made them its earlier rows, which its
   * own end already merged. Called whenever the job takes its folder's lock again.
   */
  async ownRows(jobId, manifest) {
    const job = this.#store.job(jobId);
    if (job.manifest_stamp === null || !this.#store.hasKeptRows(jobId)) return;
    if (manifest.fileStamp() === job.manifest_stamp) return;
    this.#app.log(`distributed job ${jobId}: its manifest was replaced by another writer since it last wrote it`);
    await this.forgetRows(jobId);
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
      const stale = owed.filter((t) => this.#nameTakenFrom(folder, t.manifest_line));
      if (stale.length > 0) store.transaction(() => stale.forEach((t) => store.dropDue(t.task_id)));
      const due = owed.filter((t) => !stale.includes(t));
      const manifest = this.#job.manifest(jobId);
      let takeovers = [];
      try {
        await manifest.load();
        takeovers = due.filter((t) => manifest.takesOver(t.manifest_line));
      } catch (error) {
        this.#unwritten(jobId, manifest, due, error);
        takeovers = null;
      }
      if (takeovers !== null) {
        const appended = due.filter((t) => !takeovers.includes(t));
        if (appended.length > 0) await this.#writeRows(jobId, manifest, appended);
        if (takeovers.length > 0) {
          const wait = writer.rewroteAt + REWRITE_EVERY_MS - performance.now();
          if (wait <= 0 || this.#endingJob(jobId)) {
            clearTimeout(writer.timer);
            writer.timer = null;
            await this.#writeRows(jobId, manifest, takeovers);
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

  /** Writes the tasks' due rows in one write; marks them written, or keeps why they could not be. */
  async #writeRows(jobId, manifest, tasks) {
    try {
      await manifest.write(tasks.map((t) => t.manifest_line));
    } catch (error) {
      this.#unwritten(jobId, manifest, tasks, error);
      return;
    }
    // Stored only when it changed: an append leaves the file the same one.
    const stamp = manifest.fileStamp();
    const changed = this.#stamps.get(jobId) !== stamp;
    this.#store.transaction(() => {
      tasks.forEach((t) => this.#store.markWritten(t.task_id));
      if (changed) this.#store.setManifestStamp(jobId, stamp);
    });
    this.#stamps.set(jobId, stamp);
  }

  #unwritten(jobId, manifest, tasks, error) {
    const outputDir = path.dirname(manifest.file);
    const reason = unusableOf(error, outputDir).message;
    this.#app.log(`distributed job ${jobId}: ${tasks.length} manifest row(s) wait: ${reason}`);
    const now = this.#app.now();
    this.#store.transaction(() => tasks.forEach((t) => this.#store.markUnwritten(t.task_id, reason, now)));
    if (isNotWritable(error)) this.notWritable(jobId, this.#store.job(jobId)?.output_dir ?? outputDir, error);
  }

  /** Whether a success or exists row names a file that another panorama's claim holds; a claim unread holds none. */
  #nameTakenFrom(folder, line) {
    const recorded = recordedNameOf(line);
    if (!recorded) return false;
    let holder;
    try {
      holder = holderOf(folder, recorded[0]);
    } catch {
      return false;
    }
    return holder !== undefined && holder !== recorded[1];
  }
}
