// Runs what grows with an area's outline on a thread of its own (plan-worker.js): reading and planning a client's
// request, planning a stored job when it starts, and building its result when it ends. An outline of thousands of
// corners over a fine grid takes the geometry a while, and even parsing, copying or storing its text takes
// milliseconds; on the service's one event loop that would hold up every worker's heartbeat and /health.
// Work is done one piece at a time, and only a few client requests may wait: past that a request is refused rather
// than queued without end, so a flood of large outlines costs the flood, not the service.

import { Worker } from 'node:worker_threads';
import { HttpError } from '../http.js';

export const MAX_WAITING_PLANS = 8;
// Planning takes seconds at most, so a client refused for a busy planner may come back soon.
const PLANNER_RETRY_AFTER_SECONDS = 5;
const WORKER_SCRIPT = new URL('./plan-worker.js', import.meta.url);

/**
 * Bytes with memory of their own, which can be handed to the other thread without taking anything else along: their
 * own memory when they fill it (a large body or packed text does), else a copy made in one go.
 */
export const ownBytes = (bytes) =>
  bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength
    ? new Uint8Array(bytes.buffer)
    : Uint8Array.prototype.slice.call(bytes);

const asBuffer = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);

export class AreaPlanner {
  #worker = null;
  #pending = new Map(); // id -> { resolve, reject, client }
  #nextId = 1;
  #databaseFile;
  /** Outlines that reached the geometry since the start; a request its limits refuse never does. */
  planned = 0;

  /** `databaseFile` is read (never written) for the jobs stored there. */
  constructor(databaseFile) {
    this.#databaseFile = databaseFile;
  }

  /**
   * Reads, checks and plans a client's request from the bytes of its body (`kind` 'job' or 'tiles'), within `limits`
   * ({ maxProbes, strategies }). Resolves with { request, plan }: the request without its outline and seeds, the plan
   * as { probeCount } for a job, with `cells` and `cellSideMeters` for tiles. A job's also has `json` (the checked
   * request's JSON text) and `packed` (its stored form), both Buffers. Rejects with the request's refusal as an
   * HttpError, or a 503 when MAX_WAITING_PLANS client requests are already waiting.
   */
  async request(body, kind, limits) {
    const waiting = [...this.#pending.values()].filter((p) => p.client).length;
    if (waiting >= MAX_WAITING_PLANS) {
      const retry = { 'retry-after': String(PLANNER_RETRY_AFTER_SECONDS) };
      throw new HttpError(503, 'area_planner_busy', { message: 'too many areas are being planned' }, retry);
    }
    const bytes = ownBytes(body);
    const reply = await this.#ask({ op: 'request', body: bytes, kind, limits }, [bytes.buffer], true);
    if (reply.json) Object.assign(reply, { json: asBuffer(reply.json), packed: asBuffer(reply.packed) });
    return reply;
  }

  /**
   * What the run of a stored job starts from: { request (without outline), probes (Float64Array of index, lat, lng
   * per probe not yet finished), ring (the outline as [{ lat, lng }]), checked, errors, accepted (panorama ids) }.
   */
  async start(jobId) {
    const reply = await this.#ask({ op: 'start', file: this.#databaseFile, jobId });
    const ring = [];
    for (let i = 0; i < reply.ring.length; i += 2) ring.push({ lat: reply.ring[i], lng: reply.ring[i + 1] });
    return { ...reply, ring };
  }

  /**
   * Builds a job's result document from its stored request and checkpoint, writes its files (under its outputDir,
   * else `resultsDir`/jobId) and resolves with { packed (the stored result, a Buffer), successCount, errorCount,
   * uniqueCount, firstError, message (when the files could not be written), log }.
   */
  async finish({ jobId, state, finishedAtMillis, elapsedMillis, resultsDir }) {
    const file = this.#databaseFile;
    const reply = await this.#ask({ op: 'finish', file, jobId, state, finishedAtMillis, elapsedMillis, resultsDir });
    return { ...reply, packed: asBuffer(reply.packed) };
  }

  async close() {
    const worker = this.#worker;
    this.#worker = null;
    await worker?.terminate();
  }

  #ask(message, transfer = [], client = false) {
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject, client });
      this.#thread().postMessage({ id, ...message }, transfer);
    });
  }

  #thread() {
    if (this.#worker) return this.#worker;
    const worker = new Worker(WORKER_SCRIPT);
    worker.unref();
    worker.on('message', ({ id, planned, reply, refusal, failure }) => {
      if (planned) this.planned += 1;
      const waiting = this.#pending.get(id);
      this.#pending.delete(id);
      if (!waiting) return;
      if (refusal !== undefined) waiting.reject(new HttpError(refusal.status, refusal.code, refusal.extra));
      else if (failure !== undefined) waiting.reject(new Error(failure));
      else waiting.resolve(reply);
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
