// The body of a request that creates a distributed job: its options and its tasks, read and checked before anything
// is stored. A body of a million panoramas is tens of megabytes, whose parse and checks would hold the event loop for
// seconds: one past INLINE_BODY_BYTES is read on a thread of its own (distributed-job-body-worker.js), which hands
// back only what is kept, the tasks packed into one string.

import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { HttpError, badRequest, jsonObject, parseJson } from './http.js';
import { templateProblem } from './naming-template.js';
import * as check from './validate.js';

export const MAX_TASKS_PER_JOB = 1_000_000;
export const PROVIDERS = Object.freeze(['google', 'mapillary']);
/** Bodies up to this size are read where they arrive: a thread costs more than their parse. */
export const INLINE_BODY_BYTES = 1024 * 1024;

/**
 * A job's tasks in its order, each its panorama and the JSON text of its own payload fields (null when it has none),
 * packed as UTF-8 in one buffer with a table of their byte lengths: two objects whatever their number, which pass
 * from a thread to another without a copy (a string would be copied, and for tens of megabytes that holds the
 * receiving thread for a good part of a second).
 */
export class TaskList {
  constructor(bytes, lengths) {
    this.bytes = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.lengths = lengths;
  }

  get count() {
    return this.lengths.length / 2;
  }

  /** [panoid, own JSON or null] of each task, in order. */
  *entries() {
    const { bytes, lengths } = this;
    let at = 0;
    for (let i = 0; i < lengths.length; i += 2) {
      const panoid = bytes.toString('utf8', at, (at += lengths[i]));
      // An own payload's JSON is never empty, so an empty one stands for none.
      const own = lengths[i + 1] === 0 ? null : bytes.toString('utf8', at, (at += lengths[i + 1]));
      yield [panoid, own];
    }
  }

  /** What postMessage hands over for TaskList.of on the other side, and the list of what it moves. */
  message() {
    const { bytes, lengths } = this;
    // Only a buffer of its own can be moved: one cut from Node's shared pool is copied out first.
    const whole = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
    const owned = whole ? bytes : Uint8Array.prototype.slice.call(bytes);
    return [{ bytes: owned, lengths }, [owned.buffer, lengths.buffer]];
  }

  static of({ bytes, lengths }) {
    return new TaskList(bytes, lengths);
  }
}

/** Builds a TaskList a task at a time. */
class TaskListBuilder {
  #parts = [];
  #lengths = [];

  add(panoid, own) {
    const ownJson = own === null ? '' : JSON.stringify(own);
    this.#parts.push(panoid, ownJson);
    this.#lengths.push(Buffer.byteLength(panoid), Buffer.byteLength(ownJson));
  }

  build() {
    return new TaskList(Buffer.from(this.#parts.join(''), 'utf8'), Uint32Array.from(this.#lengths));
  }
}

/**
 * What a start token may be: the token a page makes for the start that creates a job, kept in the job's options so
 * that a page reloaded before the answer came finds the job by it in the job list.
 */
const START_TOKEN = /^[A-Za-z0-9_-]{8,128}$/;

export function readOptions(value) {
  const options = check.object(value, 'options');
  check.oneOf(options.storageMode, 'options.storageMode', ['upload-back']);
  const outputDir = check.string(options.outputDir, 'options.outputDir', { min: 1, max: 4096 });
  if (!path.isAbsolute(outputDir)) throw badRequest('options.outputDir must be an absolute path');
  if (outputDir.includes('\0')) throw badRequest('options.outputDir must not hold NUL');
  const overwrite = options.overwrite ?? false;
  if (typeof overwrite !== 'boolean') throw badRequest('options.overwrite must be true or false');
  let jobName = null;
  if (options.name !== undefined && options.name !== null) {
    jobName = check.string(options.name, 'options.name', { max: 120, trim: true }) || null;
  }
  const startToken = options.startToken ?? null;
  if (startToken !== null && (typeof startToken !== 'string' || !START_TOKEN.test(startToken))) {
    throw badRequest("options.startToken must be 8 to 128 letters, digits, '-' or '_'");
  }
  return {
    storageMode: 'upload-back',
    outputDir: path.resolve(outputDir),
    overwrite,
    ...(jobName === null ? {} : { name: jobName }),
    ...(startToken === null ? {} : { startToken }),
  };
}

const panoidOf = (value, field) => check.string(value, field, { min: 1, max: 512 });

function providerOf(payload, field) {
  return check.oneOf(payload.provider ?? 'google', `${field}.provider`, PROVIDERS);
}

/**
 * The tasks of a job body: Google's panoids with one payload template, or Mapillary's tasks with a payload each.
 * A panorama named twice gets one task. Returns { provider, template, tasks } (tasks a TaskList): a task's payload is
 * taskPayload(template, its own fields), so a template shared by every task is kept once however many tasks share it.
 */
export function readJobTasks(body) {
  const hasPanoids = body.panoids !== undefined;
  const hasTasks = body.tasks !== undefined;
  if (hasPanoids === hasTasks) throw badRequest('a job needs either panoids with a payload, or tasks');
  const tasks = new TaskListBuilder();
  const seen = new Set();
  let provider = null;
  let mixed = false;
  const add = (panoid, own, its) => {
    if (seen.has(panoid)) return;
    seen.add(panoid);
    mixed ||= provider !== null && its !== provider;
    provider ??= its;
    tasks.add(panoid, own);
  };
  const checkTemplate = namingTemplateCheck();
  let template = null;
  if (hasPanoids) {
    template = check.object(body.payload, 'payload');
    checkTemplate(template, 'payload');
    const its = providerOf(template, 'payload');
    const panoids = check.arrayOf(body.panoids, 'panoids', panoidOf, { min: 1, max: MAX_TASKS_PER_JOB });
    for (const panoid of panoids) add(panoid, null, its);
  } else {
    const entries = check.arrayOf(body.tasks, 'tasks', (t, f) => check.object(t, f), {
      min: 1,
      max: MAX_TASKS_PER_JOB,
    });
    entries.forEach((entry, i) => {
      const payload = check.object(entry.payload, `tasks[${i}].payload`);
      checkTemplate(payload, `tasks[${i}].payload`);
      add(panoidOf(payload.panoid, `tasks[${i}].payload.panoid`), payload, providerOf(payload, `tasks[${i}].payload`));
    });
  }
  if (mixed) throw badRequest('all tasks of a job must use one provider');
  return { provider, template, tasks: tasks.build() };
}

/**
 * A check of the naming templates of a job's payloads (the payload field's name given) that refuses one rendering
 * names no upload could be stored under: each of its tasks would download its panorama only to have it refused.
 * Each template is judged once, however many tasks carry it.
 */
function namingTemplateCheck() {
  const judged = new Set();
  return (payload, field) => {
    const value = payload.namingTemplate;
    if (value === undefined || judged.has(value)) return;
    if (typeof value !== 'string') throw badRequest(`${field}.namingTemplate must be a string`);
    const problem = templateProblem(value);
    if (problem !== null) throw badRequest(problem, 'invalid_naming_template');
    judged.add(value);
  };
}

/** A parsed body's { options, provider, template, tasks }, or the 400 that refuses it. */
export function checkJobBody(value) {
  const body = jsonObject(value);
  const options = readOptions(body.options);
  return { options, ...readJobTasks(body) };
}

/**
 * What the thread that reads a body of `size` bytes may take: room for the body's text and the values it holds, a
 * few times its size, and no more, so that no body can take the machine's memory; a stack of the usual size (the
 * value's depth is bounded by parseJson, not by the stack).
 */
export function bodyThreadLimits(size) {
  const megabytes = Math.ceil(size / (1024 * 1024));
  return {
    maxOldGenerationSizeMb: Math.min(8192, 128 + 12 * megabytes),
    maxYoungGenerationSizeMb: 64,
    codeRangeSizeMb: 16,
    stackSizeMb: 4,
  };
}

/** The job a body's bytes hold, as checkJobBody reads it; a large body is read on a thread of its own. */
export function readJobBody(bytes) {
  if (bytes.length <= INLINE_BODY_BYTES) return Promise.resolve(checkJobBody(parseJson(bytes)));
  return new Promise((resolve, reject) => {
    // The bytes are handed over rather than copied when they are a buffer of their own.
    const whole = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
    const worker = new Worker(new URL('./distributed-job-body-worker.js', import.meta.url), {
      workerData: { bytes },
      transferList: whole ? [bytes.buffer] : [],
      resourceLimits: bodyThreadLimits(bytes.length),
    });
    worker.once('message', (read) => {
      if (read.refused) {
        const { status, code, extra } = read.refused;
        reject(new HttpError(status, code, extra));
      } else if (read.failed) {
        reject(new Error(`reading the job's body: ${read.failed}`));
      } else {
        resolve({ ...read.job, tasks: TaskList.of(read.tasks) });
      }
    });
    worker.once('error', (error) => {
      const message = "the job's body needs more memory than its reading may take";
      reject(error.code === 'ERR_WORKER_OUT_OF_MEMORY' ? new HttpError(413, 'body_too_large', { message }) : error);
    });
    worker.once('exit', (code) => reject(new Error(`the job's body was not read (its thread stopped with ${code})`)));
  });
}
