// The controller killed with SIGKILL around the moments it writes files: while a result's commit waits for the
// database, a few milliseconds after a result was sent, and in the middle of an upload. After every restart the
// worker does what garvik-worker does (it sends the task's files and result again while it still holds the task), and
// at the end the job's manifest holds one row per panorama and no temporary upload file is left. Each panorama's name
// was recorded for another panorama by an earlier run whose file is gone, so every row is written by rewriting the
// manifest without that earlier row: the kills land in that rewrite too. And killed while it stores a large job, it
// starts again without any part of that job.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import Database from 'better-sqlite3';
import { MANIFEST_COLUMNS, manifestLine } from '../lib/distributed-storage.js';
import { nameHash } from '../lib/name-claims.js';
import {
  call,
  endedJob,
  heartbeat,
  manifestRow,
  nodeCall,
  registerNode,
  runService,
  taskResult,
  tempDir,
} from './support/service.js';

const CODE = 'TEST-CODE';
// GARVIK_CRASH_ROUNDS sets the number of kills (make bench runs 250).
const PANORAMAS = Number(process.env.GARVIK_CRASH_ROUNDS) || 9;
const ROW_WAIT_MS = 400;

const result = (panoid) => taskResult(manifestRow(panoid, `${panoid}.jpg`));

const manifestRows = (outputDir) => {
  try {
    return readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8').split('\n').slice(1).filter(Boolean);
  } catch {
    return [];
  }
};

function leftovers(folder) {
  return readdirSync(folder, { recursive: true }).filter((name) => name.endsWith('.part'));
}

/** Resolves once `condition()` holds, or with false after `ms`, asking every few milliseconds. */
async function waitFor(condition, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (condition()) return true;
    await new Promise((resolve) => setImmediate(resolve));
  }
  return condition();
}

/** Sends a request and ignores how it ends: the controller is about to die under it. */
function fire(url, method, pathname, headers, body) {
  const req = http.request(new URL(pathname, url), { method, headers });
  req.on('error', () => {});
  req.on('response', (res) => res.resume());
  if (body !== undefined) req.write(body);
  return req;
}

test('kills at a result commit, just after a result and mid-upload leave one manifest row per panorama and no temporary files', async (t) => {
  const dataDir = tempDir(t);
  const outputDir = path.join(dataDir, 'out');
  const env = { GARVIK_WORKER_PAIRING_CODE: CODE };
  let service = await runService({ dataDir, env });
  t.after(() => service.stop('SIGKILL'));
  const panoids = Array.from({ length: PANORAMAS }, (_, i) => `pano_${i}`);
  const claims = path.join(outputDir, '.garvik', 'claims');
  mkdirSync(claims, { recursive: true });
  const earlier = panoids.map((panoid) => [`earlier_${panoid}`, `${panoid}.jpg`]);
  for (const [panoid, name] of earlier) writeFileSync(path.join(claims, `${nameHash(name)}.claim`), `${panoid}\n${name}\n`);
  writeFileSync(path.join(claims, '.seeded'), '');
  const lines = earlier.map(([panoid, name]) => manifestLine(manifestRow(panoid, name)));
  writeFileSync(path.join(outputDir, 'download_manifest.csv'), [MANIFEST_COLUMNS.join(','), ...lines, ''].join('\n'));
  const created = await call(service.url, 'POST', '/v1/distributed/jobs', {
    json: {
      options: { outputDir, overwrite: false, storageMode: 'upload-back' },
      panoids,
      payload: { provider: 'google', outputMode: 'upload-back' },
    },
    headers: { 'x-garvik-pairing-code': CODE },
  });
  assert.equal(created.status, 200);
  const jobId = created.body.jobId;
  const node = await registerNode(service.url, { pairingCode: CODE });
  const token = { 'x-garvik-node-token': node.nodeToken };
  const uploadPath = (taskId, name) => `/v1/distributed/workers/${node.nodeId}/tasks/${taskId}/artifacts/${name}`;
  const resultPath = (taskId) => node.endpoints.result.replace('{taskId}', taskId);
  // Another connection to the database: holding its write lock keeps the controller's commit waiting.
  const locker = new Database(path.join(dataDir, 'controller.sqlite3'));
  t.after(() => locker.close());

  async function restart() {
    await service.stop('SIGKILL');
    if (locker.inTransaction) locker.exec('ROLLBACK');
    service = await runService({ dataDir, env });
    assert.deepEqual(leftovers(outputDir), [], 'a restart leaves no temporary upload file');
  }

  for (let round = 0; round < PANORAMAS; round += 1) {
    await nodeCall(service.url, node, 'heartbeat', heartbeat());
    const task = (await nodeCall(service.url, node, 'lease', {})).body.task;
    assert.ok(task, `round ${round} leases a task`);
    const { panoid } = task.payload;
    const image = await call(service.url, 'PUT', uploadPath(task.taskId, `${panoid}.jpg`), { body: 'bytes', headers: token });
    assert.equal(image.status, 200);
    const resultBody = JSON.stringify(result(panoid));
    const json = { ...token, 'content-type': 'application/json' };
    const mode = ['commit', 'after-result', 'upload'][round % 3];
    if (mode === 'commit') {
      locker.exec('BEGIN IMMEDIATE');
      fire(service.url, 'POST', resultPath(task.taskId), json, resultBody).end();
      // The row must not reach the manifest before the commit that completes its task.
      await waitFor(() => manifestRows(outputDir).some((line) => line.includes(`,${panoid},`)), ROW_WAIT_MS);
    } else if (mode === 'after-result') {
      fire(service.url, 'POST', resultPath(task.taskId), json, resultBody).end();
      const delay = round % 5;
      await waitFor(() => false, delay);
    } else {
      const sidecar = fire(service.url, 'PUT', uploadPath(task.taskId, `${panoid}.json`), token, 'half of a sid');
      const started = await waitFor(() => leftovers(outputDir).length > 0, 5000);
      assert.ok(started, 'the upload is under way');
      sidecar.destroy();
    }
    await restart();
    // The worker still holding the task sends it again; one whose result was taken is told it no longer holds it.
    const again = await call(service.url, 'PUT', uploadPath(task.taskId, `${panoid}.jpg`), { body: 'bytes', headers: token });
    if (again.status === 200) {
      const resent = await call(service.url, 'POST', resultPath(task.taskId), { json: result(panoid), headers: token });
      assert.equal(resent.status, 200, JSON.stringify(resent.body));
    } else {
      assert.equal(again.body.error, 'task_not_leased');
    }
  }

  const job = (await call(service.url, 'GET', `/v1/distributed/jobs/${jobId}`)).body;
  assert.equal(job.state, 'completed');
  const rows = manifestRows(outputDir);
  const rowPanoids = rows.map((line) => line.split(',')[7]);
  assert.deepEqual(rowPanoids.sort(), [...panoids].sort(), 'exactly one row per panorama');
  assert.deepEqual(leftovers(outputDir), []);
});

test('a kill while a large job is being stored leaves no part of it to run, and its folder free', async (t) => {
  const dataDir = tempDir(t);
  const outputDir = path.join(dataDir, 'out');
  const env = { GARVIK_WORKER_PAIRING_CODE: CODE };
  let service = await runService({ dataDir, env });
  t.after(() => service.stop('SIGKILL'));
  const TASKS = 60_000;
  const body = (panoids) => JSON.stringify({
    options: { outputDir, overwrite: false, storageMode: 'upload-back' },
    panoids,
    payload: { provider: 'google', outputMode: 'upload-back' },
  });
  const headers = { 'content-type': 'application/json', 'x-garvik-pairing-code': CODE };
  fire(service.url, 'POST', '/v1/distributed/jobs', headers, body(Array.from({ length: TASKS }, (_, i) => `pano_${i}`))).end();
  const db = new Database(path.join(dataDir, 'controller.sqlite3'), { readonly: true });
  t.after(() => db.close());
  const stored = db.prepare('SELECT COUNT(*) FROM distributed_task_rows').pluck();
  assert.ok(await waitFor(() => stored.get() > 0, 60_000), 'the job\'s tasks are being stored');
  await service.stop('SIGKILL');
  assert.ok(stored.get() < TASKS, 'the kill came before the last of them');

  service = await runService({ dataDir, env });
  assert.deepEqual((await call(service.url, 'GET', '/v1/distributed/jobs')).body, { jobs: [] });
  assert.equal(stored.get(), 0, 'what was stored of it is gone');
  const node = await registerNode(service.url, { pairingCode: CODE });
  await nodeCall(service.url, node, 'heartbeat', heartbeat());
  assert.equal((await nodeCall(service.url, node, 'lease', {})).body.task, null);
  const next = await call(service.url, 'POST', '/v1/distributed/jobs', { body: body(['a', 'b']), headers });
  assert.equal(next.status, 200, 'the folder is free for the next job');
  assert.equal(next.body.progress.total, 2);
  assert.equal((await nodeCall(service.url, node, 'lease', {})).body.task.payload.panoid, 'a');
});

test('kills while a rerun writes the rows of panoramas already there leave one row a panorama, each kept', async (t) => {
  const dataDir = tempDir(t);
  const outputDir = path.join(dataDir, 'out');
  mkdirSync(outputDir);
  const env = { GARVIK_WORKER_PAIRING_CODE: CODE };
  let service = await runService({ dataDir, env });
  t.after(() => service.stop('SIGKILL'));
  // Enough rows that they are written over many turns, a slice at a time.
  const panoids = Array.from({ length: 3000 }, (_, i) => `pano_${String(i).padStart(4, '0')}`);
  const image = Buffer.from([0xff, 0xd8, 0xff, 0xe0]);
  for (const panoid of panoids) writeFileSync(path.join(outputDir, `${panoid}.jpg`), image);
  const earlier = panoids.map((panoid) => manifestLine(manifestRow(panoid, `${panoid}.jpg`)));
  writeFileSync(path.join(outputDir, 'download_manifest.csv'), [MANIFEST_COLUMNS.join(','), ...earlier, ''].join('\n'));
  const created = await call(service.url, 'POST', '/v1/distributed/jobs', {
    json: {
      options: { outputDir, overwrite: false, storageMode: 'upload-back' },
      panoids,
      payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: '{panoid}.jpg', image: { zoom: 3 } },
    },
    headers: { 'x-garvik-pairing-code': CODE },
  });
  assert.equal(created.status, 200);
  const { jobId } = created.body;
  const db = new Database(path.join(dataDir, 'controller.sqlite3'), { readonly: true });
  t.after(() => db.close());
  const written = db.prepare('SELECT COUNT(*) FROM distributed_job_rows').pluck();
  // Killed once a quarter, a half and three quarters of the rows are in the manifest, each time while more are due.
  for (const share of [0.25, 0.5, 0.75]) {
    assert.ok(await waitFor(() => written.get() >= panoids.length * share, 60_000), `${share} of the rows are written`);
    await service.stop('SIGKILL');
    assert.ok(written.get() < panoids.length, 'the kill came before the last row');
    service = await runService({ dataDir, env });
  }
  const job = await endedJob(service.url, jobId);
  assert.equal(job.state, 'completed');
  assert.equal(job.progress.skippedExisting, panoids.length);
  const rows = manifestRows(outputDir).map((line) => line.split(','));
  assert.deepEqual(rows.map((row) => row[7]).sort(), panoids, 'exactly one row per panorama');
  assert.ok(rows.every((row) => row[8] === 'exists'), 'each row keeps its panorama as present');
});
