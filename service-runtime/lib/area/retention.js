// Keeps the newest ended area jobs and drops the rest, so that the database does not grow with every job ever run:
// a caller that posts and cancels jobs in a loop would otherwise fill it however the queue is bounded. A dropped
// job's finished probes go a batch at a time, so a job of many probes never holds up the event loop. Its result files
// stay on disk: they are the user's records of what was collected, and they do not weigh on the database.

import { setImmediate as nextTurn } from 'node:timers/promises';

const PROBES_PER_BATCH = 1000;

export class AreaJobRetention {
  #store;
  #keep;
  #log;
  #running = null;
  #again = false;
  #closing = false;

  /** Keeps `keep` ended jobs of `store`. */
  constructor(store, { keep, log }) {
    this.#store = store;
    this.#keep = keep;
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
      for (const jobId of this.#store.surplusEnded(this.#keep)) {
        let gone = false;
        while (!this.#closing && !(gone = this.#store.dropEnded(jobId, PROBES_PER_BATCH))) await nextTurn();
        if (!gone) return;
      }
    } while (this.#again && !this.#closing);
  }
}
