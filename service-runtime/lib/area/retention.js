// Keeps the newest ended area jobs and drops the rest, so that the database does not grow with every job ever run:
// a caller that posts and cancels jobs in a loop would otherwise fill it however the queue is bounded. A dropped
// job's finished probes go a batch at a time, so a job of many probes never holds up the event loop; the folder the
// controller wrote its result files into goes too (files written to a request's own outputDir stay).

import fs from 'node:fs/promises';
import path from 'node:path';
import { setImmediate as nextTurn } from 'node:timers/promises';

const PROBES_PER_BATCH = 1000;

export class AreaJobRetention {
  #store;
  #keep;
  #resultsDir;
  #log;
  #running = null;
  #again = false;
  #closing = false;

  /** Keeps `keep` ended jobs of `store`; `resultsDir` holds the result folders the controller chose. */
  constructor(store, { keep, resultsDir, log }) {
    this.#store = store;
    this.#keep = keep;
    this.#resultsDir = resultsDir;
    this.#log = log;
  }

  /** Drops the ended jobs past the newest `keep`, in the background; a call while that runs makes it look again. */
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
      for (const { jobId, ownFolder } of this.#store.surplusEnded(this.#keep)) {
        let gone = false;
        while (!this.#closing && !(gone = this.#store.dropEnded(jobId, PROBES_PER_BATCH))) await nextTurn();
        if (!gone) return;
        // Only a job that is really gone (not one resumed meanwhile) loses its folder.
        if (ownFolder && !this.#store.get(jobId)) {
          await fs.rm(path.join(this.#resultsDir, jobId), { recursive: true, force: true });
        }
      }
    } while (this.#again && !this.#closing);
  }
}
