// Runs the real controller service for a test: its own process, a free loopback port, a temporary data folder.

import { spawn } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createApp } from '../../lib/app.js';
import { loadConfig } from '../../lib/config.js';
import { MANIFEST_COLUMNS } from '../../lib/distributed-storage.js';
import { openDatabase } from '../../lib/database.js';
import { FolderLooks } from '../../lib/folder-looks.js';

const SOURCE_SCRIPT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'server.js');
export const SERVICE_SCRIPT = process.env.GARVIK_TEST_SERVICE_SCRIPT || SOURCE_SCRIPT;
const START_TIMEOUT_MS = 15_000;

export function tempDir(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'garvik-controller-test-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/**
 * Runs `node <args>` under the limits given: `fileLimit` open descriptors, `fileSizeBlocks` 512-byte blocks for any
 * file it writes (a disk that is full past that size: a write beyond it is cut short, then fails with EFBIG rather
 * than a signal). SIGXFSZ, which the kernel sends with that EFBIG, is ignored as a service manager may ignore it, or
 * with `xfszDefault` left at its default action, which ends a process that does not see to it itself.
 */
export function limitedNode(args, { fileLimit, fileSizeBlocks, xfszDefault = false } = {}) {
  const limits = [
    ...(fileLimit ? [`ulimit -n ${Number(fileLimit)}`] : []),
    ...(fileSizeBlocks ? [xfszDefault ? 'trap - XFSZ' : "trap '' XFSZ", `ulimit -f ${Number(fileSizeBlocks)}`] : []),
  ];
  if (limits.length === 0) return [process.execPath, args];
  return ['/bin/sh', ['-c', `${limits.join(' && ')} && exec "$0" "$@"`, process.execPath, ...args]];
}

/**
 * Starts server.js and resolves once it listens, or rejects with its exit status and standard error; `fileLimit`,
 * `fileSizeBlocks` and `xfszDefault` as limitedNode; `uid` and `gid` run it as another user (from root), `script`
 * another copy of the service.
 */
export function runService({ dataDir, env = {}, fileLimit, fileSizeBlocks, xfszDefault, uid, gid, script = SERVICE_SCRIPT }) {
  const [program, args] = limitedNode([script], { fileLimit, fileSizeBlocks, xfszDefault });
  const child = spawn(program, args, {
    env: {
      PATH: process.env.PATH,
      HOME: dataDir,
      PORT: '0',
      GARVIK_CONTROLLER_HOST: '127.0.0.1',
      GARVIK_CONTROLLER_DB: path.join(dataDir, 'controller.sqlite3'),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
    ...(uid === undefined ? {} : { uid, gid }),
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const service = {
    child,
    exited,
    get stderr() {
      return stderr;
    },
    get stdout() {
      return stdout;
    },
    async stop(signal = 'SIGTERM') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      return exited;
    },
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`service did not start within ${START_TIMEOUT_MS} ms: ${stderr}`));
    }, START_TIMEOUT_MS);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = /listening on (http:\/\/\S+)/.exec(stdout);
      if (match && !service.url) {
        clearTimeout(timer);
        service.url = match[1];
        resolve(service);
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(Object.assign(new Error(`service exited (${code ?? signal}): ${stderr}`), { code, stderr }));
    });
  });
}

/** A running service stopped when the test ends. */
export async function startService(t, options = {}) {
  const dataDir = options.dataDir ?? tempDir(t);
  const service = await runService({ ...options, dataDir });
  t.after(() => service.stop('SIGKILL'));
  return Object.assign(service, { dataDir });
}

/**
 * The service in this test's process, with a clock the test moves; `env` adds settings. The pairing code is
 * TEST-CODE, as in registration(). Passing the dataDir and clock of an earlier one (after its stop()) restarts it.
 * `server` is its HTTP server, which takes connections accepted elsewhere as its own (server.emit('connection')).
 * `logs` holds the lines it logged. `threadedLooks` runs its looks at folders on threads, as server.js does.
 */
export async function startInProcess(t, env = {}, restart = {}) {
  const { dataDir = tempDir(t), clock = { now: 1_800_000_000_000 }, threadedLooks = false } = restart;
  const config = loadConfig({ HOME: dataDir, PORT: '0', GARVIK_WORKER_PAIRING_CODE: 'TEST-CODE', ...env });
  const db = openDatabase(path.join(dataDir, 'controller.sqlite3'));
  const logs = [];
  const log = (line) => logs.push(line);
  // Looks at folders run inline unless asked for on threads of their own, as server.js runs them.
  const folderLooks = threadedLooks ? await FolderLooks.threaded({ log }) : FolderLooks.inline();
  const service = await createApp({ config, db, log, now: () => clock.now, folderLooks });
  const address = await service.listen(0, '127.0.0.1');
  let stopped;
  const stop = () => {
    stopped ??= service.close().then(() => folderLooks.close()).then(() => db.close());
    return stopped;
  };
  t.after(stop);
  return { url: `http://127.0.0.1:${address.port}`, app: service.app, server: service.server, clock, dataDir, stop, logs };
}

/**
 * Puts a database a kill left (`snapshot`, from db.serialize() at the moment of the kill) in place of that of the
 * stopped service of `dataDir`.
 */
export function putBackDatabase(dataDir, snapshot) {
  const db = path.join(dataDir, 'controller.sqlite3');
  for (const file of [`${db}-wal`, `${db}-shm`]) rmSync(file, { force: true });
  writeFileSync(db, snapshot);
}

/** One request; the reply body is parsed as JSON when it says it is JSON. */
export async function call(base, method, pathname, { json, body, headers = {}, signal } = {}) {
  const init = { method, headers: { ...headers }, signal };
  if (json !== undefined) {
    init.body = JSON.stringify(json);
    init.headers['content-type'] = 'application/json';
  } else if (body !== undefined) {
    init.body = body;
  }
  const response = await fetch(new URL(pathname, base), init);
  const bytes = Buffer.from(await response.arrayBuffer());
  const isJson = (response.headers.get('content-type') ?? '').startsWith('application/json');
  return { status: response.status, headers: response.headers, bytes, body: isJson ? JSON.parse(bytes) : bytes };
}

/** One JSON request sent from the loopback address `from`, so that the service sees it from a peer of its own. */
export function callFrom(from, base, method, pathname, json) {
  return new Promise((resolve, reject) => {
    const text = json === undefined ? '' : JSON.stringify(json);
    const headers = json === undefined ? {} : { 'content-type': 'application/json' };
    const req = http.request(new URL(pathname, base), { method, localAddress: from, agent: false, headers });
    req.on('error', reject);
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('error', reject);
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: JSON.parse(Buffer.concat(chunks)) }));
    });
    req.end(text);
  });
}

/**
 * A JPEG's header, as the engine reads one present at a name: its start, `text` in a comment segment (so a file tells
 * whose it is), then a frame header stating `width` x `height`; no image data follows.
 */
export function jpeg(text, { width = 1, height = 1 } = {}) {
  const said = Buffer.from(text);
  const comment = Buffer.alloc(4);
  comment.writeUInt16BE(0xfffe, 0);
  comment.writeUInt16BE(said.length + 2, 2);
  const frame = Buffer.from([0xff, 0xc0, 0x00, 0x0b, 0x08, 0, 0, 0, 0, 0x01, 0x01, 0x11, 0x00, 0xff, 0xd9]);
  frame.writeUInt16BE(height, 5);
  frame.writeUInt16BE(width, 7);
  return Buffer.concat([Buffer.from([0xff, 0xd8]), comment, said, frame]);
}

export const zeroMetrics = () => ({ bytesPerSecond: 0, imagesPerMinute: 0, success: 0, failed: 0, lastHeartbeatMillis: 0 });

/** A registration body as garvik-worker sends it. */
export function registration(overrides = {}) {
  return {
    providers: ['google', 'mapillary'],
    pairingCode: 'TEST-CODE',
    name: 'Garvik Worker',
    version: '0.4.2',
    protocolVersion: 'p3.2',
    state: 'idle',
    capacity: { maxWorkers: 4, maxBytesPerSecond: null },
    metrics: zeroMetrics(),
    ...overrides,
  };
}

export function heartbeat(state = 'idle', current) {
  return { version: '0.4.2', protocolVersion: 'p3.2', state, ...(current ? { current } : {}), metrics: zeroMetrics() };
}

/** Registers a node and returns the registration reply. */
export async function registerNode(base, overrides) {
  const reply = await call(base, 'POST', '/v1/distributed/workers/register', { json: registration(overrides) });
  if (reply.status !== 200) throw new Error(`register failed: ${reply.status} ${JSON.stringify(reply.body)}`);
  return reply.body;
}

export const nodeCall = (base, node, endpoint, json, token = node.nodeToken) =>
  call(base, 'POST', node.endpoints[endpoint], { json, headers: { 'x-garvik-node-token': token } });

/** Resolves after a moment: what a worker waits between two asks. */
const aMoment = () => new Promise((resolve) => setTimeout(resolve, 10));

/**
 * The next task the node is handed, asked for as a worker asks (a new job's tasks wait while its folder is looked
 * through for panoramas already there), at most `tries` times.
 */
export async function leaseTask(base, node, tries = 1000) {
  for (let i = 0; i < tries; i += 1) {
    const { task } = (await nodeCall(base, node, 'lease', {})).body;
    if (task) return task;
    await aMoment();
  }
  throw new Error(`no task was handed out in ${tries} asks`);
}

/**
 * Every task of the job the node can be handed now, asked for as a worker asks: a job with tasks still queued that
 * hands none out (its folder is being looked through) is asked again, at most `tries` times in all.
 */
export async function leaseEvery(base, node, jobId, tries = 1000) {
  const tasks = [];
  for (let i = 0; i < tries; i += 1) {
    const { task } = (await nodeCall(base, node, 'lease', {})).body;
    if (task) {
      tasks.push(task);
      continue;
    }
    const { body } = await call(base, 'GET', `/v1/distributed/jobs/${jobId}`);
    if (body.progress.queued === 0) return tasks;
    await aMoment();
  }
  throw new Error(`job ${jobId} kept its tasks queued through ${tries} asks`);
}

/** The job once it has ended, asked for at most `tries` times. */
export async function endedJob(base, jobId, tries = 1000) {
  for (let i = 0; i < tries; i += 1) {
    const { body } = await call(base, 'GET', `/v1/distributed/jobs/${jobId}`);
    if (!['queued', 'running'].includes(body.state)) return body;
    await aMoment();
  }
  throw new Error(`job ${jobId} did not end in ${tries} asks`);
}

/** The manifest row the engine reports for a written panorama. */
export function manifestRow(panoid, filename, overrides = {}) {
  const value = Object.fromEntries(MANIFEST_COLUMNS.map((c) => [c, '']));
  const base = { provider: 'google', schemaVersion: 1, panoid, status: 'success', stage: 'done', filename };
  return { ...value, ...base, ...overrides };
}

/** A worker's result for a task, carrying `row` (null for a mock task). */
export const taskResult = (row, status = 'success') => ({
  status,
  bytesWritten: 11,
  outputPath: '/tmp/worker/x.jpg',
  artifacts: [],
  error: '',
  startedAtMillis: 0,
  finishedAtMillis: 0,
  metrics: heartbeat().metrics,
  row,
});

/**
 * An upload of `body` as the artifact `name` of the node's task whose body arrives in two parts: the last bytes only
 * once `ready` (a promise) has resolved and `between()` has run. Resolves with the reply: { status, headers, body }.
 */
export function uploadInTwo(base, node, taskId, name, body, ready, between) {
  return new Promise((resolve, reject) => {
    const target = new URL(`/v1/distributed/workers/${node.nodeId}/tasks/${taskId}/artifacts/${name}`, base);
    const req = http.request(target, {
      method: 'PUT',
      agent: false,
      headers: { 'x-garvik-node-token': node.nodeToken, 'content-length': String(body.length) },
      signal: AbortSignal.timeout(30_000),
    });
    req.on('error', reject);
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: JSON.parse(Buffer.concat(chunks)) }));
    });
    req.write(body.subarray(0, 2));
    ready.then(between).then(() => req.end(body.subarray(2)), reject);
  });
}
