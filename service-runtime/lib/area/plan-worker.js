// The area planner's thread (see planner.js). Whatever grows with an outline is done here rather than on the event
// loop: a client's body is read, checked, planned and packed for storage; a stored job is unpacked and planned when
// it starts, with its checkpoint read back; and its result document is built and written when it ends. This thread
// only reads the database (a connection of its own); every change is the event loop's.

import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { parentPort } from 'node:worker_threads';
import Database from 'better-sqlite3';
import { errorText } from '../error-text.js';
import { HttpError, badRequest, jsonObject, parseJson } from '../http.js';
import { ProbeOutcome } from '../states.js';
import { GeometryError } from './geometry.js';
import { ownBytes } from './planner.js';
import { planRequest, readAreaRequest } from './request.js';
import { acceptedPanoramas, buildResult, panoramaFilter } from './result.js';
import { packText, resultText, unpackText } from './stored.js';
import { commitTemp, createTemp, discardTemp, writeAll } from '../user-folder.js';

/** The request without its outline and seeds: all the event loop needs of it, and cheap to hand over. */
function summary(request) {
  const { boundsCoordinates, seedPoints, ...rest } = request;
  return rest;
}

/** A client's body as the request it asks for; a tile plan's body holds an outline and perhaps a spacing. */
function clientRequest(body, kind, limits) {
  let value = jsonObject(parseJson(body));
  if (kind === 'tiles') {
    value = { boundsCoordinates: value.boundsCoordinates, crawlingDistanceMeters: value.crawlingDistanceMeters ?? 463 };
  }
  return readAreaRequest(value, limits);
}

function requestReply(message, state) {
  const { body, kind, limits } = message;
  const request = clientRequest(body, kind, limits);
  state.planned = true;
  const plan = planRequest(request, limits.maxProbes);
  if (kind === 'tiles') {
    const tiles = { probeCount: plan.probes.length, cells: plan.cells, cellSideMeters: plan.cellSideMeters };
    return { reply: { request: summary(request), plan: tiles } };
  }
  const json = ownBytes(Buffer.from(JSON.stringify(request)));
  const packed = ownBytes(packText(json));
  const reply = { request: summary(request), plan: { probeCount: plan.probes.length }, json, packed };
  return { reply, transfer: [json.buffer, packed.buffer] };
}

const databases = new Map();

function database(file) {
  let db = databases.get(file);
  if (!db) {
    db = new Database(file, { readonly: true, fileMustExist: true });
    db.pragma('busy_timeout = 5000');
    databases.set(file, db);
  }
  return db;
}

/** A stored job's request, plan and finished probes by index. */
function storedJob(file, jobId) {
  const db = database(file);
  const row = db.prepare('SELECT request_z FROM area_jobs WHERE job_id = ?').get(jobId);
  if (!row) throw new Error(`area job ${jobId} is not stored`);
  const request = JSON.parse(unpackText(row.request_z));
  const plan = planRequest(request, Number.MAX_SAFE_INTEGER);
  const rows = db.prepare('SELECT probe_index, record_json FROM area_probes WHERE job_id = ?').all(jobId);
  const records = new Map(rows.map((r) => [r.probe_index, JSON.parse(r.record_json)]));
  return { request, plan, records };
}

/** What a job's run starts from: the probes left, the outline for the filters, and what is already found. */
function startReply({ file, jobId }) {
  const { request, plan, records } = storedJob(file, jobId);
  const accepts = panoramaFilter(request, plan.ring);
  const { accepted } = acceptedPanoramas(plan, records, accepts, request.filters.sampleSize);
  const pending = plan.probes.filter((p) => !records.has(p.index));
  const probes = new Float64Array(pending.length * 3);
  pending.forEach((p, i) => probes.set([p.index, p.lat, p.lng], i * 3));
  const ring = new Float64Array(plan.ring.length * 2);
  plan.ring.forEach((p, i) => ring.set([p.lat, p.lng], i * 2));
  const errors = [...records.values()].filter((r) => r.outcome === ProbeOutcome.failed).length;
  const reply = {
    request: summary(request),
    probes,
    ring,
    checked: records.size,
    errors,
    accepted: [...accepted.keys()],
  };
  return { reply, transfer: [probes.buffer, ring.buffer] };
}

/** Writes `file` in the user's folder whole: through the folder door, a temporary beside it and one rename. */
function writeFileAtomic(file, text) {
  const temp = createTemp(path.dirname(file), `.${path.basename(file)}.${process.pid}.${randomBytes(4).toString('hex')}.tmp`);
  try {
    writeAll(temp.fd, Buffer.from(text), 0, file);
  } catch (error) {
    discardTemp(temp);
    throw error;
  }
  commitTemp(temp, path.basename(file));
}

/** Writes the result document and its panorama id list; returns where, or a message when that failed. */
function writeResultFiles(jobId, folder, document) {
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
    const cause = error.code ?? errorText(error);
    return {
      log: `could not write its result files: ${errorText(error)}`,
      message: `result files could not be written (${cause}); the controller keeps the result`,
    };
  }
}

/** A job's result document, built from its checkpoint, written to its files and packed for the database. */
function finishReply({ file, jobId, state, finishedAtMillis, elapsedMillis, resultsDir }) {
  const { request, plan, records } = storedJob(file, jobId);
  const document = buildResult({ job: { jobId, state, request, finishedAtMillis, elapsedMillis }, plan, records });
  const written = writeResultFiles(jobId, request.outputDir ?? path.join(resultsDir, jobId), document);
  const full = { ...document, outputPath: written.outputPath ?? '' };
  if (written.files) full.files = written.files;
  const packed = ownBytes(packText(resultText(full)));
  const reply = {
    packed,
    successCount: document.successCount,
    errorCount: document.errorCount,
    uniqueCount: document.uniquePanoIdCount,
    firstError: document.errorResults[0]?.message ?? null,
    message: written.message ?? null,
    log: written.log ?? null,
  };
  return { reply, transfer: [packed.buffer] };
}

const OPERATIONS = { request: requestReply, start: startReply, finish: finishReply };

parentPort.on('message', (message) => {
  const { id, op } = message;
  const state = { planned: false };
  try {
    const { reply, transfer = [] } = OPERATIONS[op](message, state);
    parentPort.postMessage({ id, planned: state.planned, reply }, transfer);
  } catch (error) {
    let refusal = error instanceof HttpError ? error : null;
    if (error instanceof GeometryError) refusal = badRequest(error.message);
    if (refusal) {
      const { status, code, extra } = refusal;
      parentPort.postMessage({ id, planned: state.planned, refusal: { status, code, extra } });
    } else {
      parentPort.postMessage({ id, planned: state.planned, failure: String(error?.stack ?? error) });
    }
  }
});
