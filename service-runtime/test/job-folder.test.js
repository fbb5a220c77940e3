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
  leaseTask,
  manifestRow,
  nodeCall,
  registerNode,
  startInProcess,
  taskResult,
  tempDir,
  uploadInTwo,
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

const lease = (url, node) => leaseTask(url, node);
const leaseNow = async (url, node) => (await nodeCall(url, node, 'lease', {})).body.task;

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
      assert.equal(await leaseNow(url, node), null, label);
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

/**
 * An upload of `task`'s image (at `name`, as it goes into the path) whose body arrives in two parts: the second only
 * once its temporary exists and `between()` has run. Resolves with the reply.
 */
function uploadOfTaskInTwo(url, node, task, between, name = `${task.payload.panoid}.jpg`) {
  const made = new Promise((resolve) => {
    testHooks.beforeOpen = (file) => {
      if (!file.endsWith('.part')) return;
      testHooks.beforeOpen = null;
      resolve();
    };
  });
  return uploadInTwo(url, node, task.taskId, name, jpeg(task.payload.panoid), made, between);
}

// What can become of a folder while an upload into it arrives: `aside` is where it went, if anywhere.
const GOINGS = [
  ['removed', (folder) => rmSync(folder, { recursive: true })],
  ['moved away', (folder, aside) => renameSync(folder, aside)],
];

/** A service in this process with a node that has beaten once; the open hook is cleared after the test. */
async function withNode(t) {
  const service = await startInProcess(t);
  const node = await registerNode(service.url);
  await nodeCall(service.url, node, 'heartbeat', heartbeat());
  t.after(() => {
    testHooks.beforeOpen = null;
  });
  return { ...service, node };
}

test('an upload whose folder is removed or moved away while it arrives is refused as gone, and lands nowhere', async (t) => {
  const { url, dataDir, node } = await withNode(t);
  for (const [label, harm] of GOINGS) {
    const base = path.join(dataDir, label.replace(/\W+/g, '-'));
    const [dir, aside] = ['out', 'aside'].map((name) => path.join(base, name));
    const job = await createJob(url, dir, ['pa', 'pb']);
    const task = await lease(url, node);
    const reply = await uploadOfTaskInTwo(url, node, task, () => harm(dir, aside));
    assert.deepEqual([reply.status, reply.body], [409, gone(dir)], label);
    const ended = await endedJob(url, job.jobId, label);
    assert.deepEqual(ended.failures.map((f) => [f.panoid, f.error]).sort(),
      [['pa', folderGoneText(dir)], ['pb', folderGoneText(dir)]], label);
    assert.deepEqual(entries(aside).filter((name) => name.includes('pa.jpg')), [], `${label}: nothing of the upload is left`);
  }
});

// Only the sub-folder went, not the job's folder: the refusal is for now, and the upload sent again makes the
// sub-folder anew and lands there. The worker reads the code so, and tries the task again.
test('an upload whose sub-folder is removed or moved away while it arrives is refused for now, and lands when sent again', async (t) => {
  const { url, dataDir, node } = await withNode(t);
  for (const [label, harm] of GOINGS) {
    const base = path.join(dataDir, `sub-${label.replace(/\W+/g, '-')}`);
    const dir = path.join(base, 'out');
    const [sub, aside] = [path.join(dir, 'sub'), path.join(base, 'aside')];
    await createJob(url, dir, ['pa']);
    const task = await lease(url, node);
    const name = encodeURIComponent('sub/pa.jpg');
    const refused = await uploadOfTaskInTwo(url, node, task, () => harm(sub, aside), name);
    assert.deepEqual([refused.status, refused.body], [409, {
      error: 'artifact_folder_moved',
      message: `${sub} was removed or moved away while the upload arrived; nothing was published there, send the ` +
        'upload again',
    }], label);
    assert.deepEqual(entries(aside), [], `${label}: nothing of the upload is left`);

    const again = await upload(url, node, task, name);
    assert.deepEqual([again.status, again.body], [200, { artifact: { path: path.join(sub, 'pa.jpg') } }], label);
    assert.deepEqual(readFileSync(path.join(sub, 'pa.jpg')), jpeg('pa'), label);
  }
});

/** The job's record of its folder's numbers set to what stands at `dir` now: a file system that reused the inode. */
function recordNumbersOf(dataDir, jobId, dir) {
  const { dev, ino } = fs.statSync(dir, { bigint: true });
  const db = openDatabase(path.join(dataDir, 'controller.sqlite3'));
  try {
    db.prepare('UPDATE distributed_jobs SET folder_dev = ?, folder_ino = ? WHERE job_id = ?').run(String(dev), String(ino), jobId);
  } finally {
    db.close();
  }
}

test('after a restart a folder made anew at a job\'s path is not the job\'s, even with its inode number', async (t) => {
  const first = await startInProcess(t);
  const { clock, dataDir } = first;
  const anew = path.join(dataDir, 'anew');
  const kept = path.join(dataDir, 'kept');
  const remade = await createJob(first.url, anew, ['pa']);
  const unmarked = await createJob(first.url, kept, ['pb']);
  await first.stop();
  rmSync(anew, { recursive: true });
  mkdirSync(anew);
  recordNumbersOf(dataDir, remade.jobId, anew);
  // The job's own folder, its records removed: where the file system keeps birth times, it is still told as the job's.
  rmSync(path.join(kept, '.garvik'), { recursive: true });
  const births = fs.statSync(kept, { bigint: true }).birthtimeNs !== 0n;

  const second = await startInProcess(t, {}, { dataDir, clock });
  const node = await registerNode(second.url);
  await nodeCall(second.url, node, 'heartbeat', heartbeat());
  const ended = await endedJob(second.url, remade.jobId);
  assert.deepEqual([ended.state, ended.failures.map((f) => [f.panoid, f.error])], ['failed', [['pa', folderGoneText(anew)]]]);
  assert.deepEqual(entries(anew), [], 'the folder made anew is never written');
  if (births) {
    const task = await lease(second.url, node);
    assert.equal(task?.jobId, unmarked.jobId);
    assert.equal((await upload(second.url, node, task)).status, 200);
    assert.equal((await postRow(second.url, node, task)).status, 200);
    assert.equal((await endedJob(second.url, unmarked.jobId)).state, 'completed');
  }
});

/** An error of the OS's, as fs throws it. */
const osFailure = (code, errno, file) => Object.assign(new Error(`${code}: ${file}`), { code, errno });
const waitText = (dir, why) =>
  `${dir} cannot be reached just now (${why}); the job waits, and goes on by itself once the folder can be reached ` +
  'again (or cancel it)';

test('a folder that cannot be looked at for now makes its job wait, told why, and the job goes on once it can', async (t) => {
  const { url, dataDir, clock } = await startInProcess(t);
  const node = await registerNode(url);
  // A look at the folder's path refused, as a folder whose permissions changed, or met a stale handle, as a network
  // folder exported anew: neither proves the folder gone. The folder held through a stale handle is given up, and
  // found again by its mark a while later.
  const cases = [
    { label: 'refused', code: 'EACCES', errno: -13, why: 'permission denied' },
    { label: 'stale', code: 'Unknown system error -116', errno: -116, why: 'stale file handle', later: 5_000 },
  ];
  for (const { label, code, errno, why, later = 0 } of cases) {
    await nodeCall(url, node, 'heartbeat', heartbeat());
    const dir = path.join(dataDir, label);
    const job = await createJob(url, dir, ['pa', 'pb']);
    const task = await lease(url, node);
    const statSync = fs.statSync;
    const failing = t.mock.method(fs, 'statSync', (file, ...rest) => {
      if (file === dir) throw osFailure(code, errno, file);
      return statSync(file, ...rest);
    });
    const waiting = waitText(dir, why);
    const early = await upload(url, node, task);
    assert.deepEqual([early.status, early.body],
      [503, { error: 'output_folder_unreachable', message: waiting, retryAfterSeconds: 10 }], label);
    assert.equal(await leaseNow(url, node), null, `${label}: no task is handed out meanwhile`);
    const shown = (await call(url, 'GET', `${JOBS}/${job.jobId}`)).body;
    assert.deepEqual([shown.state, shown.waiting, shown.failures], ['running', waiting, []], label);

    failing.mock.restore();
    clock.now += later;
    assert.equal((await upload(url, node, task)).status, 200, label);
    assert.equal((await postRow(url, node, task)).status, 200, label);
    const next = await lease(url, node);
    assert.equal((await upload(url, node, next)).status, 200, label);
    assert.equal((await postRow(url, node, next)).status, 200, label);
    const ended = await endedJob(url, job.jobId);
    assert.deepEqual([ended.state, ended.waiting], ['completed', undefined], label);
    assert.deepEqual(readFileSync(path.join(dir, 'pb.jpg')), jpeg('pb'), label);
  }
});

test('after a restart a folder out of reach, or on a drive not mounted yet, makes its job wait until it is back', async (t) => {
  const first = await startInProcess(t);
  const { clock, dataDir } = first;
  const node = await registerNode(first.url);
  await nodeCall(first.url, node, 'heartbeat', heartbeat());
  const failing = path.join(dataDir, 'failing');
  const unmounted = path.join(dataDir, 'drive', 'out');
  const jobs = [await createJob(first.url, failing, ['pa']), await createJob(first.url, unmounted, ['pb'])];
  const tasks = [await lease(first.url, node), await lease(first.url, node)];
  await first.stop();
  // The disk answers EIO; the other folder is not there and what is above it lies on another device than the job's
  // folder did (its record says another device), as an empty mount point does.
  const openSync = fs.openSync;
  const failingDisk = t.mock.method(fs, 'openSync', (file, ...rest) => {
    if (file === failing) throw osFailure('EIO', -5, file);
    return openSync(file, ...rest);
  });
  renameSync(unmounted, `${unmounted}-away`);
  const db = openDatabase(path.join(dataDir, 'controller.sqlite3'));
  db.prepare('UPDATE distributed_jobs SET folder_dev = ? WHERE job_id = ?').run('4242', jobs[1].jobId);
  db.close();

  const second = await startInProcess(t, {}, { dataDir, clock });
  await nodeCall(second.url, node, 'heartbeat', heartbeat());
  const texts = [
    waitText(failing, 'i/o error'),
    `${unmounted} is not the job's folder, and what is there lies on another drive than the job's (is the job's ` +
      'drive mounted?); the job waits, and goes on by itself once the folder can be reached again (or cancel it)',
  ];
  for (const [i, task] of tasks.entries()) {
    const early = await upload(second.url, node, task);
    assert.deepEqual([early.status, early.body.error, early.body.message], [503, 'output_folder_unreachable', texts[i]]);
    const shown = (await call(second.url, 'GET', `${JOBS}/${jobs[i].jobId}`)).body;
    assert.deepEqual([shown.state, shown.waiting], ['running', texts[i]]);
  }

  // Back: the disk answers again, the drive is mounted (under another device number, as a drive plugged in again
  // may be: the folder's mark and inode tell it). Looked for again a while later, each job goes on.
  failingDisk.mock.restore();
  renameSync(`${unmounted}-away`, unmounted);
  clock.now += 5_000;
  for (const [i, task] of tasks.entries()) {
    const reply = await upload(second.url, node, task);
    assert.equal(reply.status, 200, JSON.stringify(reply.body));
    assert.equal((await postRow(second.url, node, task)).status, 200);
    assert.equal((await endedJob(second.url, jobs[i].jobId)).state, 'completed');
  }
  assert.deepEqual(readFileSync(path.join(unmounted, 'pb.jpg')), jpeg('pb'));
});

test('the clean-up at a start removes a temporary left on record only while it is the file written', async (t) => {
  const first = await startInProcess(t);
  const { clock, dataDir } = first;
  const node = await registerNode(first.url);
  await nodeCall(first.url, node, 'heartbeat', heartbeat());
  const dir = path.join(dataDir, 'out');
  await createJob(first.url, dir, ['pa']);
  const task = await lease(first.url, node);
  await first.stop();
  // What a kill mid-upload leaves on record: one temporary still the file written, and one whose name another file
  // took (a file of the user's, say, put back there by hand).
  const [ours, theirs] = ['.pa.jpg.0123456789ab.part', '.pa.jpg.ba9876543210.part'].map((name) => path.join(dir, name));
  writeFileSync(ours, 'partial upload');
  writeFileSync(theirs, 'the user\'s file');
  // Both on record as the file written: only the one that is it goes.
  const { dev, ino } = fs.statSync(ours, { bigint: true });
  const db = openDatabase(path.join(dataDir, 'controller.sqlite3'));
  const record = db.prepare('INSERT INTO distributed_upload_temps (temp_path, task_id, created_at_ms, written) VALUES (?, ?, 0, ?)');
  record.run(ours, task.taskId, `${dev}:${ino}`);
  record.run(theirs, task.taskId, `${dev}:${ino}`);
  db.close();

  await startInProcess(t, {}, { dataDir, clock });
  assert.ok(!existsSync(ours), 'the temporary written goes');
  assert.equal(readFileSync(theirs, 'utf8'), 'the user\'s file', 'another file at a temporary\'s name stays');
});
