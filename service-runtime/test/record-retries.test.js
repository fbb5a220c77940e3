// An ended job whose record fails to be completed for a reason no look at its folder tells the end of (an I/O error; a
// failed list that refuses to be replaced in a folder that can be written) is tried again less and less often, since
// each try reads the whole manifest under the folder's lock, and says why and when it tries next. Run on the app's
// clock and mocked timers, and the service's own case on its clock, awaiting its looks: no test waits for its tries.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs, { readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { MANIFEST_COLUMNS, manifestLine } from '../lib/distributed-storage.js';
import { JobEnds } from '../lib/job-end.js';
import { FolderLooks } from '../lib/folder-looks.js';
import { JobRecords, LOOK_AGAIN_MS, MAX_RECORD_RETRY_MS, folderNotWritableText } from '../lib/job-records.js';
import { holdFolder } from '../lib/user-folder.js';
import {
  call,
  heartbeat,
  leaseTask,
  manifestRow,
  nodeCall,
  registerNode,
  startInProcess,
  taskResult,
  tempDir,
} from './support/service.js';

const OUTPUT_DIR = '/data/out';
const MANIFEST = `${OUTPUT_DIR}/download_manifest.csv`;
// What a read of a failing disk answers: no path of its own.
const ioError = () => Object.assign(new Error('EIO: i/o error, read'), { code: 'EIO', errno: -5, syscall: 'read' });

/**
 * One ended job with one due row, over a store and a runner played here; `failing` says whether its disk fails.
 * `folder`, when given, is the job's real Folder, and `end(records)`, what a try of the end does while it fails.
 */
function endedJob({ folder = { path: OUTPUT_DIR }, end = null } = {}) {
  const clock = { now: 0 };
  const disk = { failing: true };
  const resumed = [];
  const row = Object.fromEntries(MANIFEST_COLUMNS.map((column) => [column, '']));
  const task = {
    task_id: 'job_1:0',
    manifest_line: manifestLine({ ...row, panoid: 'pa', status: 'failed', schemaVersion: 1 }),
    manifest_error: null,
  };
  const store = {
    transaction: (work) => work(),
    job: () => ({ job_id: 'job_1', output_dir: OUTPUT_DIR, state: 'completed' }),
    owedLines: () => (task.manifest_line === null ? [] : [task]),
    markUnwritten: (taskId, reason) => {
      task.manifest_error = reason;
    },
    markAllWritten: () => {
      task.manifest_line = null;
      task.manifest_error = null;
    },
    dropDue: () => {},
    hasKeptRows: () => false,
    hasOpenTasks: () => false,
    setManifestStamp: () => {},
  };
  const manifest = {
    file: MANIFEST,
    load: async () => {
      if (disk.failing) throw ioError();
    },
    takesOver: () => false,
    knownStamp: () => '1:1',
    contentStamp: async () => '1:1',
    write: async () => {},
  };
  const app = { now: () => clock.now, log: () => {}, folderLooks: FolderLooks.inline() };
  const records = new JobRecords(app, store, {
    folder: () => folder,
    held: () => folder,
    manifest: () => manifest,
    settle: () => {},
    resume: (jobId) => {
      resumed.push(clock.now);
      return end && disk.failing ? end(records) : ends.land(jobId);
    },
    closed: () => false,
  });
  const ends = new JobEnds(app, store, records, {
    folder: () => folder,
    held: () => folder,
    waiting: () => undefined,
    gone: () => false,
    manifest: () => manifest,
    closed: () => false,
  });
  return { records, ends, clock, disk, resumed };
}

const settled = async () => {
  for (let i = 0; i < 20; i += 1) await new Promise(setImmediate);
};

/** A rename of a failed list refused by the list in `folder` (an immutable file), as the OS tells it. */
function listRefusal(folder) {
  const cause = Object.assign(new Error('EPERM: operation not permitted, rename'), {
    code: 'EPERM',
    errno: -1,
    syscall: 'rename',
    path: folder.at('.failed_panoids.txt.0123456789ab.part'),
    dest: folder.at('failed_panoids.txt'),
  });
  const list = path.join(folder.path, 'failed_panoids.txt');
  return Object.assign(new Error(`operation not permitted replacing ${list}`, { cause }), { code: 'EPERM', errno: -1 });
}

test('an ended job\'s record that keeps failing is tried again less and less often, up to a bound, saying when', async (t) => {
  const dir = tempDir(t);
  const list = path.join(dir, 'failed_panoids.txt');
  writeFileSync(list, 'earlier\n');
  const folder = holdFolder(dir);
  t.after(() => folder.close());
  const cases = [
    {
      name: 'a manifest that cannot be read',
      job: () => endedJob(),
      first: ({ ends }) => ends.land('job_1'),
      says: `the manifest and failed lists of ${OUTPUT_DIR} could not be completed (EIO: i/o error, read)`,
      later: 'could not be completed (EIO: i/o error, read)',
    },
    {
      // Its folder is looked at, and found fit: the end is tried no more often for that.
      name: 'a failed list that refuses to be replaced',
      job: () => endedJob({ folder, end: (records) => records.endFailed('job_1', dir, listRefusal(folder)) }),
      first: ({ records }) => records.endFailed('job_1', dir, listRefusal(folder)),
      says: folderNotWritableText(list, { message: 'operation not permitted' }),
      later: `could not be completed (operation not permitted replacing ${list})`,
    },
  ];
  t.mock.timers.enable({ apis: ['setTimeout'] });
  for (const { name, job, first, says, later } of cases) {
    const played = job();
    const { records, clock, disk, resumed } = played;
    const elapse = async (ms) => {
      for (let gone = 0; gone < ms; gone += LOOK_AGAIN_MS) {
        clock.now += LOOK_AGAIN_MS;
        t.mock.timers.tick(LOOK_AGAIN_MS);
        await settled();
      }
    };

    await first(played);
    const text = records.waiting('job_1');
    assert.ok(text.startsWith(says), `${name}: ${text}`);

    await elapse(700_000);
    const gaps = resumed.map((at, i) => at - (resumed[i - 1] ?? 0));
    assert.deepEqual(gaps, [5_000, 10_000, 20_000, 40_000, 80_000, 160_000, MAX_RECORD_RETRY_MS], `${name}: the waits between tries`);
    const last = resumed.at(-1);
    const waiting = records.waiting('job_1');
    assert.ok(waiting.includes(later), `${name}: ${waiting}`);
    assert.ok(waiting.includes(`tried again at ${new Date(last + MAX_RECORD_RETRY_MS).toISOString()}`), `${name}: ${waiting}`);

    // Mended: the next try completes the record, and none follows.
    disk.failing = false;
    await elapse(MAX_RECORD_RETRY_MS);
    assert.equal(records.waiting('job_1'), undefined, name);
    const tries = resumed.length;
    await elapse(MAX_RECORD_RETRY_MS);
    assert.equal(resumed.length, tries, name);
    await records.stop();
  }
});

test('an end whose place a look saw refusing is tried as soon as a look finds it fit, not once its back-off is over', async (t) => {
  const dir = tempDir(t);
  const manifest = path.join(dir, 'download_manifest.csv');
  writeFileSync(manifest, `${MANIFEST_COLUMNS.join(',')}\n`);
  try {
    // Root writes any file whatever its mode: only the immutable flag refuses it a look.
    execFileSync('chattr', ['+i', manifest], { stdio: 'ignore' });
  } catch {
    t.skip('chattr +i needs root and a file system that keeps the immutable flag');
    return;
  }
  const folder = holdFolder(dir);
  t.after(() => folder.close());
  try {
    await triedOnceFit(t, folder, manifest);
  } finally {
    execFileSync('chattr', ['-i', manifest]);
  }
});

async function triedOnceFit(t, folder, manifest) {
  const dir = folder.path;
  const refusal = () => Object.assign(new Error('EPERM: operation not permitted, open'), {
    code: 'EPERM', errno: -1, syscall: 'open', path: folder.at('download_manifest.csv'),
  });
  const { records, clock, disk, resumed } = endedJob({ folder, end: (played) => played.endFailed('job_1', dir, refusal()) });
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const elapse = async (ms) => {
    for (let gone = 0; gone < ms; gone += LOOK_AGAIN_MS) {
      clock.now += LOOK_AGAIN_MS;
      t.mock.timers.tick(LOOK_AGAIN_MS);
      await settled();
    }
  };
  // Failed five times in a row: its next try would be 80 s away.
  for (let i = 0; i < 5; i += 1) records.endFailed('job_1', dir, refusal());
  assert.equal(records.waiting('job_1'), folderNotWritableText(manifest, { message: 'operation not permitted' }));
  await elapse(3 * LOOK_AGAIN_MS);
  assert.deepEqual(resumed, [], 'not tried while the look finds the manifest refusing');
  execFileSync('chattr', ['-i', manifest]);
  disk.failing = false;
  await elapse(LOOK_AGAIN_MS);
  assert.deepEqual(resumed, [4 * LOOK_AGAIN_MS], 'tried at the look that found it fit');
  assert.equal(records.waiting('job_1'), undefined);
  await records.stop();
}

test('a service whose end cannot read the manifest backs off, saying why, rather than read it again at each look', { timeout: 120_000 }, async (t) => {
  const { url, clock, dataDir } = await startInProcess(t);
  const outputDir = path.join(dataDir, 'out');
  const manifest = path.join(outputDir, 'download_manifest.csv');
  const created = await call(url, 'POST', '/v1/distributed/jobs', {
    json: {
      options: { outputDir, overwrite: false, storageMode: 'upload-back' },
      panoids: ['pa'],
      payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: '{panoid}.jpg', image: {} },
    },
    headers: { 'x-garvik-pairing-code': 'TEST-CODE' },
  });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const { jobId } = created.body;
  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const task = await leaseTask(url, node);
  const waiting = async () => (await call(url, 'GET', `/v1/distributed/jobs/${jobId}`)).body.waiting;

  // From now on the manifest fails as a failing disk does, whatever reads it: an error that names no file.
  const fstatSync = fs.fstatSync;
  const failing = t.mock.method(fs, 'fstatSync', (fd, ...rest) => {
    if (readlinkSync(`/proc/self/fd/${fd}`) === manifest) throw ioError();
    return fstatSync(fd, ...rest);
  });
  const row = manifestRow('pa', '', { status: 'no_streetview', stage: 'metadata', error: 'nothing here' });
  const reported = await call(url, 'POST', node.endpoints.result.replace('{taskId}', task.taskId),
    { json: taskResult(row, 'failed'), headers: { 'x-garvik-node-token': node.nodeToken } });
  assert.equal(reported.status, 200);

  // Each try is told with its failure and when the next comes; the service's clock alone brings it, at each look.
  for (const wait of [5_000, 10_000, 20_000]) {
    const next = `tried again at ${new Date(clock.now + wait).toISOString()}`;
    for (let round = 0; ; round += 1) {
      const text = await waiting();
      if (text?.includes(next)) {
        assert.match(text, /could not be completed \(EIO: i\/o error/, text);
        break;
      }
      assert.ok(round < 150, `the end to be tried again at +${wait} ms, not: ${text}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    clock.now += wait;
  }

  failing.mock.restore();
  clock.now += 40_000;
  for (let round = 0; (await waiting()) !== undefined; round += 1) {
    assert.ok(round < 150, 'the end done once the manifest can be read');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(readFileSync(path.join(outputDir, 'failed_panoids.txt'), 'utf8'), 'pa\n');
});
