// The failed lists a job on workers leaves in its output folder at its end: the bytes a local run's end leaves
// (tests/fixtures/failed-lists.json, which the engine's suite plays through its own end), and an end that cannot
// write them waits and writes them by itself. Each run goes through the service as workers drive it.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { call, heartbeat, jpeg, manifestRow, nodeCall, registerNode, startInProcess, taskResult, tempDir } from './support/service.js';

const JOBS = '/v1/distributed/jobs';
const pairing = { 'x-garvik-pairing-code': 'TEST-CODE' };
const fixture = JSON.parse(readFileSync(new URL('../../tests/fixtures/failed-lists.json', import.meta.url), 'utf8'));
const KEEPS_FILE = new Set(['success', 'exists']);
const ATTEMPTS = / \(after 3 attempts\)$/;

/** A job of `provider` over `panoids` into `outputDir`, as the page creates one. */
async function createJob(url, outputDir, provider, panoids) {
  const payload = { provider, outputMode: 'upload-back', namingTemplate: '{panoid}.jpg', image: {} };
  const options = { outputDir, overwrite: false, storageMode: 'upload-back' };
  const body = provider === 'google'
    ? { options, panoids, payload }
    : { options, tasks: panoids.map((panoid) => ({ payload: { ...payload, panoid, mapillary: {} } })) };
  const created = await call(url, 'POST', JOBS, { json: body, headers: pairing });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  return created.body.jobId;
}

/** A worker that runs the job's tasks through the service: `row` sends a task's row, `fail` reports without one. */
function worker(url, node) {
  const headers = { 'x-garvik-node-token': node.nodeToken };
  const result = (task, json) =>
    call(url, 'POST', node.endpoints.result.replace('{taskId}', task.taskId), { json, headers });
  return {
    lease: async () => (await nodeCall(url, node, 'lease', {})).body.task,
    async row(task, row) {
      if (KEEPS_FILE.has(row.status)) {
        const artifact = `/v1/distributed/workers/${node.nodeId}/tasks/${task.taskId}/artifacts/${row.filename}`;
        const uploaded = await call(url, 'PUT', artifact, { body: jpeg(row.panoid), headers });
        assert.equal(uploaded.status, 200, JSON.stringify(uploaded.body));
      }
      // A worker reports what it wrote; the service tells a file it kept from before (exists) itself.
      const sent = KEEPS_FILE.has(row.status) ? { ...row, status: 'success' } : row;
      return result(task, taskResult(sent, KEEPS_FILE.has(row.status) ? 'success' : 'failed'));
    },
    fail(task, error) {
      const { row, ...report } = taskResult(null, 'failed');
      return result(task, { ...report, error });
    },
  };
}

const endedJob = async (url, jobId) => (await call(url, 'GET', `${JOBS}/${jobId}`)).body;

/** Asks `look` at most 150 times, 100 ms apart, until it returns something truthy; that, or throws saying `what`. */
async function eventually(what, look) {
  for (let round = 0; round < 150; round += 1) {
    const seen = await look();
    if (seen) return seen;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${what} did not happen`);
}

test('a run on workers leaves the failed lists a local run leaves, as the shared table says', { timeout: 120_000 }, async (t) => {
  const { url } = await startInProcess(t);
  const node = await registerNode(url, { providers: ['google', 'mapillary'] });
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const run = worker(url, node);
  for (const { name, before = {}, provider = 'google', rows, cancelled = [], after } of fixture.cases) {
    const outputDir = path.join(tempDir(t), 'out');
    mkdirSync(outputDir);
    for (const [file, content] of Object.entries(before)) writeFileSync(path.join(outputDir, file), content);
    const jobId = await createJob(url, outputDir, provider, [...rows.map((row) => row.panoid), ...cancelled]);
    for (const entry of rows) {
      let task = await run.lease();
      assert.equal(task.payload.panoid, entry.panoid, name);
      if (entry.noRow) {
        // Its worker fails it on every attempt; the service gives up on it after the last.
        for (let attempt = 1; attempt < 3; attempt += 1) {
          assert.equal((await run.fail(task, entry.error.replace(ATTEMPTS, ''))).status, 200, name);
          task = await run.lease();
        }
        assert.equal((await run.fail(task, entry.error.replace(ATTEMPTS, ''))).status, 200, name);
        continue;
      }
      const { provider: own = provider, ...fields } = entry;
      const posted = await run.row(task, manifestRow(entry.panoid, fields.filename ?? '', { ...fields, provider: own }));
      assert.equal(posted.status, 200, `${name}: ${JSON.stringify(posted.body)}`);
    }
    if (cancelled.length > 0) {
      assert.equal((await call(url, 'POST', `${JOBS}/${jobId}/cancel`, { headers: pairing })).status, 200, name);
    }
    const ended = await eventually(`${name}: the job's end`, async () => {
      const job = await endedJob(url, jobId);
      return !['queued', 'running'].includes(job.state) && job.waiting === undefined && job;
    });
    assert.equal(ended.progress.total, rows.length + cancelled.length, name);
    for (const [file, content] of Object.entries(after)) {
      const at = path.join(outputDir, file);
      if (content === null) assert.equal(existsSync(at), false, `${name}: ${file}`);
      else assert.equal(readFileSync(at, 'latin1'), Buffer.from(content).toString('latin1'), `${name}: ${file}`);
    }
  }
});

test('failed lists that cannot be written at the job\'s end wait with the job, and come by themselves', { timeout: 60_000 }, async (t) => {
  const { url, clock } = await startInProcess(t);
  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const run = worker(url, node);
  const outputDir = path.join(tempDir(t), 'out');
  // Something that is no file stands where the second list goes: its rename cannot replace it.
  const blocking = path.join(outputDir, 'failed_retries.json');
  mkdirSync(path.join(blocking, 'inside'), { recursive: true });
  const jobId = await createJob(url, outputDir, 'google', ['PanoAAAAAA', 'PanoBBBBBB']);
  assert.equal((await run.row(await run.lease(), manifestRow('PanoAAAAAA', 'PanoAAAAAA.jpg'))).status, 200);
  const noImagery = manifestRow('PanoBBBBBB', '', { status: 'no_streetview', stage: 'metadata', error: 'nothing here' });
  assert.equal((await run.row(await run.lease(), noImagery)).status, 200);

  const waiting = await eventually('the job waiting for its lists', async () => (await endedJob(url, jobId)).waiting);
  assert.match(waiting, /failed_retries\.json/);
  // Its end is not all in the folder: it does not read as ended yet.
  const owing = await endedJob(url, jobId);
  assert.deepEqual([owing.state, owing.finishedAtMillis], ['running', null]);
  // The manifest was rewritten before the lists, as a local run's end writes them.
  assert.match(readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8'), /PanoBBBBBB,no_streetview/);
  rmSync(blocking, { recursive: true });
  // A failed end is tried again a while later by the service's clock, which only the test moves.
  clock.now += 6 * 60_000;
  const ended = await eventually('the lists', async () => {
    const job = await endedJob(url, jobId);
    return job.waiting === undefined && job;
  });
  assert.equal(ended.state, 'completed_with_errors');
  assert.equal(readFileSync(path.join(outputDir, 'failed_panoids.txt'), 'utf8'), 'PanoBBBBBB\n');
  assert.equal(readFileSync(path.join(outputDir, 'failed_retries.json'), 'utf8'), '[\n  {\n    "provider": "google",\n' +
    '    "panoid": "PanoBBBBBB",\n    "category": "no_streetview",\n    "stage": "metadata",\n' +
    '    "message": "nothing here",\n    "attempts": 1\n  }\n]');
  // No temporary of a failed try is left behind.
  assert.deepEqual(readdirSync(outputDir).filter((file) => file.endsWith('.part')), []);
});
