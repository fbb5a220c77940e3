// A job whose output folder may not be written for a while (made read-only, a drive mounted read-only) waits and says
// why, never answering 500, and goes on by itself once the folder can be written: its uploads are taken again, what
// it could not remove is removed, and rows due are written, the manifest's end rewrite included, without a restart.
// The service runs as a user of its own, since root writes any folder whatever its mode.

import assert from 'node:assert/strict';
import { chmodSync, chownSync, cpSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { MANIFEST_COLUMNS, manifestLine } from '../lib/distributed-storage.js';
import { folderNotWritableText } from '../lib/job-records.js';
import * as service from './support/service.js';

const { SERVICE_SCRIPT, call, heartbeat, jpeg, leaseTask, manifestRow, nodeCall, registerNode, startService, taskResult, tempDir, uploadInTwo } =
  service;
const CODE = 'TEST-CODE';
const JOBS = '/v1/distributed/jobs';
const NOBODY = 65534;
const asRoot = process.getuid() === 0;

const permissionDenied = (outputDir) => folderNotWritableText(outputDir, { message: 'permission denied' });
const temporaries = (dir) => readdirSync(dir).filter((name) => name.endsWith('.part'));

/**
 * The service copied into `dataDir`, where the user it runs as can read it (a checkout in root's home is out of its
 * reach); its tests and build leftovers stay behind. Returns the copy's script.
 */
function readableService(dataDir) {
  const skipped = new Set(['test', '.git', 'obj', 'obj.target', '.deps']);
  const to = path.join(dataDir, 'service');
  cpSync(path.dirname(SERVICE_SCRIPT), to, { recursive: true, filter: (source) => !skipped.has(path.basename(source)) });
  return path.join(to, path.basename(SERVICE_SCRIPT));
}

/** Asks `look` at most `rounds` times, 100 ms apart, until it returns something; that, or throws saying `what`. */
async function eventually(what, look, rounds = 150) {
  for (let round = 0; round < rounds; round += 1) {
    const seen = await look();
    if (seen) return seen;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${what} did not happen`);
}

test('a folder the service may not write makes the job wait and say why, and the job goes on once it can', { timeout: 120_000 }, async (t) => {
  const dataDir = tempDir(t);
  if (asRoot) chownSync(dataDir, NOBODY, NOBODY);
  const running = await startService(t, {
    dataDir,
    env: { GARVIK_WORKER_PAIRING_CODE: CODE },
    ...(asRoot ? { uid: NOBODY, gid: NOBODY, script: readableService(dataDir) } : {}),
  });
  const { url } = running;
  const outputDir = path.join(dataDir, 'out');
  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const token = { 'x-garvik-node-token': node.nodeToken };
  const created = await call(url, 'POST', JOBS, {
    json: {
      options: { outputDir, overwrite: false, storageMode: 'upload-back' },
      panoids: ['pa', 'pb', 'pc'],
      payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: '{panoid}.jpg', image: {} },
    },
    headers: { 'x-garvik-pairing-code': CODE },
  });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const { jobId } = created.body;
  // An earlier run's failed row of pc, which the job's end drops.
  const earlier = manifestLine(manifestRow('pc', '', { status: 'failed', error: 'no luck' }));
  writeFileSync(path.join(outputDir, 'download_manifest.csv'), `${MANIFEST_COLUMNS.join(',')}\n${earlier}\n`);
  if (asRoot) chownSync(path.join(outputDir, 'download_manifest.csv'), NOBODY, NOBODY);
  const job = async () => (await call(url, 'GET', `${JOBS}/${jobId}`)).body;
  const lease = () => leaseTask(url, node);
  const leaseNow = async () => (await nodeCall(url, node, 'lease', {})).body.task;
  const put = (task) => call(url, 'PUT', `/v1/distributed/workers/${node.nodeId}/tasks/${task.taskId}/artifacts/${task.payload.panoid}.jpg`,
    { body: jpeg(task.payload.panoid), headers: token });
  const report = (task) => call(url, 'POST', node.endpoints.result.replace('{taskId}', task.taskId),
    { json: taskResult(manifestRow(task.payload.panoid, `${task.payload.panoid}.jpg`)), headers: token });
  const giveBack = (task) => {
    const { row, ...failure } = taskResult(null, 'failed');
    return call(url, 'POST', node.endpoints.result.replace('{taskId}', task.taskId),
      { json: { ...failure, error: 'gave up on the upload' }, headers: token });
  };
  const waitsNoMore = () => eventually('the job going on', async () => (await job()).waiting === undefined);
  const refused = (reply, label) => {
    assert.deepEqual([reply.status, reply.body.error, reply.body.message, reply.headers.get?.('retry-after') ?? reply.headers['retry-after']],
      [503, 'output_folder_unreachable', permissionDenied(outputDir), '10'], label);
  };

  // Read-only before an upload: refused for later, and nothing more is handed out meanwhile. The worker gives the
  // task back, later, and that try does not count: pa is tried three more times before it would fail for good.
  const first = await lease();
  chmodSync(outputDir, 0o555);
  refused(await put(first), 'an upload into a read-only folder');
  assert.deepEqual([(await job()).state, (await job()).waiting], ['running', permissionDenied(outputDir)]);
  assert.equal(await leaseNow(), null, 'no task is handed out while the folder cannot be written');
  chmodSync(outputDir, 0o755);
  await waitsNoMore();
  assert.equal((await giveBack(first)).status, 200);
  for (let i = 0; i < 2; i += 1) assert.equal((await giveBack(await lease())).status, 200);
  const pa = await lease();
  assert.equal(pa?.payload.panoid, 'pa', 'the refused try did not count against pa');
  assert.equal((await put(pa)).status, 200);
  assert.equal((await report(pa)).status, 200);

  // Read-only while an upload arrives: its temporary stays until it can be removed, then goes by itself.
  const pb = await lease();
  const made = eventually('the upload\'s temporary', () => temporaries(outputDir).length > 0);
  refused(await uploadInTwo(url, node, pb.taskId, 'pb.jpg', jpeg('pb'), made, () => chmodSync(outputDir, 0o555)),
    'an upload whose folder became read-only as it arrived');
  assert.equal(temporaries(outputDir).length, 1);
  chmodSync(outputDir, 0o755);
  await eventually('the temporary\'s removal', () => temporaries(outputDir).length === 0);
  await waitsNoMore();
  assert.equal((await put(pb)).status, 200);
  assert.equal((await report(pb)).status, 200);

  // Read-only at the job's end: its row is appended, but the manifest's end rewrite waits, and comes by itself.
  const pc = await lease();
  assert.equal((await put(pc)).status, 200);
  chmodSync(outputDir, 0o555);
  assert.equal((await report(pc)).status, 200);
  const ended = await job();
  assert.deepEqual([ended.state, ended.waiting], ['completed', permissionDenied(outputDir)]);
  assert.equal(readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8').split('\n')[1], earlier);
  chmodSync(outputDir, 0o755);
  await waitsNoMore();
  const rows = readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8').split('\n').filter(Boolean).slice(1);
  assert.deepEqual(rows.map((line) => line.split(',')[7]).sort(), ['pa', 'pb', 'pc']);
  assert.deepEqual(temporaries(outputDir), []);
  assert.equal((await call(url, 'GET', '/health')).status, 200);
});
