// Runs the area job queue one job at a time: each job probes a grid over its polygon for the nearest panorama and
// that panorama's metadata, every finished probe checkpointed so a job interrupted by a restart (or a kill)
// continues where it stopped, and writes its result document and panorama id list when it ends. Planning a job and
// building its result grow with its outline and its probes; both are the planner thread's, so the event loop only
// runs the probes and records them.

import path from 'node:path';
import { errorText } from '../error-text.js';
import { RawJson } from '../http.js';
import { JobState, ProbeOutcome } from '../states.js';
import { areaJobView } from './job-store.js';
import {
  DEFAULT_LOOKUP_URL_TEMPLATE,
  DEFAULT_METADATA_URL_TEMPLATE,
  ProbeError,
  fetchPanoramaMetadata,
  lookupNearest,
} from './lookup.js';
import { AreaPlanner } from './planner.js';
import { panoramaFilter } from './result.js';
import { unpack } from './stored.js';

/** How long a probe's lookup may look around it: far enough to reach a panorama between two probes. */
const RADIUS_PER_SPACING = 0.75;

/**
 * Why a job whose every probe failed ended: the first failure and how many there were. Such a failure is mostly a
 * setting (a lookup address, a proxy), and the controller keeps the settings it was started with.
 */
function failureMessage(built) {
  const first = built.firstError || 'no cause was recorded';
  return (
    `all ${built.errorCount} probe(s) failed, the first with: ${first}. The controller keeps the settings it was ` +
    'started with: after changing them, stop it ("Stop controller and workers") and resume this job (fetching the ' +
    'same region again does)'
  );
}

/** The counters of a run as the store keeps them. */
const countsOf = (live, now) => ({
  checked: live.checked,
  errors: live.errors,
  unique: live.accepted.size,
  elapsed: live.elapsedBase + (now - live.startedAt),
});

/** One per service, over the area job store; `planner` plans requests and jobs off the event loop. */
export class AreaJobRunner {
  #app;
  #store;
  #settings;
  #lookupTemplate;
  #metadataTemplate;
  #resultsDir;
  // The job being run, if any: { jobId, controller, cancelled, startedAt, requests, done, finish }.
  #current = null;
  #closing = false;
  #loop = null;
  #onEnded;

  /** `onEnded` is called after a job has ended with its result stored. */
  constructor(app, store, { onEnded = () => {} } = {}) {
    this.#onEnded = onEnded;
    const { config } = app;
    this.#app = app;
    this.#store = store;
    this.#settings = config.areaMetadata;
    this.#lookupTemplate = this.#settings.lookupUrlTemplate ?? DEFAULT_LOOKUP_URL_TEMPLATE;
    this.#metadataTemplate = this.#settings.metadataUrlTemplate ?? DEFAULT_METADATA_URL_TEMPLATE;
    this.#resultsDir = path.dirname(config.areaJobStateFile);
    this.planner = new AreaPlanner(app.db.name);
  }

  /**
   * The public form of a job's row at its place in the queue, with the live counters while it runs; `request` is
   * its request's JSON bytes.
   */
  view(row, queueIndex, request) {
    const live = this.#current?.jobId === row.job_id ? this.#current : null;
    const options = { live, now: this.#app.now(), concurrency: this.#settings.concurrency };
    return areaJobView(row, queueIndex, new RawJson(request), options);
  }

  /** The public form of a job, or null when there is none of that id. */
  async jobView(jobId) {
    for (;;) {
      const before = this.#store.get(jobId);
      if (!before) return null;
      const request = await unpack(before.request_z);
      // The request may have been replaced while it was unpacked: then unpack the new one.
      const row = this.#store.get(jobId);
      if (!row) return null;
      if (row.request_z.equals(before.request_z)) return this.view(row, this.#store.ids().indexOf(jobId), request);
    }
  }

  /** Runs queued jobs one after another until none is left; a second call while it runs does nothing. */
  kick() {
    if (this.#loop || this.#closing) return;
    const run = async () => {
      // Let the caller's transaction and reply go first; it also keeps `loop` set before the loop can end.
      await Promise.resolve();
      try {
        for (let row = this.#store.nextQueued(); row && !this.#closing; row = this.#store.nextQueued()) {
          await this.#runJob(row);
        }
      } finally {
        this.#loop = null;
      }
    };
    this.#loop = run();
  }

  /** Stops the running job where it is, as interrupted, and the planner with it. */
  async close() {
    this.#closing = true;
    this.#current?.controller.abort();
    await this.#loop;
    await this.planner.close();
  }

  /** Cancels a job (its row) and resolves once it has ended. A job that had already ended stays as it was. */
  async cancel(row) {
    if (this.#current?.jobId === row.job_id) {
      this.#current.cancelled = true;
      this.#current.controller.abort();
      await this.#current.done;
      return;
    }
    if (row.state !== JobState.queued && row.state !== JobState.interrupted) return;
    // Never started in this run: it ends now, so that it cannot start, and its result is what its checkpointed
    // probes found. A resume before that result is built takes it back to the queue, and the result is dropped.
    const live = {
      jobId: row.job_id,
      startedAt: this.#app.now(),
      elapsedBase: row.elapsed_ms,
      checked: row.checked_count,
      errors: row.error_count,
    };
    this.#store.stop(row.job_id, JobState.cancelled, '', null, live.startedAt);
    await this.#finishJob(live, JobState.cancelled, JobState.cancelled);
  }

  /** Builds, writes and stores the job's result as `state`; only while the job is in `expected`, when given. */
  async #finishJob(live, state, expected = null) {
    const now = this.#app.now();
    const elapsed = live.elapsedBase + (now - live.startedAt);
    const built = await this.planner.finish({
      jobId: live.jobId,
      state,
      finishedAtMillis: now,
      elapsedMillis: elapsed,
      resultsDir: this.#resultsDir,
    });
    if (built.log) this.#app.log(`area job ${live.jobId}: ${built.log}`);
    let message = built.message ?? '';
    if (state === JobState.completedWithErrors) {
      message ||= `${built.errorCount} probe(s) failed; resume retries them`;
    } else if (state === JobState.failed) {
      message = [failureMessage(built), message].filter(Boolean).join('; ');
    }
    const counts = { checked: live.checked, errors: live.errors, unique: built.uniqueCount, elapsed };
    if (!this.#store.finish(live.jobId, state, message, counts, built.packed, now, expected)) return;
    const found = `${built.successCount} panorama(s), ${built.errorCount} failed probe(s)`;
    this.#app.log(`area job ${live.jobId} ${state}: ${found}`);
    this.#onEnded();
  }

  async #probe(live, point, request, metadataCache) {
    const options = { timeoutMs: this.#settings.fetchTimeoutMs, signal: live.controller.signal };
    live.requests += 1;
    const found = await lookupNearest(point, {
      ...options,
      template: this.#lookupTemplate,
      radiusMeters: request.crawlingDistanceMeters * RADIUS_PER_SPACING,
      outdoorOnly: request.options.outdoorOnly,
    });
    if (!found) return { outcome: ProbeOutcome.empty };
    // Neighbouring probes usually find the same panorama: ask for its metadata once.
    let metadata = metadataCache.get(found.panoId);
    if (!metadata) {
      live.requests += 1;
      metadata = fetchPanoramaMetadata(found.panoId, { ...options, template: this.#metadataTemplate });
      metadataCache.set(found.panoId, metadata);
      metadata.catch(() => metadataCache.delete(found.panoId));
    }
    const meta = await metadata;
    const date = meta.date ? { ...meta.date } : found.date;
    if (date && found.date?.day !== undefined && found.date.year === date.year && found.date.month === date.month) {
      date.day = found.date.day;
    }
    return { outcome: ProbeOutcome.found, panoId: found.panoId, location: meta.location, date, copyright: found.copyright };
  }

  async #runJob(row) {
    try {
      await this.#probeJob(row);
    } catch (error) {
      this.#app.log(`area job ${row.job_id} failed: ${error.stack ?? error}`);
      this.#current?.controller.abort();
      const message = `internal error: ${errorText(error)}`;
      this.#store.stop(row.job_id, JobState.failed, message, null, this.#app.now());
    } finally {
      const ended = this.#current;
      this.#current = null;
      ended?.finish();
    }
  }

  async #probeJob(queued) {
    const app = this.#app;
    const store = this.#store;
    const start = await this.planner.start(queued.job_id);
    // Cancelled or changed while it was being planned: the queue is asked again.
    const row = store.get(queued.job_id);
    if (row?.state !== JobState.queued || !row.request_z.equals(queued.request_z)) return;
    const { request } = start;
    const accepts = panoramaFilter(request, start.ring);
    const { sampleSize } = request.filters;
    const live = {
      jobId: row.job_id,
      controller: new AbortController(),
      cancelled: false,
      startedAt: app.now(),
      elapsedBase: row.elapsed_ms,
      requests: 0,
      checked: start.checked,
      errors: start.errors,
      accepted: new Map(start.accepted.map((panoId) => [panoId, true])),
    };
    // Settles once runJob has cleaned up after the job, for a cancel that waits for it.
    live.done = new Promise((resolve) => {
      live.finish = resolve;
    });
    this.#current = live;
    store.start(row.job_id, app.now());
    const pending = start.probes;
    const sampled = () => sampleSize > 0 && live.accepted.size >= sampleSize;
    const metadataCache = new Map();
    let cursor = 0;
    const lane = async () => {
      while (cursor * 3 < pending.length && !live.controller.signal.aborted && !sampled()) {
        const at = cursor * 3;
        const point = { index: pending[at], lat: pending[at + 1], lng: pending[at + 2] };
        cursor += 1;
        let record;
        try {
          record = await this.#probe(live, point, request, metadataCache);
        } catch (error) {
          if (!(error instanceof ProbeError)) throw error;
          // A probe cut short by cancel or shutdown is not finished: it runs again on resume.
          if (live.controller.signal.aborted) return;
          record = { outcome: ProbeOutcome.failed, message: error.message };
        }
        live.checked += 1;
        if (record.outcome === ProbeOutcome.failed) live.errors += 1;
        if (record.outcome === ProbeOutcome.found && !live.accepted.has(record.panoId) && accepts(record)) {
          live.accepted.set(record.panoId, true);
        }
        const now = app.now();
        store.addProbe(live.jobId, point.index, record, countsOf(live, now), now);
      }
    };
    await Promise.all(Array.from({ length: this.#settings.concurrency }, lane));
    if (live.cancelled) {
      await this.#finishJob(live, JobState.cancelled);
    } else if (this.#closing) {
      const message = 'the controller was stopped; resume continues this job';
      const now = app.now();
      store.stop(live.jobId, JobState.interrupted, message, countsOf(live, now), now);
    } else {
      const failedAll = live.errors > 0 && live.errors === live.checked;
      let state = live.errors > 0 ? JobState.completedWithErrors : JobState.completed;
      if (failedAll) state = JobState.failed;
      await this.#finishJob(live, state);
    }
  }
}
