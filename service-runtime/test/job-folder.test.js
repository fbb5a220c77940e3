// A distributed job holds its output folder from its creation to its end: whatever the folder's path leads to later,
// nothing of the job is written anywhere else, and a folder that is gone fails what the job has left with one text.

import assert from 'node:assert/strict';
import fs, {
  existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, symlinkSync, writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { createApp } from '../lib/app.js';
import { loadConfig } from '../lib/config.js';
import { openDatabase } from '../lib/database.js';
import { folderGoneText } from '../lib/job-folder.js';
import { NO_DESCRIPTOR_PATHS, testHooks } from '../lib/user-folder.js';
import {
  call,
  heartbeat,
  jpeg,
  manifestRow,
  nodeCall,
  registerNode,
  startInProcess,
  taskResult,
  tempDir,
} from './support/service.js';

const JOBS = '/v1/distributed/jobs';
const pairing = { 'x-garvik-pairing-code': 'TEST-CODE' };

async function createJob(url, outputDir, panoids) {
  const reply = await call(url, 'POST', JOBS, {
    json: {
      options: { outputDir, overwrite: false, storageMode: 'upload-back' },
      panoids,
      payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: '{panoid}.jpg', image: {} },
    },
    headers: pairing,
  });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  return reply.body;
}

const lease = async (url, node) => (await nodeCall(url, node, 'lease', {})).body.task;

const upload = (url, node, task, name = `${task.payload.panoid}.jpg`) =>
  call(url, 'PUT', `/v1/distributed/workers/${node.nodeId}/tasks/${task.taskId}/artifacts/${name}`, {
    body: jpeg(task.payload.panoid),
    headers: { 'x-garvik-node-token': node.nodeToken },
  });

const postRow = (url, node, task) =>
  call(url, 'POST', node.endpoints.result.replace('{taskId}', task.taskId), {
    json: taskResult(manifestRow(task.payload.panoid, `${task.payload.panoid}.jpg`)),
    headers: { 'x-garvik-node-token': node.nodeToken },
  });

/** The job once it has ended (its tasks fail a slice at a time), read at most a bounded number of times. */
async function endedJob(url, jobId, label = jobId) {
  for (let round = 0; round < 200; round += 1) {
    const job = (await call(url, 'GET', `${JOBS}/${jobId}`)).body;
    if (!['queued', 'running'].includes(job.state)) return job;
    await new Promise(setImmediate);
  }
  throw new Error(`${label}: job ${jobId} did not end`);
}

const gone = (dir) => ({ error: 'output_folder_gone', message: folderGoneText(dir) });

/** Every entry below `folder`, recursively; [] when there is no folder. */
const entries = (folder) => (existsSync(folder) ? readdirSync(folder, { recursive: true }).sort() : []);

// What can become of a job's folder between two of its uploads: `aside` is where the folder itself then is, if
// anywhere; `outside` a folder the path may lead to now, which must stay empty.
const HARMS = [
  ['renamed aside, a link to a folder outside in its place', (dir, aside, outside) => {
    renameSync(dir, aside);
    symlinkSync(outside, dir);
  }],
  ['renamed aside, another folder in its place', (dir, aside) => {
    renameSync(dir, aside);
    mkdirSync(dir);
  }],
  ['removed', (dir) => rmSync(dir, { recursive: true })],
  ['replaced by a file', (dir, aside) => {
    renameSync(dir, aside);
    writeFileSync(dir, 'not a folder');
  }],
];

test('a job whose folder goes between two uploads fails what it has left, and writes nothing where its path leads now', async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  // `seam`: the folder is swapped at the moment the second upload first looks into it, after the upload found the
  // folder still in place: it is refused all the same, and nothing of it is published in the job's own folder,
  // wherever that is now.
  const cases = [
    ...HARMS.map(([label, harm]) => ({ label, harm })),
    { label: 'swapped during an upload', harm: HARMS[0][1], seam: true },
  ];
  for (const { label, harm, seam = false } of cases) {
    const base = path.join(dataDir, label.replace(/\W+/g, '-'));
    const [dir, aside, outside] = ['out', 'aside', 'outside'].map((name) => path.join(base, name));
    mkdirSync(outside, { recursive: true });
    const job = await createJob(url, dir, ['pa', 'pb', 'pc']);
    const [a, b] = [await lease(url, node), await lease(url, node)];
    assert.equal((await upload(url, node, a)).status, 200, label);
    assert.equal((await postRow(url, node, a)).status, 200, label);

    if (seam) {
      testHooks.beforeOpen = () => {
        testHooks.beforeOpen = null;
        harm(dir, aside, outside);
      };
      const during = await upload(url, node, b);
      testHooks.beforeOpen = null;
      assert.deepEqual([during.status, during.body], [409, gone(dir)], label);
      assert.ok(!existsSync(path.join(aside, 'pb.jpg')), `${label}: nothing is published in the moved folder`);
      assert.equal(await lease(url, node), null, label);
    } else {
      harm(dir, aside, outside);
      const after = await upload(url, node, b);
      assert.deepEqual([after.status, after.body], [409, gone(dir)], label);
    }
    const ended = await endedJob(url, job.jobId, label);
    assert.equal(ended.state, 'completed_with_errors', label);
    assert.deepEqual(ended.failures.map((f) => [f.panoid, f.error]).sort(),
      [['pb', folderGoneText(dir)], ['pc', folderGoneText(dir)]], label);
    assert.deepEqual(entries(outside), [], `${label}: nothing is written outside`);
    if (fs.lstatSync(dir, { throwIfNoEntry: false })?.isDirectory() && !fs.lstatSync(dir).isSymbolicLink()) {
      assert.deepEqual(entries(dir), [], `${label}: nothing is written in the folder now at the path`);
    }
    // What the job did write is in its own folder, wherever that went: pa's image and row.
    if (existsSync(aside) && fs.lstatSync(aside).isDirectory()) {
      assert.deepEqual(readFileSync(path.join(aside, 'pa.jpg')), jpeg('pa'), label);
      assert.match(readFileSync(path.join(aside, 'download_manifest.csv'), 'utf8'), /,pa,success,/, label);
    }
    assert.equal((await postRow(url, node, b)).status, 200, `${label}: a late result changes nothing`);
  }
});

test('after a restart a job finds its own folder at its path, or fails what it has left', async (t) => {
  const first = await startInProcess(t);
  const { clock, dataDir } = first;
  const node = await registerNode(first.url);
  const same = path.join(dataDir, 'same');
  const other = path.join(dataDir, 'other');
  const kept = await createJob(first.url, same, ['pa']);
  const swapped = await createJob(first.url, other, ['pb', 'pc']);
  await nodeCall(first.url, node, 'heartbeat', heartbeat());
  const held = [await lease(first.url, node), await lease(first.url, node)];
  // pb's image arrived, its result did not before the stop.
  assert.equal((await upload(first.url, node, held[1])).status, 200);
  await first.stop();
  renameSync(other, `${other}-moved`);
  mkdirSync(other);

  const second = await startInProcess(t, {}, { dataDir, clock });
  await nodeCall(second.url, node, 'heartbeat', heartbeat());
  const ended = await endedJob(second.url, swapped.jobId);
  assert.equal(ended.state, 'failed');
  assert.deepEqual(ended.failures.map((f) => [f.panoid, f.error]).sort(),
    [['pb', folderGoneText(other)], ['pc', folderGoneText(other)]]);
  assert.deepEqual(entries(other), [], 'the folder now at the path is never written');
  assert.equal((await postRow(second.url, node, held[1])).status, 200);
  assert.deepEqual(entries(other), []);

  // The job whose folder is still its own goes on as before.
  assert.equal((await upload(second.url, node, held[0])).status, 200);
  assert.equal((await postRow(second.url, node, held[0])).status, 200);
  assert.equal((await endedJob(second.url, kept.jobId)).state, 'completed');
  assert.deepEqual(readFileSync(path.join(same, 'pa.jpg')), jpeg('pa'));
});

test('the service refuses to start where the paths of open descriptors lead nowhere', async (t) => {
  const dataDir = tempDir(t);
  const config = loadConfig({ HOME: dataDir, PORT: '0' });
  const db = openDatabase(path.join(dataDir, 'controller.sqlite3'));
  t.after(() => db.close());
  testHooks.descriptors = path.join(dataDir, 'no-proc');
  try {
    await assert.rejects(createApp({ config, db }), { message: NO_DESCRIPTOR_PATHS });
  } finally {
    testHooks.descriptors = '/proc/self/fd';
  }
});
