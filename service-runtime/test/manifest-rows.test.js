// When a distributed job's rows reach its folder's manifest: a row counts as written only once all its bytes are
// there, one that finds no room stays due and on its way (the job says why) until there is room, and rows that take a name over go
// together in one rewrite of the manifest.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { MANIFEST_COLUMNS, manifestLine, missingManifestLines } from '../lib/distributed-storage.js';
import { holdFolder } from '../lib/user-folder.js';
import {
  call,
  heartbeat,
  jpeg,
  leaseTask,
  manifestRow,
  nodeCall,
  registerNode,
  startInProcess,
  startService,
  taskResult,
  tempDir,
} from './support/service.js';

const CODE = 'TEST-CODE';
const JOBS = '/v1/distributed/jobs';
const HEADER = `${MANIFEST_COLUMNS.join(',')}\n`;

async function createJob(url, outputDir, panoids) {
  const reply = await call(url, 'POST', JOBS, {
    json: {
      options: { outputDir, overwrite: false, storageMode: 'upload-back' },
      panoids,
      payload: { provider: 'google' },
    },
    headers: { 'x-garvik-pairing-code': CODE },
  });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  return reply.body;
}

/** Leases the next task, uploads its image at `name` and posts `row` (default: a success row naming it). */
async function runTask(url, node, name, row) {
  const task = await leaseTask(url, node);
  const { panoid } = task.payload;
  const artifacts = `/v1/distributed/workers/${node.nodeId}/tasks/${task.taskId}/artifacts/${name(panoid)}`;
  const token = { 'x-garvik-node-token': node.nodeToken };
  const uploaded = await call(url, 'PUT', artifacts, { body: jpeg(panoid), headers: token });
  assert.equal(uploaded.status, 200, JSON.stringify(uploaded.body));
  const result = await call(url, 'POST', node.endpoints.result.replace('{taskId}', task.taskId), {
    json: taskResult(row?.(panoid) ?? manifestRow(panoid, name(panoid))),
    headers: token,
  });
  assert.equal(result.status, 200, JSON.stringify(result.body));
  return panoid;
}

const getJob = async (url, jobId) => (await call(url, 'GET', `${JOBS}/${jobId}`)).body;

/** The panoid of each row among lines of the manifest, in order. */
const rowPanoids = (lines) => lines.split('\n').filter(Boolean).map((line) => line.split(',')[7]);

test('on a full disk no row is lost: the job counts only rows on disk and says why, and a restart writes each once', { timeout: 240_000 }, async (t) => {
  // A file size limit fills the disk here; the signal the kernel sends with it, ignored or left at its default action
  // (which would end the service without a word), changes nothing.
  for (const xfszDefault of [false, true]) {
    await t.test(`SIGXFSZ ${xfszDefault ? 'at its default action' : 'ignored'}`, (t) => fullDisk(t, xfszDefault));
  }
});

async function fullDisk(t, xfszDefault) {
  const dataDir = tempDir(t);
  const outputDir = path.join(dataDir, 'out');
  const manifest = path.join(outputDir, 'download_manifest.csv');
  mkdirSync(outputDir);
  // A few thousand rows of earlier runs, one of them at the name the job's first panorama takes over (its file is
  // gone). Long ones: the limit they set must leave the service's database room to grow.
  const note = 'depth map skipped: '.repeat(80);
  const earlier = Array.from({ length: 5000 }, (_, i) =>
    manifestLine(manifestRow(`earlier_${i}`, `2019/earlier_${i}.jpg`, { year: '2019', depthMapError: note })));
  earlier.splice(3000, 0, manifestLine(manifestRow('old', 'same.jpg')));
  const before = `${HEADER}${earlier.join('\n')}\n`;
  writeFileSync(manifest, before);
  // No file of the service may grow past the manifest by a whole row: no rewrite fits, and few appends do.
  const blocks = Math.ceil(before.length / 512);
  const env = { GARVIK_WORKER_PAIRING_CODE: CODE };
  const first = await startService(t, { dataDir, env, fileSizeBlocks: blocks, xfszDefault });
  const node = await registerNode(first.url);
  await nodeCall(first.url, node, 'heartbeat', heartbeat());
  const panoids = ['pa', 'pb', 'pc', 'pd', 'pe', 'pf'];
  const job = await createJob(first.url, outputDir, panoids);
  // pa takes over same.jpg, by a row longer than the room left; the others write names of their own.
  const name = (panoid) => (panoid === 'pa' ? 'same.jpg' : `${panoid}.jpg`);
  const row = (panoid) => manifestRow(panoid, name(panoid), panoid === 'pa' ? { depthMapError: note } : {});
  for (const _ of panoids) await runTask(first.url, node, name, row);

  const full = await getJob(first.url, job.jobId);
  const text = readFileSync(manifest, 'utf8');
  assert.ok(text.startsWith(before), 'the rows there before are all there, whole');
  assert.equal(text.at(-1), '\n');
  const written = rowPanoids(text.slice(before.length));
  assert.ok(!written.includes('pa'), 'the takeover found no room for its rewrite');
  assert.ok(written.length < panoids.length - 1, `${written.length} rows fitted`);
  assert.deepEqual(written, panoids.slice(1, 1 + written.length), 'each row that fitted is whole');
  const unwritten = panoids.filter((p) => !written.includes(p));
  assert.equal(full.progress.completed, written.length, 'a panorama counts as done once its row is on disk');
  // The rows that found no room are on their way, not failed: the job does not read as ended before they are written.
  assert.deepEqual([full.state, full.progress.leased, full.progress.failed, full.failures],
    ['running', unwritten.length, 0, []]);
  assert.ok(full.waiting.includes(`file too large writing ${manifest}`), full.waiting);
  assert.deepEqual(readdirSync(outputDir).filter((f) => f.endsWith('.part')), [], 'no temporary is left');
  assert.deepEqual(await first.stop(), { code: 0, signal: null }, 'the service ran on until asked to stop');

  // With room again, every row is there exactly once, before the earlier ones as a local run's end leaves them, and
  // the earlier row at same.jpg gave way to pa's.
  const second = await startService(t, { dataDir, env });
  const after = readFileSync(manifest, 'utf8');
  const kept = before.replace(`${manifestLine(manifestRow('old', 'same.jpg'))}\n`, '').slice(HEADER.length);
  assert.ok(after.startsWith(HEADER) && after.endsWith(kept), 'every other earlier row is kept as it was');
  assert.deepEqual(rowPanoids(after.slice(HEADER.length, after.length - kept.length)).sort(), panoids);
  const done = await getJob(second.url, job.jobId);
  assert.deepEqual([done.state, done.progress.completed, done.failures], ['completed', panoids.length, []]);
}

test('takeovers wait for one rewrite together, counted as done only once their rows are on disk', async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const outputDir = path.join(dataDir, 'out');
  mkdirSync(outputDir);
  const panoids = Array.from({ length: 8 }, (_, i) => `p${i}`);
  // Each panorama is written at a name an earlier run recorded, whose file is gone.
  const earlier = panoids.map((p) => manifestLine(manifestRow(`earlier_${p}`, `${p}.jpg`)));
  const before = `${HEADER}${earlier.join('\n')}\nx,"open\n`;
  writeFileSync(path.join(outputDir, 'download_manifest.csv'), before);
  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const job = await createJob(url, outputDir, panoids);
  for (const _ of panoids) {
    await runTask(url, node, (panoid) => `${panoid}.jpg`);
    // Read in this order, a row written in between only adds to the file.
    const { progress } = await getJob(url, job.jobId);
    const onDisk = rowPanoids(readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8'))
      .filter((p) => panoids.includes(p));
    assert.ok(progress.completed <= onDisk.length, `${progress.completed} counted done, ${onDisk.length} rows on disk`);
    assert.equal(progress.completed + progress.leased, panoids.length - progress.queued);
  }
  const ended = await getJob(url, job.jobId);
  assert.deepEqual([ended.state, ended.progress.completed], ['completed', panoids.length]);
  const text = readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8');
  // The earlier rows gave way; the damaged line, which no reader takes for a row, went at the job's end as it goes
  // at a local run's.
  assert.ok(text.startsWith(HEADER), text.slice(0, 400));
  assert.deepEqual(rowPanoids(text.slice(HEADER.length)).sort(), panoids);
});

// A row kept from an older system names its file by bytes that are not UTF-8, and is carried as those bytes: after a
// stop, whether it reached the manifest is asked of the file's bytes, and a piece of it a stop cut short is cut away.
test('a due row of bytes that are not UTF-8 is found in the manifest by its bytes, and a torn one is cut away', (t) => {
  const outputDir = tempDir(t);
  const latin1 = (text) => Buffer.from(text, 'latin1');
  const written = latin1(manifestLine(manifestRow('Written001', 'caf\xe9/Written001.jpg')));
  const torn = latin1(manifestLine(manifestRow('Torn000001', 'd\xe9j\xe0/Torn000001.jpg')));
  const start = Buffer.concat([Buffer.from(HEADER), written, Buffer.from('\n')]);
  writeFileSync(path.join(outputDir, 'download_manifest.csv'), Buffer.concat([start, torn.subarray(0, torn.indexOf(0xe9) + 1)]));
  const folder = holdFolder(outputDir);
  t.after(() => folder.close());
  assert.deepEqual(missingManifestLines(folder, [written, torn]), [torn]);
  assert.deepEqual(readFileSync(path.join(outputDir, 'download_manifest.csv')), start);
});
