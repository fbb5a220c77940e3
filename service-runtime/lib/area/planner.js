// Reads and plans area requests on a thread of their own. An outline of thousands of corners over a fine grid takes
// the geometry a while, and even parsing and checking its body takes milliseconds; on the service's one event loop
// that would hold up every worker's heartbeat and /health.
// Plans are made one at a time, and only a few may wait: past that a request is refused rather than queued without
// end, so a flood of large outlines costs the flood, not the service.

import { Worker } from 'node:worker_threads';
import { HttpError } from '../http.js';

export const MAX_WAITING_PLANS = 8;
const WORKER_SCRIPT = new URL('./plan-worker.js', import.meta.url);

export class AreaPlanner {
  #worker = null;
  #pending = new Map(); // id -> { resolve, reject }
  #nextId = 1;
  /** Outlines that reached the geometry since the start; a request its limits refuse never does. */
  planned = 0;

  /**
   * Reads, checks and plans a client's request from the bytes of its body (`kind` 'job' or 'tiles'), within `limits`
   * ({ maxProbes, strategies }). Resolves with { request, plan }, the plan in `shape`: 'count' ({ probeCount }) or
   * 'cells' (the tile plan's view). Rejects with the request's refusal as an HttpError, or a 503 when
   * MAX_WAITING_PLANS requests are already waiting.
   */
  request(body, kind, limits, shape) {
    if (this.#pending.size >= MAX_WAITING_PLANS) {
      return Promise.reject(new HttpError(503, 'area_planner_busy', { message: 'too many areas are being planned' }));
    }
    // Handed over without a copy when the body has its memory to itself (a large one does), else copied in one go.
    const whole = body.byteOffset === 0 && body.byteLength === body.buffer.byteLength;
    const bytes = whole ? new Uint8Array(body.buffer) : Uint8Array.prototype.slice.call(body);
    return this.#ask({ body: bytes, kind, limits, shape }, [bytes.buffer]);
  }

  /** The full plan of a job the service accepted earlier; these always wait their turn. */
  async plan(request) {
    return (await this.#ask({ request, maxProbes: Number.MAX_SAFE_INTEGER, shape: 'full' })).plan;
  }

  async close() {
    const worker = this.#worker;
    this.#worker = null;
    await worker?.terminate();
  }

  #ask(message, transfer = []) {
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject });
      this.#thread().postMessage({ id, ...message }, transfer);
    });
  }

  #thread() {
    if (this.#worker) return this.#worker;
    const worker = new Worker(WORKER_SCRIPT);
    worker.unref();
    worker.on('message', ({ id, planned, request, plan, refusal, failure }) => {
      if (planned) this.planned += 1;
      const waiting = this.#pending.get(id);
      this.#pending.delete(id);
      if (!waiting) return;
      if (refusal !== undefined) waiting.reject(new HttpError(refusal.status, refusal.code, refusal.extra));
      else if (failure !== undefined) waiting.reject(new Error(failure));
      else waiting.resolve({ request, plan });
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
