// A controller service of a test's own, run as a user of its own when the test runs as root (root writes any folder
// whatever its mode), with one registered worker node, and what a test asks of it: jobs of their own output folders,
// leases, uploads, results, cancels, and a restart.

import assert from 'node:assert/strict';
import { cpSync, readdirSync, chownSync } from 'node:fs';
import path from 'node:path';
import {
  SERVICE_SCRIPT,
  call,
  heartbeat,
  jpeg,
  leaseTask,
  manifestRow,
  nodeCall,
  registerNode,
  startService,
  taskResult,
  tempDir,
  uploadInTwo,
} from './service.js';

export const CODE = 'TEST-CODE';
export const JOBS = '/v1/distributed/jobs';
export const NOBODY = 65534;
export const asRoot = process.getuid() === 0;
export const temporaries = (dir) => readdirSync(dir).filter((name) => name.endsWith('.part'));


/**
 * The service copied into `dataDir`, where the user it runs as can read it (a checkout in root's home is out of its
 * reach); its tests and build leftovers stay behind. Returns the copy's script.
 */
export function readableService(dataDir) {
  const skipped = new Set(['test', '.git', 'obj', 'obj.target', '.deps']);
  const to = path.join(dataDir, 'service');
  cpSync(path.dirname(SERVICE_SCRIPT), to, { recursive: true, filter: (source) => !skipped.has(path.basename(source)) });
  return path.join(to, path.basename(SERVICE_SCRIPT));
}

/** Asks `look` at most `rounds` times, 100 ms apart, until it returns something; that, or throws saying `what`. */
export async function eventually(what, look, rounds = 150) {
  for (let round = 0; round < rounds; round += 1) {
    const seen = await look();
    if (seen) return seen;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${what} did not happen`);
}

/**
 * The service, run as a user of its own when this runs as root, with one registered worker node, and what a test asks
 * of it: jobs of their own output folders, leases, uploads and results. restart(signal) stops it (SIGTERM unless
 * told) and starts it again; `env` adds settings.
 */
export async function controller(t, env = {}) {
  const dataDir = tempDir(t);
  if (asRoot) chownSync(dataDir, NOBODY, NOBODY);
  const script = asRoot ? readableService(dataDir) : undefined;
  const start = async () => startService(t, {
    dataDir,
    env: { GARVIK_WORKER_PAIRING_CODE: CODE, ...env },
    ...(asRoot ? { uid: NOBODY, gid: NOBODY, script } : {}),
  });
  let running = await start();
  const node = await registerNode(running.url);
  const token = { 'x-garvik-node-token': node.nodeToken };
  const service = {
    dataDir,
    node,
    get url() {
      return running.url;
    },
    /** What the service logged, for a failure to show. */
    get stderr() {
      return running.stderr;
    },

    async restart(signal) {
      await running.stop(signal);
      running = await start();
      await nodeCall(running.url, node, 'heartbeat', heartbeat());
    },
    /** A new job of `panoids` into `outputDir`, with its manifest made by the service's user; returns its id. */
    async create(outputDir, panoids) {
      const created = await call(running.url, 'POST', JOBS, {
        json: {
          options: { outputDir, overwrite: false, storageMode: 'upload-back' },
          panoids,
          payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: '{panoid}.jpg', image: {} },
        },
        headers: { 'x-garvik-pairing-code': CODE },
      });
      assert.equal(created.status, 200, JSON.stringify(created.body));
      return created.body.jobId;
    },
    job: async (jobId) => (await call(running.url, 'GET', `${JOBS}/${jobId}`)).body,
    cancel: (jobId) => call(running.url, 'POST', `${JOBS}/${jobId}/cancel`, { headers: { 'x-garvik-pairing-code': CODE } }),
    /** The next task handed out, asked for again while the job's folder is looked through first. */
    lease: () => leaseTask(running.url, node),
    /** What one ask for a task answers now: a task, or null. */
    leaseNow: async () => (await nodeCall(running.url, node, 'lease', {})).body.task,
    put: (task, name = `${task.payload.panoid}.jpg`) =>
      call(running.url, 'PUT', `/v1/distributed/workers/${node.nodeId}/tasks/${task.taskId}/artifacts/${name}`,
        { body: jpeg(task.payload.panoid), headers: token }),
    /** `task`'s upload, its last bytes sent once its temporary is in `dir` and `between()` ran. */
    putInTwo: (task, dir, between) => uploadInTwo(running.url, node, task.taskId, `${task.payload.panoid}.jpg`,
      jpeg(task.payload.panoid), eventually('the upload\'s temporary', () => temporaries(dir).length > 0), between),
    report: (task, row = manifestRow(task.payload.panoid, `${task.payload.panoid}.jpg`), status = 'success') =>
      call(running.url, 'POST', node.endpoints.result.replace('{taskId}', task.taskId),
        { json: taskResult(row, status), headers: token }),
    giveBack: (task) => {
      const { row, ...failure } = taskResult(null, 'failed');
      return call(running.url, 'POST', node.endpoints.result.replace('{taskId}', task.taskId),
        { json: { ...failure, error: 'gave up on the upload' }, headers: token });
    },
  };
  await nodeCall(running.url, node, 'heartbeat', heartbeat());
  return service;
}
