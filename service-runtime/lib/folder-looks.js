// Runs the many small looks a large rerun makes at a job's folder (folder-look-steps.js) on a few threads of their
// own: each is an open, a read or a create that waits on the disk, and on the event loop's thread a busy disk made
// every request wait with them, and each waited its turn. On threads they run several at a time, and the loop
// answers meanwhile. Started by server.js (FolderLooks.threaded); a service built without it, or whose threads fail, runs
// the same steps on the caller's thread (FolderLooks.inline), a batch at a time.

import os from 'node:os';
import { Worker } from 'node:worker_threads';
import { nameOfItem, steps } from './folder-look-steps.js';
import { ClaimError, nameHash } from './name-claims.js';
import { nextTurn } from './turns.js';
import { UnusableFile } from './user-folder.js';

// The looks are mostly waits on the disk, so a few threads help even on one or two processors; more than four
// mostly queue up on the same disk.
const defaultThreadCount = () => Math.min(4, Math.max(2, os.availableParallelism()));
// A batch smaller than this (the row or two of one worker's result) costs less looked at at once than carried to a
// thread and back.
const FEW_ITEMS = 8;
// How long a thread may take to start.
const START_MS = 10_000;

/** An error a thread carried back (carriedError), as the class it was of, so that its callers tell it as before. */
function revived({ kind, message, ...fields }) {
  const error = kind === 'claim' ? new ClaimError(message) : new Error(message);
  if (kind === 'unusable') Object.setPrototypeOf(error, UnusableFile.prototype);
  for (const [key, value] of Object.entries(fields)) if (value !== undefined) error[key] = value;
  return error;
}

// What a look asked of a thread that ended rejects with: the batch runs again on the caller's thread.
const THREAD_LOST = Symbol('thread lost');

/** A step run on the caller's thread, then a turn for other work. */
async function inline(folder, step, items) {
  const results = steps[step](folder, items);
  await nextTurn();
  return results;
}

/** The thread an item's name goes to, of `count`: by its claim's hash, as every name whose claims may meet. */
const threadOf = (name, count) => parseInt(nameHash(name).slice(-4), 16) % count;

export class FolderLooks {
  // The threads: { worker, asked: Map(id -> { resolve, reject }) } each; null to run inline.
  #threads;
  #log;
  #nextId = 0;

  constructor(threads = null, log = () => {}) {
    this.#threads = threads;
    this.#log = log;
  }

  /** Looks that run on the caller's thread. */
  static inline() {
    return new FolderLooks();
  }

  /** Looks on `count` threads of their own; rejects when one cannot start. */
  static async threaded({ count = defaultThreadCount(), log = () => {} } = {}) {
    const threads = [];
    try {
      for (let i = 0; i < count; i += 1) {
        const entry = new URL('./folder-look-steps.js', import.meta.url);
        const worker = new Worker(entry, { workerData: { folderLooks: true } });
        threads.push({ worker, asked: new Map() });
        let timer;
        await new Promise((resolve, reject) => {
          timer = setTimeout(() => reject(new Error('a thread for looks at folders did not start')), START_MS);
          worker.once('online', resolve);
          worker.once('error', reject);
        }).finally(() => clearTimeout(timer));
        worker.unref();
      }
    } catch (error) {
      await Promise.all(threads.map(({ worker }) => worker.terminate()));
      throw error;
    }
    const looks = new FolderLooks(threads, log);
    for (const thread of threads) looks.#listen(thread);
    return looks;
  }

  get threaded() {
    return this.#threads !== null;
  }

  #listen(thread) {
    thread.worker.on('message', ({ id, results, error }) => {
      const asked = thread.asked.get(id);
      thread.asked.delete(id);
      if (error) asked?.reject(revived(error));
      else asked?.resolve(results);
    });
    // A thread that fails or ends takes the looks back to the caller's thread.
    const lost = (why) => {
      if (this.#threads === null) return;
      this.#log(`looks at output folders run on the service's own thread from now on: ${why}`);
      this.#end();
    };
    thread.worker.on('error', (error) => lost(error.message));
    thread.worker.on('exit', (code) => lost(`it exited with ${code}`));
  }

  /**
   * Runs `step` (one of folder-look-steps.js' steps) over `items` in `folder` (a Folder held open, under the job's
   * lock); resolves with one result an item, in their order. Threads share the items by name (nameOfItem), so looks at
   * one name keep their order. Inline (and a batch of a few items), the batch runs at once: the caller keeps it to a
   * turn's worth.
   */
  async run(folder, step, items) {
    if (items.length === 0) return [];
    const threads = this.#threads;
    if (threads === null || items.length < FEW_ITEMS) return inline(folder, step, items);
    let opened;
    try {
      // A descriptor of the batch's own: whatever becomes of the job's meanwhile, the threads look at this folder.
      opened = folder.reopen();
    } catch {
      // A folder that may not be opened again now: the step meets that itself, and answers for it as it does.
      return inline(folder, step, items);
    }
    try {
      return await this.#runOn(threads, opened, step, items);
    } catch (error) {
      // Each step may run again over what it did in part: a claim made is found its own, a look looks again.
      if (error === THREAD_LOST) return this.run(folder, step, items);
      throw error;
    } finally {
      opened.close();
    }
  }

  async #runOn(threads, opened, step, items) {
    const shares = threads.map(() => ({ items: [], at: [] }));
    items.forEach((item, at) => {
      const share = shares[threadOf(nameOfItem[step](item), threads.length)];
      share.items.push(item);
      share.at.push(at);
    });
    // Every share is awaited, failed or not, before the descriptor is closed: no thread may look through a number
    // the service has reused meanwhile.
    const settled = await Promise.allSettled(shares.map((share, i) => (share.items.length === 0 ? [] :
      this.#ask(threads[i], { step, fd: opened.fd, path: opened.path, items: share.items }))));
    const failed = settled.find(({ status }) => status === 'rejected');
    if (failed) throw failed.reason;
    const results = new Array(items.length);
    settled.forEach(({ value }, i) => value.forEach((result, n) => {
      results[shares[i].at[n]] = result;
    }));
    return results;
  }

  #ask(thread, message) {
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      thread.asked.set(id, { resolve, reject });
      thread.worker.postMessage({ id, ...message });
    });
  }

  /** Ends the threads; looks asked later run inline. */
  close() {
    return this.#end();
  }

  /**
   * Ends every thread; the looks they held run again inline, once no thread can look any more (their folders'
   * descriptors are closed only then).
   */
  async #end() {
    const threads = this.#threads ?? [];
    this.#threads = null;
    await Promise.all(threads.map(({ worker }) => worker.terminate()));
    for (const { asked } of threads) {
      for (const { reject } of asked.values()) reject(THREAD_LOST);
      asked.clear();
    }
  }
}

