// Runs the area job queue one job at a time: each job probes a grid over its polygon for the nearest panorama and
// that panorama's metadata, every finished probe checkpointed so a job interrupted by a restart (or a kill)
// continues where it stopped, and writes its result document and panorama id list when it ends.

import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { errorText } from '../error-text.js';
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
import { acceptedPanoramas, buildResult, panoramaFilter } from './result.js';

/** How long a probe's lookup may look around it: far enough to reach a panorama between two probes. */
const RADIUS_PER_SPACING = 0.75;

function writeFileAtomic(file, text) {
  const temp = `${file}.${process.pid}.${randomBytes(4).toString('hex')}.tmp`;
  try {
    const fd = fs.openSync(temp, 'wx', 0o644);
    try {
      fs.writeFileSync(fd, text);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temp, file);
  } catch (error) {
    fs.rmSync(temp, { force: true });
    throw error;
  }
}

/**
 * Why a job whose every probe failed ended: the first failure and how many there were. Such a failure is mostly a
 * setting (a lookup address, a proxy), and the controller keeps the settings it was started with.
 */
function failureMessage(document) {
  const first = document.errorResults[0]?.message || 'no cause was recorded';
  return (
    `all ${document.errorCount} probe(s) failed, the first with: ${first}. The controller keeps the settings it was ` +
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

  constructor(app, store) {
    const { config } = app;
    this.#app = app;
    this.#store = store;
    this.#settings = config.areaMetadata;
    this.#lookupTemplate = this.#settings.lookupUrlTemplate ?? DEFAULT_LOOKUP_URL_TEMPLATE;
    this.#metadataTemplate = this.#settings.metadataUrlTemplate ?? DEFAULT_METADATA_URL_TEMPLATE;
    this.#resultsDir = path.dirname(config.areaJobStateFile);
    this.planner = new AreaPlanner();
  }

  /** The public form of a job's row at its place in the queue, with the live counters while it runs. */
  view(row, queueIndex) {
    const live = this.#current?.jobId === row.job_id ? this.#current : null;
    return areaJobView(row, queueIndex, { live, now: this.#app.now(), concurrency: this.#settings.concurrency });
  }

  /** The public form of a job, or null when there is none of that id. */
  jobView(jobId) {
    const ids = this.#store.ids();
    const row = this.#store.get(jobId);
    return row ? this.view(row, ids.indexOf(jobId)) : null;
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

  /**
   * Cancels a job (its row; `reload()` reads it again) and resolves with its row once it has ended. A job that had
   * already ended stays as it was.
   */
  async cancel(row, reload) {
    const waiting = (job) =>
      this.#current?.jobId !== job.job_id && (job.state === JobState.queued || job.state === JobState.interrupted);
    let plan = null;
    // The job may start, or be changed, while its plan is being made: plan again for what it is by then.
    for (let planned = null; waiting(row) && planned !== row.request_json; row = reload()) {
      planned = row.request_json;
      plan = await this.planner.plan(JSON.parse(planned));
    }
    if (this.#current?.jobId === row.job_id) {
      this.#current.cancelled = true;
      this.#current.controller.abort();
      await this.#current.done;
    } else if (waiting(row)) {
      // Never started in this run: its result is what its checkpointed probes found.
      const live = {
        jobId: row.job_id,
        startedAt: this.#app.now(),
        elapsedBase: row.elapsed_ms,
        checked: row.checked_count,
        errors: row.error_count,
      };
      this.#finishJob(live, plan, JSON.parse(row.request_json), JobState.cancelled);
    }
    return row;
  }

  /** Writes the result document and its panorama id list; returns where, or a message when that failed. */
  #writeResultFiles(jobId, request, document) {
    const folder = request.outputDir ?? path.join(this.#resultsDir, jobId);
    const files = {
      json: path.join(folder, `area-metadata-${jobId}.json`),
      panoidsTxt: path.join(folder, `area-metadata-${jobId}.panoids.txt`),
    };
    try {
      fs.mkdirSync(folder, { recursive: true });
      const ids = document.uniquePanoIds.join('\n');
      writeFileAtomic(files.panoidsTxt, ids === '' ? '' : `${ids}\n`);
      writeFileAtomic(files.json, JSON.stringify({ ...document, outputPath: files.json, files }, null, 2));
      return { outputPath: files.json, files };
    } catch (error) {
      this.#app.log(`area job ${jobId}: could not write its result files: ${error.message}`);
      const cause = error.code ?? error.message;
      return { message: `result files could not be written (${cause}); the controller keeps the result` };
    }
  }

  #finishJob(live, plan, request, state) {
    const now = this.#app.now();
    const elapsed = live.elapsedBase + (now - live.startedAt);
    const records = this.#store.records(live.jobId);
    const document = buildResult({
      job: { jobId: live.jobId, state, request, finishedAtMillis: now, elapsedMillis: elapsed },
      plan,
      records,
    });
    const written = this.#writeResultFiles(live.jobId, request, document);
    const full = { ...document, outputPath: written.outputPath ?? '' };
    if (written.files) full.files = written.files;
    let message = written.message ?? '';
    if (state === JobState.completedWithErrors) {
      message ||= `${document.errorCount} probe(s) failed; resume retries them`;
    } else if (state === JobState.failed) {
      message = [failureMessage(document), message].filter(Boolean).join('; ');
    }
    const counts = { checked: live.checked, errors: live.errors, unique: document.uniquePanoIdCount, elapsed };
    this.#store.finish(live.jobId, state, message, counts, full, now);
    const found = `${document.successCount} panorama(s), ${document.errorCount} failed probe(s)`;
    this.#app.log(`area job ${live.jobId} ${state}: ${found}`);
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

  async #probeJob(row) {
    const app = this.#app;
    const store = this.#store;
    const request = JSON.parse(row.request_json);
    const plan = await this.planner.plan(request);
    const records = store.records(row.job_id);
    const accepts = panoramaFilter(request, plan.ring);
    const { sampleSize } = request.filters;
    const live = {
      jobId: row.job_id,
      controller: new AbortController(),
      cancelled: false,
      startedAt: app.now(),
      elapsedBase: row.elapsed_ms,
      requests: 0,
      checked: records.size,
      errors: [...records.values()].filter((r) => r.outcome === ProbeOutcome.failed).length,
      accepted: acceptedPanoramas(plan, records, accepts, sampleSize).accepted,
    };
    // Settles once runJob has cleaned up after the job, for a cancel that waits for it.
    live.done = new Promise((resolve) => {
      live.finish = resolve;
    });
    this.#current = live;
    store.start(row.job_id, app.now());
    const pending = plan.probes.filter((p) => !records.has(p.index));
    const sampled = () => sampleSize > 0 && live.accepted.size >= sampleSize;
    const metadataCache = new Map();
    let cursor = 0;
    const lane = async () => {
      while (cursor < pending.length && !live.controller.signal.aborted && !sampled()) {
        const point = pending[cursor];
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
      this.#finishJob(live, plan, request, JobState.cancelled);
    } else if (this.#closing) {
      const message = 'the controller was stopped; resume continues this job';
      const now = app.now();
      store.stop(live.jobId, JobState.interrupted, message, countsOf(live, now), now);
    } else {
      const failedAll = live.errors > 0 && live.errors === live.checked;
      let state = live.errors > 0 ? JobState.completedWithErrors : JobState.completed;
      if (failedAll) state = JobState.failed;
      this.#finishJob(live, plan, request, state);
    }
  }
}
