// Plans area requests on a thread of their own. An outline of thousands of corners over a fine grid takes the
// geometry a while; on the service's one event loop that while would hold up every worker's heartbeat and /health.
// Plans are made one at a time, and only a few may wait: past that a request is refused rather than queued without
// end, so a flood of large outlines costs the flood, not the service.

import { Worker } from 'node:worker_threads';
import { HttpError } from '../http.js';

export const MAX_WAITING_PLANS = 8;
const WORKER_SCRIPT = new URL('./plan-worker.js', import.meta.url);

export class PlanRefused extends Error {}

export class AreaPlanner {
  #worker = null;
  #pending = new Map(); // id -> { resolve, reject }
  #nextId = 1;
  /** Plans asked for since the start; a request refused by its limits never gets here. */
  started = 0;

  /**
   * Plans `request` with at most `maxProbes` probes. `shape` is 'count' ({ probeCount }), 'cells' (the tile plan's
   * view) or 'full' (the plan itself). Rejects with PlanRefused (the geometry's own text) or, when MAX_WAITING_PLANS
   * clients' plans are waiting and `queue` is not set, a 503 HttpError.
   */
  plan(request, maxProbes, shape = 'full', { queue = false } = {}) {
    // The service's own plans (of jobs it accepted before) always wait their turn.
    if (!queue && this.#pending.size >= MAX_WAITING_PLANS) {
      return Promise.reject(new HttpError(503, 'area_planner_busy', { message: 'too many areas are being planned' }));
    }
    this.started += 1;
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject });
      this.#thread().postMessage({ id, request, maxProbes, shape });
    });
  }

  async close() {
    const worker = this.#worker;
    this.#worker = null;
    await worker?.terminate();
  }

  #thread() {
    if (this.#worker) return this.#worker;
    const worker = new Worker(WORKER_SCRIPT);
    worker.unref();
    worker.on('message', ({ id, plan, refusal, failure }) => {
      const waiting = this.#pending.get(id);
      this.#pending.delete(id);
      if (!waiting) return;
      if (refusal !== undefined) waiting.reject(new PlanRefused(refusal));
      else if (failure !== undefined) waiting.reject(new Error(failure));
      else waiting.resolve(plan);
    });
    const fail = (error) => {
      if (this.#worker === worker) this.#worker = null;
      for (const { reject } of this.#pending.values()) reject(error);
      this.#pending.clear();
    };
    worker.on('error', fail);
    worker.on('exit', (code) => fail(new Error(`the area planning thread ended with ${code}`)));
    this.#worker = worker;
    return worker;
  }
}
