// Keeps the newest ended area jobs and drops the rest, so that the database does not grow with every job ever run:
// a caller that posts and cancels jobs in a loop would otherwise fill it however the queue is bounded. Ended jobs are
// kept up to a number and up to the bytes they take in the database, whichever is reached first (the newest one is
// always kept); what an ended job takes is measured once, when retention first meets it. A dropped job's finished
// probes go a batch at a time, and are measured a batch at a time, so a job of many probes never holds up the event
// loop. Its result files stay on disk: they are the user's records of what was collected, and they do not weigh on
// the database.

import { setImmediate as nextTurn } from 'node:timers/promises';

const PROBES_PER_BATCH = 1000;

export class AreaJobRetention {
  #store;
  #keep;
  #keepBytes;
  #log;
  #running = null;
  #again = false;
  #closing = false;

  /** Keeps `keep` ended jobs of `store` that take at most `keepBytes` of the database together. */
  constructor(store, { keep, keepBytes = Infinity, log }) {
    this.#store = store;
    this.#keep = keep;
    this.#keepBytes = keepBytes;
    this.#log = log;
  }

  /** Drops the ended jobs past what is kept, in the background; a call while that runs makes it look again. */
  run() {
    if (this.#closing) return;
    if (this.#running) {
      this.#again = true;
      return;
    }
    this.#running = this.#dropSurplus()
      .catch((error) => this.#log(`area job retention failed: ${error.stack ?? error}`))
      .finally(() => {
        this.#running = null;
      });
  }

  /** Resolves once nothing is being dropped; a job half dropped is finished by the next run. */
  async close() {
    this.#closing = true;
    await this.#running;
  }

  async #dropSurplus() {
    do {
      this.#again = false;
      const surplus = await this.#surplus();
      for (const jobId of surplus ?? []) {
        let gone = false;
        while (!this.#closing && !(gone = this.#store.dropEnded(jobId, PROBES_PER_BATCH))) await nextTurn();
        if (!gone) return;
      }
    } while (this.#again && !this.#closing);
  }

  /**
   * The ended jobs past the newest `keep`, or past the newest whose bytes add up to `keepBytes`, oldest first; null
   * when the service closes meanwhile.
   */
  async #surplus() {
    const ended = this.#store.endedNewestFirst();
    let kept = 0;
    for (let total = 0; kept < ended.length && kept < this.#keep; kept += 1) {
      const bytes = ended[kept].kept_bytes ?? (await this.#measure(ended[kept]));
      if (bytes === null) return null;
      if (kept > 0 && total + bytes > this.#keepBytes) break;
      total += bytes;
    }
    return ended
      .slice(kept)
      .reverse()
      .map((job) => job.job_id);
  }

  /** What an ended job takes in the database, recorded for the next runs; null when the service closes meanwhile. */
  async #measure({ job_id: jobId, finished_ms: finishedMs }) {
    let bytes = 0;
    for (let after = -1; ; ) {
      const batch = this.#store.probeBytes(jobId, after, PROBES_PER_BATCH);
      bytes += batch.bytes;
      if (batch.count < PROBES_PER_BATCH) break;
      after = batch.last;
      await nextTurn();
      if (this.#closing) return null;
    }
    // A job resumed meanwhile is no longer ended, and what was counted stands for this run only.
    return this.#store.setKeptBytes(jobId, finishedMs, bytes) ?? bytes;
  }
}
