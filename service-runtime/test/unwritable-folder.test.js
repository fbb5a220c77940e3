// A job whose output folder may not be written for a while (made read-only, a drive mounted read-only, a full disk)
// waits and says why, never answering 500, and goes on by itself once the folder can be written: its uploads are taken
// again, what it could not remove is removed, and rows due are written, the manifest's end rewrite and the failed lists
// included, without a restart.
// The service runs as a user of its own, since root writes any folder whatever its mode.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  appendFileSync,
  chmodSync,
  chownSync,
  closeSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmdirSync,
  rmSync,
  statSync,
  truncateSync,
  writeFileSync,
  writeSync,
} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { MANIFEST_COLUMNS, manifestLine } from '../lib/distributed-storage.js';
import { folderFullText, folderNotWritableText, notReadableText } from '../lib/job-records.js';
import { call, manifestRow } from './support/service.js';
import { JOBS, NOBODY, asRoot, controller, eventually, temporaries } from './support/controller.js';

const permissionDenied = (outputDir) => folderNotWritableText(outputDir, { message: 'permission denied' });

/** Asserts that `reply` is the 503 (`code`) that has its worker send again later, saying `message`. */
function refusedFor(reply, message, label, code = 'output_folder_unreachable') {
  assert.deepEqual([reply.status, reply.body.error, reply.body.message, reply.headers.get?.('retry-after') ?? reply.headers['retry-after']],
    [503, code, message, '10'], label);
}

/**
 * Takes pa, whose first try was refused for its folder's sake and given back, two more times without a result, then a
 * last time to its end: the refused try did not count, or the third lease would have failed it.
 */
async function triedToItsEnd({ lease, giveBack, put, report }) {
  for (let i = 0; i < 2; i += 1) assert.equal((await giveBack(await lease())).status, 200);
  const pa = await lease();
  assert.equal(pa?.payload.panoid, 'pa', 'the refused try did not count against pa');
  assert.equal((await put(pa)).status, 200);
  assert.equal((await report(pa)).status, 200);
}

test('a folder the service may not write makes the job wait and say why, and the job goes on once it can', { timeout: 120_000 }, async (t) => {
  const service = await controller(t);
  const { dataDir, url } = service;
  const outputDir = path.join(dataDir, 'out');
  const jobId = await service.create(outputDir, ['pa', 'pb', 'pc']);
  // An earlier run's failed row of pc, which the job's end drops.
  const earlier = manifestLine(manifestRow('pc', '', { status: 'failed', error: 'no luck' }));
  writeFileSync(path.join(outputDir, 'download_manifest.csv'), `${MANIFEST_COLUMNS.join(',')}\n${earlier}\n`);
  if (asRoot) chownSync(path.join(outputDir, 'download_manifest.csv'), NOBODY, NOBODY);
  const { lease, leaseNow, put, report, giveBack } = service;
  const job = () => service.job(jobId);
  const waitsNoMore = () => eventually('the job going on', async () => (await job()).waiting === undefined);
  const refused = (reply, label) => refusedFor(reply, permissionDenied(outputDir), label);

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
  await triedToItsEnd(service);

  // Read-only while an upload arrives: its temporary stays until it can be removed, then goes by itself.
  const pb = await lease();
  refused(await service.putInTwo(pb, outputDir, () => chmodSync(outputDir, 0o555)),
    'an upload whose folder became read-only as it arrived');
  assert.equal(temporaries(outputDir).length, 1);
  chmodSync(outputDir, 0o755);
  await eventually('the temporary\'s removal', () => temporaries(outputDir).length === 0);
  await waitsNoMore();
  assert.equal((await put(pb)).status, 200);
  assert.equal((await report(pb)).status, 200);

  // Read-only at the job's end: its row (pc has no imagery) is appended, but the manifest's end rewrite and the failed
  // lists wait, and come by themselves; the job reads as ended only then.
  const pc = await lease();
  chmodSync(outputDir, 0o555);
  const noImagery = manifestRow('pc', '', { status: 'no_streetview', stage: 'metadata', error: 'nothing here' });
  assert.equal((await report(pc, noImagery, 'failed')).status, 200);
  const owing = await job();
  assert.deepEqual([owing.state, owing.waiting], ['running', permissionDenied(outputDir)]);
  assert.equal(readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8').split('\n')[1], earlier);
  assert.equal(existsSync(path.join(outputDir, 'failed_panoids.txt')), false);
  chmodSync(outputDir, 0o755);
  await waitsNoMore();
  assert.equal((await job()).state, 'completed_with_errors');
  assert.equal(readFileSync(path.join(outputDir, 'failed_panoids.txt'), 'utf8'), 'pc\n');
  assert.match(readFileSync(path.join(outputDir, 'failed_retries.json'), 'utf8'), /"panoid": "pc",\n    "category": "no_streetview"/);
  const rows = readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8').split('\n').filter(Boolean).slice(1);
  assert.deepEqual(rows.map((line) => line.split(',')[7]).sort(), ['pa', 'pb', 'pc']);
  assert.deepEqual(temporaries(outputDir), []);
  assert.equal((await call(url, 'GET', '/health')).status, 200);
});

/** Whether `chattr +i` works here: it needs root, and a file system that keeps the flag. */
function immutableFlags() {
  if (!asRoot) return false;
  const dir = mkdtempSync(path.join(os.tmpdir(), 'garvik-chattr-'));
  try {
    execFileSync('chattr', ['+i', dir], { stdio: 'ignore' });
    execFileSync('chattr', ['-i', dir], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
const immutable = immutableFlags();
const chattr = (flag) => (dir) => execFileSync('chattr', [flag, dir]);

// How a folder is made one the service may not write, as an upload arrives, and made writable again; with `words`,
// what the system says of it.
const READ_ONLY = { refuse: (dir) => chmodSync(dir, 0o555), allow: (dir) => chmodSync(dir, 0o755), words: 'permission denied' };
const SHUT = { refuse: (dir) => chmodSync(dir, 0o000), allow: (dir) => chmodSync(dir, 0o755), words: 'permission denied' };
const IMMUTABLE = { refuse: chattr('+i'), allow: chattr('-i'), words: 'operation not permitted', needsFlags: true };

test('an upload whose folder stops being writable as it arrives is refused for later, and its temporary goes once it can', { timeout: 180_000 }, async (t) => {
  const service = await controller(t);
  const cases = [
    { name: 'made unreadable', ...SHUT },
    { name: 'made immutable', ...IMMUTABLE },
    { name: 'made immutable, the service started again meanwhile', ...IMMUTABLE, restart: true },
    { name: 'made read-only, and its job cancelled', ...READ_ONLY, cancel: true },
  ];
  for (const [i, { name, refuse, allow, words, needsFlags, restart, cancel }] of cases.entries()) {
    if (needsFlags && !immutable) {
      t.diagnostic(`${name}: skipped, chattr +i needs root and a file system that keeps the immutable flag`);
      continue;
    }
    const outputDir = path.join(service.dataDir, `out-${i}`);
    const jobId = await service.create(outputDir, [`p${i}`]);
    const task = await service.lease();
    const text = folderNotWritableText(outputDir, { message: words });
    try {
      refusedFor(await service.putInTwo(task, outputDir, () => refuse(outputDir)), text, name);
      assert.equal((await service.job(jobId)).waiting, text, name);
      // Root reads any folder: the temporary is still there, on record.
      if (asRoot) assert.equal(temporaries(outputDir).length, 1, name);
      if (restart) await service.restart();
      if (cancel) assert.equal((await service.cancel(jobId)).status, 200, name);
    } finally {
      allow(outputDir);
    }
    await eventually(`${name}: the temporary's removal`, () => temporaries(outputDir).length === 0);
    if (!cancel) {
      await eventually(`${name}: the job going on`, async () => (await service.job(jobId)).waiting === undefined);
      assert.equal((await service.put(task)).status, 200, name);
      assert.equal((await service.report(task)).status, 200, name);
      assert.equal((await service.job(jobId)).state, 'completed', name);
    }
  }
});

test('a read-only sub-folder is the place named and looked at until it can be written', { timeout: 120_000 }, async (t) => {
  const service = await controller(t);
  const outputDir = path.join(service.dataDir, 'out');
  const jobId = await service.create(outputDir, ['pa', 'pb']);
  const sub = path.join(outputDir, 'sub');
  mkdirSync(sub, { mode: 0o555 });
  if (asRoot) chownSync(sub, NOBODY, NOBODY);
  chmodSync(sub, 0o555);
  const text = permissionDenied(sub);
  const task = await service.lease();
  refusedFor(await service.put(task, `sub%2F${task.payload.panoid}.jpg`), text, 'an upload into the read-only sub-folder');
  // Three looks go by: at each the job names the sub-folder, and hands out nothing, though its own folder is writable.
  for (let look = 0; look < 30; look += 1) {
    assert.equal((await service.job(jobId)).waiting, text, `at ${look * 500} ms`);
    assert.equal(await service.leaseNow(), null, `at ${look * 500} ms`);
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  chmodSync(sub, 0o755);
  await eventually('the job going on', async () => (await service.job(jobId)).waiting === undefined);
  assert.equal((await service.put(task, `sub%2F${task.payload.panoid}.jpg`)).status, 200);
});

test('a row the manifest could not take waits, the job saying why at the path the user gave', { timeout: 120_000 }, async (t) => {
  const service = await controller(t);
  const outputDir = path.join(service.dataDir, 'out');
  const jobId = await service.create(outputDir, ['pa']);
  const task = await service.lease();
  chmodSync(outputDir, 0o000);
  const row = manifestRow('pa', '', { status: 'failed', error: 'no luck' });
  assert.equal((await service.report(task, row, 'failed')).status, 200);
  const { failures, waiting } = await service.job(jobId);
  assert.equal(waiting, permissionDenied(outputDir));
  // Its panorama's own failure, not the row's write: that one is on its way.
  assert.deepEqual(failures.map((f) => [f.panoid, f.error]), [['pa', 'no luck']]);
  chmodSync(outputDir, 0o755);
  await eventually('the row written', async () => (await service.job(jobId)).waiting === undefined);
  const rows = readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8').split('\n').filter(Boolean).slice(1);
  assert.deepEqual(rows.map((line) => line.split(',')[7]), ['pa']);
});

/** Mounts a tmpfs of `size` at `dir` for the service's user; false when this system does not let it (not root). */
function mountSmall(dir, size) {
  if (!asRoot) return false;
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size},uid=${NOBODY},gid=${NOBODY},mode=0755`, 'tmpfs', dir],
      { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

/** Fills the file system of `dir` with the file `name`: writes until it has no room. Returns the file's path. */
function fill(dir, name = 'filler') {
  const file = path.join(dir, name);
  const fd = openSync(file, 'w');
  const chunk = Buffer.alloc(64 * 1024, 1);
  try {
    for (let i = 0; i < 4096; i += 1) writeSync(fd, chunk);
    throw new Error(`${dir} never filled`);
  } catch (error) {
    if (error.code !== 'ENOSPC') throw error;
  } finally {
    closeSync(fd);
  }
  return file;
}

/**
 * Makes `outputDir`, the folder of the case `name` of a test: a small tmpfs mounted there for `small` (added to
 * `mounted`, for the test to unmount), else a folder of the service's user's. Returns whether the case can run here;
 * when it cannot (it needs root and a tmpfs, or the immutable flag for `needsFlags`), the test is told so.
 */
function caseFolder(t, outputDir, { name, small, needsFlags }, mounted) {
  mkdirSync(outputDir);
  if (small && mountSmall(outputDir, '2m')) mounted.push(outputDir);
  if ((needsFlags && !immutable) || (small && !mounted.includes(outputDir))) {
    t.diagnostic(`${name}: skipped, it needs root and a tmpfs, or a file system that keeps the immutable flag`);
    return false;
  }
  if (!small) chownSync(outputDir, NOBODY, NOBODY);
  return true;
}

test('a full folder makes the job wait and say why, hands nothing out, counts no try, and goes on once there is room', { timeout: 120_000 }, async (t) => {
  const service = await controller(t);
  const outputDir = path.join(service.dataDir, 'out');
  mkdirSync(outputDir);
  if (!mountSmall(outputDir, '2m')) {
    t.skip('mounting a small tmpfs needs root and a system that permits it');
    return;
  }
  try {
    const jobId = await service.create(outputDir, ['pa', 'pb']);
    const { lease, leaseNow, put, report, giveBack } = service;
    const job = () => service.job(jobId);
    const text = folderFullText(outputDir, { message: 'no space left on device' });
    const goesOn = () => eventually('the job going on', async () => (await job()).waiting === undefined);

    // An upload into the full folder: refused for later, the job says why, nothing is handed out meanwhile, and the
    // try given back does not count: pa is tried three more times before it would fail for good.
    const first = await lease();
    let filler = fill(outputDir);
    refusedFor(await put(first), text, 'an upload into a full folder', 'output_folder_full');
    assert.deepEqual([(await job()).state, (await job()).waiting], ['running', text]);
    assert.equal(await leaseNow(), null, 'no task is handed out while the folder has no room');
    assert.equal((await giveBack(first)).status, 200);
    assert.equal(await leaseNow(), null, 'nor once its task was given back');
    rmSync(filler);
    await goesOn();
    await triedToItsEnd(service);

    // Full at the job's end: its manifest's rewrite waits on the folder, and comes by itself once there is room.
    const pb = await lease();
    assert.equal((await put(pb)).status, 200);
    filler = fill(outputDir);
    assert.equal((await report(pb)).status, 200);
    await eventually('the end waiting for room', async () => (await job()).waiting === text);
    // Not ended before its end is in its folder.
    assert.equal((await job()).state, 'running');
    rmSync(filler);
    await goesOn();
    assert.equal((await job()).state, 'completed');
    const rows = readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8').split('\n').filter(Boolean).slice(1);
    assert.deepEqual(rows.map((line) => line.split(',')[7]).sort(), ['pa', 'pb']);
    assert.deepEqual(temporaries(outputDir), []);
  } finally {
    // Lazily: the service still holds the folder open.
    execFileSync('umount', ['-l', outputDir]);
  }
});

test('a failed list that may not be replaced is named, and the end is done once it can be', { timeout: 120_000 }, async (t) => {
  if (!immutable) {
    t.skip('chattr +i needs root and a file system that keeps the immutable flag');
    return;
  }
  const service = await controller(t);
  const outputDir = path.join(service.dataDir, 'out');
  const jobId = await service.create(outputDir, ['pa']);
  // An earlier run's list, of another user's: the service may replace it, not write into it.
  const list = path.join(outputDir, 'failed_panoids.txt');
  writeFileSync(list, 'earlier\n');
  chattr('+i')(list);
  try {
    const pa = await service.lease();
    const noImagery = manifestRow('pa', '', { status: 'no_streetview', stage: 'metadata', error: 'nothing here' });
    assert.equal((await service.report(pa, noImagery, 'failed')).status, 200);
    // Named in the job's text, first as the place that refused, then in the end's failure it tries again later.
    await eventually('the end waiting on the list', async () => {
      const { waiting } = await service.job(jobId);
      return waiting?.includes(list) && waiting.includes('operation not permitted');
    });
  } finally {
    chattr('-i')(list);
  }
  await eventually('the end done', async () => (await service.job(jobId)).waiting === undefined);
  assert.equal(readFileSync(list, 'utf8'), 'pa\n');
});

test('rows that wait for a folder the service may not write are on their way: the job reads as ended once they are in', { timeout: 180_000 }, async (t) => {
  const service = await controller(t);
  const header = `${MANIFEST_COLUMNS.join(',')}\n`;
  const cases = [
    { name: 'made read-only', ...READ_ONLY },
    { name: 'made unreadable', ...SHUT },
    { name: 'its manifest made immutable', ...IMMUTABLE, manifest: true },
  ];
  for (const [i, { name, refuse, allow, words, needsFlags, manifest }] of cases.entries()) {
    if (needsFlags && !immutable) {
      t.diagnostic(`${name}: skipped, chattr +i needs root and a file system that keeps the immutable flag`);
      continue;
    }
    const outputDir = path.join(service.dataDir, `rows-${i}`);
    const jobId = await service.create(outputDir, ['pa', 'pb']);
    const manifestFile = path.join(outputDir, 'download_manifest.csv');
    if (manifest) {
      writeFileSync(manifestFile, header);
      if (asRoot) chownSync(manifestFile, NOBODY, NOBODY);
    }
    const refused = manifest ? manifestFile : outputDir;
    const tasks = [await service.lease(), await service.lease()];
    for (const task of tasks) assert.equal((await service.put(task)).status, 200, name);
    refuse(refused);
    try {
      for (const task of tasks) assert.equal((await service.report(task)).status, 200, name);
      const waits = await service.job(jobId);
      assert.deepEqual([waits.state, waits.finishedAtMillis, waits.failures, waits.waiting],
        ['running', null, [], folderNotWritableText(refused, { message: words })], name);
      const { completed, leased, failed } = waits.progress;
      assert.deepEqual({ completed, leased, failed }, { completed: 0, leased: 2, failed: 0 }, name);
      const listed = (await call(service.url, 'GET', JOBS)).body.jobs.find((job) => job.jobId === jobId);
      assert.deepEqual([listed.state, listed.progress, listed.waiting], [waits.state, waits.progress, waits.waiting], name);
    } finally {
      allow(refused);
    }
    const ended = await eventually(`${name}: the job's end`, async () => {
      const job = await service.job(jobId);
      return job.state !== 'running' && job;
    });
    assert.deepEqual([ended.state, ended.waiting, ended.failures, ended.progress.completed, ended.progress.leased],
      ['completed', undefined, [], 2, 0], name);
    assert.equal(typeof ended.finishedAtMillis, 'number', name);
    const rows = readFileSync(manifestFile, 'utf8').split('\n').filter(Boolean);
    assert.deepEqual([rows[0], ...rows.slice(1).map((line) => line.split(',')[7]).sort()], [header.trim(), 'pa', 'pb'], name);
  }
});

test('a cancel gives up an end that waits: the job reads cancelled, saying what was not written and why, and later ends there go on', { timeout: 120_000 }, async (t) => {
  if (!immutable) {
    t.skip('chattr +i needs root and a file system that keeps the immutable flag');
    return;
  }
  const service = await controller(t);
  const outputDir = path.join(service.dataDir, 'out');
  const manifestFile = path.join(outputDir, 'download_manifest.csv');
  const list = path.join(outputDir, 'failed_panoids.txt');
  const first = await service.create(outputDir, ['pa', 'pb']);
  writeFileSync(list, 'earlier\n');
  chattr('+i')(list);
  try {
    const pa = await service.lease();
    assert.equal((await service.put(pa)).status, 200);
    assert.equal((await service.report(pa)).status, 200);
    const pb = await service.lease();
    const noImagery = manifestRow('pb', '', { status: 'no_streetview', stage: 'metadata', error: 'nothing here' });
    assert.equal((await service.report(pb, noImagery, 'failed')).status, 200);
    await eventually('the first end waiting on the list', async () => (await service.job(first)).waiting?.includes(list));
    // A later job into the folder, without failures, ends meanwhile: its end follows the first's.
    const later = await service.create(outputDir, ['pc']);
    const pc = await service.lease();
    assert.equal((await service.put(pc)).status, 200);
    assert.equal((await service.report(pc)).status, 200);
    const follows = await eventually('the later end following', async () => {
      const job = await service.job(later);
      return job.waiting?.includes(first) && job;
    });
    assert.equal(follows.state, 'running');

    const cancelled = await service.cancel(first);
    assert.equal(cancelled.status, 200, JSON.stringify(cancelled.body));
    const { state, finishedAtMillis, waiting } = cancelled.body;
    assert.deepEqual([state, typeof finishedAtMillis], ['cancelled', 'number']);
    // Its rows are in the manifest; only the lists were still to come: the one that stands there refused, the other
    // was written, as a local run's end leaves them.
    assert.equal(waiting, 'the job was cancelled, and what its end could not write then was given up: ' +
      `failed_panoids.txt was not written (operation not permitted replacing ${list}); the two failed lists now name ` +
      'different runs\' failures: failed_retries.json this job\'s, failed_panoids.txt an earlier run\'s. The images it ' +
      `published stay in ${outputDir}`);
    assert.deepEqual((await service.cancel(first)).body.waiting, waiting, 'a repeated cancel');

    const ended = await eventually('the later end', async () => {
      const job = await service.job(later);
      return job.state !== 'running' && job;
    });
    assert.deepEqual([ended.state, ended.waiting], ['completed', undefined]);
    const rows = readFileSync(manifestFile, 'utf8').split('\n').filter(Boolean).slice(1);
    // As a local run after the first would leave it: its rows first, the first job's failed row gone.
    assert.deepEqual(rows.map((line) => line.split(',')[7]), ['pc', 'pa']);
    const refused = await service.cancel(later);
    assert.deepEqual([refused.status, refused.body.message], [409, `job ${later} already ended as completed`]);

    // The give-up is kept: a restart finds the job cancelled, saying so, and nothing of its end to do.
    await service.restart();
    const again = await service.job(first);
    assert.deepEqual([again.state, again.waiting], ['cancelled', waiting]);
    assert.equal(readFileSync(list, 'utf8'), 'earlier\n');
  } finally {
    chattr('-i')(list);
  }
});

test('what keeps an end from its folder is named with what to do: a manifest that may not be read, a folder at a list\'s name', { timeout: 120_000 }, async (t) => {
  const service = await controller(t);
  const noImagery = manifestRow('pa', '', { status: 'no_streetview', stage: 'metadata', error: 'nothing here' });
  const cases = [
    {
      name: 'a manifest that may not be read',
      refuse: (manifest) => chmodSync(manifest, 0o200),
      allow: (manifest) => chmodSync(manifest, 0o644),
      says: (manifest) => notReadableText(manifest, { message: 'permission denied' }),
    },
    {
      name: 'a folder at the failed list\'s name',
      refuse: (manifest, list) => mkdirSync(list),
      allow: (manifest, list) => rmSync(list, { recursive: true }),
      says: (manifest, list) => `${list} is a folder, where the job's end puts a file of its records; the end waits, ` +
        `and is done by itself once that is gone (move or remove ${list}, or cancel the job to give the end up): ` +
        'looked at every 5 s, and tried again at ',
    },
  ];
  for (const [i, { name, refuse, allow, says }] of cases.entries()) {
    const outputDir = path.join(service.dataDir, `end-${i}`);
    const manifest = path.join(outputDir, 'download_manifest.csv');
    const list = path.join(outputDir, 'failed_panoids.txt');
    const jobId = await service.create(outputDir, ['pa']);
    const pa = await service.lease();
    // The manifest is the service's own by now: the mode, not its owner, refuses it.
    writeFileSync(manifest, `${MANIFEST_COLUMNS.join(',')}\n`);
    if (asRoot) chownSync(manifest, NOBODY, NOBODY);
    refuse(manifest, list);
    assert.equal((await service.report(pa, noImagery, 'failed')).status, 200, name);
    const waits = await eventually(`${name}: the end waiting`, async () => {
      const job = await service.job(jobId);
      return job.waiting?.startsWith(says(manifest, list)) && job;
    });
    assert.equal(waits.state, 'running', name);
    allow(manifest, list);
    const ended = await eventually(`${name}: the end`, async () => {
      const job = await service.job(jobId);
      return job.state !== 'running' && job;
    });
    assert.deepEqual([ended.state, ended.waiting], ['failed', undefined], name);
    assert.equal(readFileSync(list, 'utf8'), 'pa\n', name);
  }
});

test('rows given up by a cancel are named, and not written once the folder can be written again', { timeout: 120_000 }, async (t) => {
  const service = await controller(t);
  const outputDir = path.join(service.dataDir, 'out');
  const manifestFile = path.join(outputDir, 'download_manifest.csv');
  const jobId = await service.create(outputDir, ['pa', 'pb']);
  const tasks = [await service.lease(), await service.lease()];
  for (const task of tasks) assert.equal((await service.put(task)).status, 200);
  SHUT.refuse(outputDir);
  let cancelled;
  try {
    for (const task of tasks) assert.equal((await service.report(task)).status, 200);
    const waits = await service.job(jobId);
    assert.deepEqual([waits.state, waits.waiting], ['running', permissionDenied(outputDir)]);
    cancelled = await service.cancel(jobId);
  } finally {
    SHUT.allow(outputDir);
  }
  assert.equal(cancelled.status, 200, JSON.stringify(cancelled.body));
  assert.deepEqual([cancelled.body.state, cancelled.body.failures], ['cancelled', []]);
  assert.equal(cancelled.body.waiting, 'the job was cancelled, and what its end could not write then was given up: the rows ' +
    `of 2 panorama(s) (pa, pb) were not written into ${manifestFile}; it waited because ${outputDir} cannot be ` +
    `written just now (permission denied). The images it published stay in ${outputDir}`);
  // Nothing of the job is written any more, not even by a start, which writes every row still due before it listens.
  await service.restart();
  assert.equal(existsSync(manifestFile), false);
  assert.deepEqual(readdirSync(outputDir).filter((name) => name.endsWith('.jpg')).sort(), ['pa.jpg', 'pb.jpg']);
  assert.equal((await service.job(jobId)).waiting, cancelled.body.waiting);
});

test('a due row that a manifest put back already holds is not written twice', { timeout: 120_000 }, async (t) => {
  // A stop just after pb's append leaves its row due, and finds no file at the manifest's place to look for it in: a
  // folder stands there. The file comes back holding the row.
  const service = await controller(t);
  const outputDir = path.join(service.dataDir, 'out');
  const manifestFile = path.join(outputDir, 'download_manifest.csv');
  const saved = path.join(service.dataDir, 'saved.csv');
  const jobId = await service.create(outputDir, ['pa', 'pb', 'pc']);
  const [pa, pb] = [await service.lease(), await service.lease()];
  for (const task of [pa, pb]) assert.equal((await service.put(task)).status, 200);
  assert.equal((await service.report(pa)).status, 200);
  renameSync(manifestFile, saved);
  mkdirSync(manifestFile);
  assert.equal((await service.report(pb)).status, 200);
  await service.restart();
  appendFileSync(saved, `${manifestLine(manifestRow('pb', 'pb.jpg'))}\n`);
  const waits = await service.job(jobId);
  assert.equal(waits.state, 'running');
  assert.match(waits.waiting, /download_manifest\.csv is not a regular file/);
  rmdirSync(manifestFile);
  renameSync(saved, manifestFile);
  const panoids = () =>
    readFileSync(manifestFile, 'utf8').split('\n').filter(Boolean).slice(1).map((line) => line.split(',')[7]);
  // Handed out once the job holds its folder again, its rows looked at in the file put back.
  const pc = await service.lease();
  assert.deepEqual([panoids(), (await service.job(jobId)).waiting], [['pa', 'pb'], undefined]);
  assert.equal((await service.put(pc)).status, 200);
  assert.equal((await service.report(pc)).status, 200);
  await eventually('the job\'s end', async () => (await service.job(jobId)).state === 'completed');
  assert.deepEqual(panoids(), ['pa', 'pb', 'pc']);
});

test('a cancel of a job whose rows wait is taken at once, saying what was not written, and a later job of the folder ends once it can', { timeout: 180_000 }, async (t) => {
  const service = await controller(t);
  const noImagery = (panoid, error) => manifestRow(panoid, '', { status: 'no_streetview', stage: 'metadata', error });
  const cases = [
    {
      name: 'no room for a row',
      refuse: (outputDir) => fill(outputDir),
      allow: (outputDir, filler) => rmSync(filler),
      reason: (outputDir) => `${outputDir} has no room left just now (no space left on device)`,
      // Nothing fits: neither the rows nor a list.
      given: (outputDir) => `the rows of 2 panorama(s) (pa, pb) were not written into ${outputDir}/download_manifest.csv ` +
        `(no space left on device writing ${outputDir}/download_manifest.csv); failed_panoids.txt was not written (no ` +
        `space left on device writing ${outputDir}/failed_panoids.txt); failed_retries.json was not written (no space ` +
        `left on device writing ${outputDir}/failed_retries.json)`,
      small: true,
    },
    {
      name: 'a manifest that may not be written',
      refuse: (outputDir) => chattr('+i')(path.join(outputDir, 'download_manifest.csv')),
      allow: (outputDir) => chattr('-i')(path.join(outputDir, 'download_manifest.csv')),
      reason: (outputDir) => `${path.join(outputDir, 'download_manifest.csv')} cannot be written just now (operation ` +
        'not permitted)',
      // The folder takes the failed lists, which list pb as a local run's end would.
      given: (outputDir) => `the rows of 2 panorama(s) (pa, pb) were not written into ${outputDir}/download_manifest.csv ` +
        `(EPERM: operation not permitted, open '${outputDir}/download_manifest.csv')`,
      lists: 'pb\n',
      needsFlags: true,
    },
  ];
  const given = [];
  // The small file systems stay mounted to the end, for the start that looks at their folders again.
  const mounted = [];
  try {
    for (const [i, { name, refuse, allow, reason, given: givenUp, lists, small, needsFlags }] of cases.entries()) {
      const outputDir = path.join(service.dataDir, `cancel-${i}`);
      if (!caseFolder(t, outputDir, { name, small, needsFlags }, mounted)) continue;
      const manifestFile = path.join(outputDir, 'download_manifest.csv');
      // Each row's panorama, status and error (none of them holds a comma).
      const rows = () => readFileSync(manifestFile, 'utf8').split('\n').filter(Boolean).slice(1).map((line) =>
        ['panoid', 'status', 'error'].map((column) => line.split(',')[MANIFEST_COLUMNS.indexOf(column)]));
      let blocker;
      let refused = false;
      try {
        // pa is published, then the folder refuses: its row waits, and so does pb's (no imagery); pc is still queued.
        const first = await service.create(outputDir, ['pa', 'pb', 'pc']);
        if (!small) {
          writeFileSync(manifestFile, `${MANIFEST_COLUMNS.join(',')}\n`);
          chownSync(manifestFile, NOBODY, NOBODY);
        }
        const pa = await service.lease();
        assert.equal((await service.put(pa)).status, 200, name);
        const pb = await service.lease();
        blocker = refuse(outputDir);
        refused = true;
        assert.equal((await service.report(pa)).status, 200, name);
        assert.equal((await service.report(pb, noImagery('pb', 'first try'), 'failed')).status, 200, name);
        await eventually(`${name}: the rows waiting`,
          async () => (await service.job(first)).waiting?.startsWith(reason(outputDir)));

        const cancelled = await service.cancel(first);
        assert.equal(cancelled.status, 200, `${name}: ${JSON.stringify(cancelled.body)}`);
        const { state, finishedAtMillis, waiting } = cancelled.body;
        assert.deepEqual([state, typeof finishedAtMillis], ['cancelled', 'number'], name);
        assert.equal(waiting, 'the job was cancelled, and what its end could not write then was given up: ' +
          `${givenUp(outputDir)}. The images it published stay in ${outputDir}`, name);
        const listFile = path.join(outputDir, 'failed_panoids.txt');
        assert.equal(existsSync(listFile) ? readFileSync(listFile, 'utf8') : undefined, lists, name);
        const repeated = (await service.cancel(first)).body;
        assert.deepEqual([repeated.state, repeated.finishedAtMillis, repeated.waiting],
          [state, finishedAtMillis, waiting], `${name}: a repeated cancel`);
        const listed = (await call(service.url, 'GET', JOBS)).body.jobs.find((job) => job.jobId === first);
        assert.deepEqual([listed.state, listed.waiting], [state, waiting], `${name}: the list`);

        // A later job of the folder is not held up by the one cancelled: it waits on the folder itself.
        const later = await service.create(outputDir, ['pa', 'pb', 'pc']);
        const stillRefused = await eventually(`${name}: the later job waiting`, async () => {
          const job = await service.job(later);
          return job.waiting && job;
        });
        assert.ok(stillRefused.waiting.startsWith(reason(outputDir)), `${name}: ${stillRefused.waiting}`);
        allow(outputDir, blocker);
        refused = false;
        // pa's image is in the folder: the later job keeps it, and hands out pb and pc.
        const [pb2, pc] = [await service.lease(), await service.lease()]
          .sort((a, b) => a.payload.panoid.localeCompare(b.payload.panoid));
        assert.deepEqual([pb2.payload.panoid, pc.payload.panoid], ['pb', 'pc'], name);
        assert.equal((await service.report(pb2, noImagery('pb', 'second try'), 'failed')).status, 200, name);
        assert.equal((await service.put(pc)).status, 200, name);
        assert.equal((await service.report(pc)).status, 200, name);
        const ended = await eventually(`${name}: the later job's end`, async () => {
          const job = await service.job(later);
          return job.state !== 'running' && job;
        });
        assert.deepEqual([ended.state, ended.waiting], ['completed_with_errors', undefined], name);
        // One row a panorama, the later job's: nothing the cancel gave up came after it.
        assert.deepEqual(rows().sort(),
          [['pa', 'exists', ''], ['pb', 'no_streetview', 'second try'], ['pc', 'success', '']], name);
        assert.equal(readFileSync(path.join(outputDir, 'failed_panoids.txt'), 'utf8'), 'pb\n', name);
        const still = await service.job(first);
        assert.deepEqual([still.state, still.waiting], [state, waiting], name);
        given.push({ name, first, waiting, manifestFile, manifest: readFileSync(manifestFile, 'utf8') });
      } finally {
        if (refused) allow(outputDir, blocker);
      }
    }
    // The give-up is kept: a start, which writes every row still due before it listens, writes none of them.
    await service.restart();
    for (const { name, first, waiting, manifestFile, manifest } of given) {
      const again = await service.job(first);
      assert.deepEqual([again.state, again.waiting], ['cancelled', waiting], name);
      assert.equal(readFileSync(manifestFile, 'utf8'), manifest, name);
    }
  } finally {
    // Lazily: the service still holds the folders open.
    for (const dir of mounted) execFileSync('umount', ['-l', dir]);
  }
});

test('a cancel just after what refused the rows is gone writes them and the failed lists, giving nothing up', { timeout: 180_000 }, async (t) => {
  const service = await controller(t);
  const noImagery = manifestRow('pb', '', { status: 'no_streetview', stage: 'metadata', error: 'nothing here' });
  const manifestOf = (outputDir) => path.join(outputDir, 'download_manifest.csv');
  /** pa's image and row, published before the folder refuses anything. */
  const published = async (pa) => {
    assert.equal((await service.put(pa)).status, 200);
    assert.equal((await service.report(pa)).status, 200);
  };
  // The folder filled before pa's row too: the first row of the manifest needs a page of the file system, which a
  // later one may not.
  const noRoom = {
    small: true,
    obstacle: async (outputDir, pa, removedBy) => {
      assert.equal((await service.put(pa)).status, 200);
      const filler = fill(outputDir);
      removedBy(() => rmSync(filler));
      assert.equal((await service.report(pa)).status, 200);
    },
    says: (outputDir) => `${outputDir} has no room left just now`,
  };
  // Each case publishes pa and leaves the job with its obstacle (which pb's row meets next), handing `removedBy` what
  // removes it as soon as it is there; `says` is how the job tells the obstacle before it is removed. A job without
  // pc has no task left once pb is reported: it has ended, and what waits is its end.
  const cases = [
    { name: 'the room freed', ...noRoom },
    { name: 'the room freed under the end of a job with no task left', ...noRoom, ended: true },
    {
      name: 'the manifest made writable',
      needsFlags: true,
      obstacle: async (outputDir, pa, removedBy) => {
        await published(pa);
        chattr('+i')(manifestOf(outputDir));
        removedBy(() => chattr('-i')(manifestOf(outputDir)));
      },
      says: (outputDir) => `${manifestOf(outputDir)} cannot be written just now (operation not permitted)`,
    },
    {
      // The manifest is put aside, a folder at its name, while pb's row is written: no condition of the folder.
      name: 'a row whose write failed once, the folder fine',
      obstacle: async (outputDir, pa, removedBy) => {
        await published(pa);
        const saved = path.join(path.dirname(outputDir), `${path.basename(outputDir)}.csv`);
        renameSync(manifestOf(outputDir), saved);
        mkdirSync(manifestOf(outputDir));
        removedBy(() => {
          rmdirSync(manifestOf(outputDir));
          renameSync(saved, manifestOf(outputDir));
        });
      },
      says: (outputDir) => `rows of this job wait to be written into the manifest of ${outputDir} (` +
        `${manifestOf(outputDir)} is not a regular file`,
    },
    {
      // pa's upload meets a read-only folder, and its temporary, made immutable, outlasts it: the folder is writable
      // again, all rows are written, and only the temporary waits.
      name: 'only a temporary left behind, the folder writable',
      needsFlags: true,
      obstacle: async (outputDir, pa, removedBy) => {
        try {
          refusedFor(await service.putInTwo(pa, outputDir, () => READ_ONLY.refuse(outputDir)),
            permissionDenied(outputDir), 'pa\'s upload');
        } finally {
          READ_ONLY.allow(outputDir);
        }
        const [temp] = temporaries(outputDir).map((name) => path.join(outputDir, name));
        chattr('+i')(temp);
        removedBy(() => chattr('-i')(temp));
        await eventually('the temporary waiting', async () =>
          (await service.job(pa.jobId)).waiting?.includes('the temporary files the job left there'));
        await published(pa);
      },
      says: () => 'the temporary files the job left there are removed by themselves once it can be',
    },
  ];
  const mounted = [];
  try {
    for (const [i, { name, small, needsFlags, obstacle, says, ended }] of cases.entries()) {
      const outputDir = path.join(service.dataDir, `freed-${i}`);
      if (!caseFolder(t, outputDir, { name, small, needsFlags }, mounted)) continue;
      const jobId = await service.create(outputDir, ended ? ['pa', 'pb'] : ['pa', 'pb', 'pc']);
      // Both handed out first: no task is, while the folder refuses.
      const [pa, pb] = [await service.lease(), await service.lease()];
      let remove = null;
      try {
        await obstacle(outputDir, pa, (undo) => {
          remove = undo;
        });
        assert.equal((await service.report(pb, noImagery, 'failed')).status, 200, name);
        await eventually(`${name}: the job waiting`, async () =>
          (await service.job(jobId)).waiting?.includes(says(outputDir)));
        remove();
        remove = null;
        // At once: the cancel comes before the service's next look at the folder.
        const cancelled = await service.cancel(jobId);
        if (ended) {
          // Its end lands instead: the job ended as it tells, and nothing was left to cancel.
          assert.deepEqual([cancelled.status, cancelled.body.message],
            [409, `job ${jobId} already ended as completed_with_errors`], name);
          const job = await service.job(jobId);
          assert.deepEqual([job.state, job.waiting], ['completed_with_errors', undefined], name);
        } else {
          assert.equal(cancelled.status, 200, `${name}: ${JSON.stringify(cancelled.body)}`);
          assert.deepEqual([cancelled.body.state, cancelled.body.waiting], ['cancelled', undefined], name);
        }
      } finally {
        remove?.();
      }
      const rows = readFileSync(manifestOf(outputDir), 'utf8').split('\n').filter(Boolean).slice(1).map((line) =>
        ['panoid', 'status'].map((column) => line.split(',')[MANIFEST_COLUMNS.indexOf(column)]));
      assert.deepEqual(rows.sort(), [['pa', 'success'], ['pb', 'no_streetview']], name);
      assert.equal(readFileSync(path.join(outputDir, 'failed_panoids.txt'), 'utf8'), 'pb\n', name);
      assert.match(readFileSync(path.join(outputDir, 'failed_retries.json'), 'utf8'),
        /"panoid": "pb",\n    "category": "no_streetview"/, name);
      assert.deepEqual(temporaries(outputDir), [], name);
    }
  } finally {
    // Lazily: the service still holds the folders open.
    for (const dir of mounted) execFileSync('umount', ['-l', dir]);
  }
});

test('a cancel is taken at once whatever still refuses: it writes what the folder takes and names exactly what it gave up', { timeout: 180_000 }, async (t) => {
  const service = await controller(t);
  const noImagery = (panoid) =>
    manifestRow(panoid, '', { status: 'no_streetview', stage: 'metadata', error: 'nothing here' });
  const manifestOf = (dir) => path.join(dir, 'download_manifest.csv');
  const listOf = (dir) => path.join(dir, 'failed_panoids.txt');
  const retriesOf = (dir) => path.join(dir, 'failed_retries.json');
  const EARLIER_LIST = 'earlier\n';
  const EARLIER_RETRIES = '[\n  {\n    "panoid": "earlier"\n  }\n]';
  const ALL_FAILED = 'pa\npb\npc\n';
  const read = (file) => (existsSync(file) && !statSync(file).isDirectory() ? readFileSync(file, 'utf8') : undefined);
  /** pa published, then the folder filled: pa's row and pb's wait for room. */
  const full = async (dir, [pa, pb], undo) => {
    assert.equal((await service.put(pa)).status, 200);
    const filler = fill(dir);
    undo(() => rmSync(filler, { force: true }));
    assert.equal((await service.report(pa)).status, 200);
    assert.equal((await service.report(pb, noImagery('pb'), 'failed')).status, 200);
    return filler;
  };
  /** A case whose folder is full while pa's and pb's rows wait, then given room by `free` (the filler's path). */
  const roomFreed = (free) => ({
    small: true,
    panoids: ['pa', 'pb', 'pc'],
    obstacle: async (dir, tasks, undo) => {
      const filler = await full(dir, tasks, undo);
      await eventually('the rows waiting for room', async () =>
        (await service.job(tasks[0].jobId)).waiting?.startsWith(`${dir} has no room left just now`));
      free(filler);
    },
    waits: (dir) => dir,
    rows: [['pa', 'success'], ['pb', 'no_streetview']],
    list: 'pb\n',
    retries: /"panoid": "pb",\n    "category": "no_streetview"/,
  });
  /** pa, pb and pc without imagery, while `list` of the folder refuses: the job ends, and its end waits on the list. */
  const listRefuses = (list, refuse) => async (dir, tasks, undo) => {
    refuse(dir, undo);
    for (const task of tasks) {
      assert.equal((await service.report(task, noImagery(task.payload.panoid), 'failed')).status, 200);
    }
  };
  const immutableList = (list, earlier) => (dir, undo) => {
    writeFileSync(list(dir), earlier);
    chattr('+i')(list(dir));
    undo(() => chattr('-i')(list(dir)));
  };
  const folderAt = (list) => (dir, undo) => {
    mkdirSync(list(dir));
    undo(() => rmdirSync(list(dir)));
  };
  const given = (dir, parts) => 'the job was cancelled, and what its end could not write then was given up: ' +
    `${parts}. The images it published stay in ${dir}`;
  // Each case leaves the job waiting (`waits`: what its waiting text holds) and then cancels it: `says` is its text
  // after the cancel (undefined: nothing was given up), `list` and `retries` the failed lists it leaves.
  const cases = [
    {
      name: 'a folder at the manifest\'s name as the last panorama fails',
      panoids: ['pa', 'pb'],
      obstacle: async (dir, [pa, pb], undo) => {
        assert.equal((await service.put(pa)).status, 200);
        assert.equal((await service.report(pa)).status, 200);
        const saved = `${dir}.csv`;
        renameSync(manifestOf(dir), saved);
        mkdirSync(manifestOf(dir));
        undo(() => rmdirSync(manifestOf(dir)));
        assert.equal((await service.report(pb, noImagery('pb'), 'failed')).status, 200);
      },
      waits: (dir) => `${manifestOf(dir)} is not a regular file`,
      says: (dir) => given(dir, `the rows of 1 panorama(s) (pb) were not written into ${manifestOf(dir)} ` +
        `(${manifestOf(dir)} is not a regular file); ${manifestOf(dir)} was not rewritten as its end leaves it, so ` +
        'earlier rows of its panoramas stay beside its own'),
      list: 'pb\n',
      retries: /^\[\n  \{\n    "provider": "google",\n    "panoid": "pb",/,
    },
    {
      // The look asks a folder that had no room for more than a few rows: the cancel writes them all the same.
      name: '300 KiB freed on a full folder',
      ...roomFreed((filler) => truncateSync(filler, statSync(filler).size - 300 * 1024)),
    },
    { name: 'room freed, and two cancels at once', twice: true, ...roomFreed((filler) => rmSync(filler)) },
    {
      name: 'failed_retries.json may not be replaced',
      needsFlags: true,
      panoids: ['pa', 'pb', 'pc'],
      obstacle: listRefuses(retriesOf, immutableList(retriesOf, EARLIER_RETRIES)),
      waits: retriesOf,
      says: (dir) => given(dir, `failed_retries.json was not written (operation not permitted replacing ` +
        `${retriesOf(dir)}); the two failed lists now name different runs' failures: failed_panoids.txt this job's, ` +
        'failed_retries.json (which a retry of failed panoramas reads first) an earlier run\'s'),
      rows: [['pa', 'no_streetview'], ['pb', 'no_streetview'], ['pc', 'no_streetview']],
      list: ALL_FAILED,
      retries: EARLIER_RETRIES,
    },
    {
      name: 'a folder at failed_retries.json\'s name',
      panoids: ['pa', 'pb', 'pc'],
      obstacle: listRefuses(retriesOf, folderAt(retriesOf)),
      waits: retriesOf,
      says: (dir) => given(dir, `failed_retries.json was not written (${retriesOf(dir)} is a folder)`),
      rows: [['pa', 'no_streetview'], ['pb', 'no_streetview'], ['pc', 'no_streetview']],
      list: ALL_FAILED,
      retries: undefined,
    },
    {
      name: 'failed_panoids.txt may not be replaced',
      needsFlags: true,
      panoids: ['pa', 'pb', 'pc'],
      obstacle: listRefuses(listOf, immutableList(listOf, EARLIER_LIST)),
      waits: listOf,
      says: (dir) => given(dir, `failed_panoids.txt was not written (operation not permitted replacing ${listOf(dir)}); ` +
        'the two failed lists now name different runs\' failures: failed_retries.json this job\'s, failed_panoids.txt ' +
        'an earlier run\'s'),
      rows: [['pa', 'no_streetview'], ['pb', 'no_streetview'], ['pc', 'no_streetview']],
      list: EARLIER_LIST,
      retries: /"panoid": "pa",[^]*"panoid": "pb",[^]*"panoid": "pc",/,
    },
  ];
  const mounted = [];
  try {
    for (const [i, { name, small, needsFlags, panoids, obstacle, waits, says, twice, rows, list, retries }] of cases.entries()) {
      const dir = path.join(service.dataDir, `taken-${i}`);
      if (!caseFolder(t, dir, { name, small, needsFlags }, mounted)) continue;
      const jobId = await service.create(dir, panoids);
      // Handed out first, as the obstacle asks (a full folder's job keeps pc queued): no task is, while it refuses.
      const tasks = [];
      for (let n = small ? 2 : panoids.length; tasks.length < n;) tasks.push(await service.lease());
      const undo = [];
      try {
        await obstacle(dir, tasks, (step) => undo.push(step));
        await eventually(`${name}: the job waiting`, async () => (await service.job(jobId)).waiting?.includes(waits(dir)));
        const answers = await Promise.all((twice ? [1, 2] : [1]).map(() => service.cancel(jobId)));
        for (const answer of answers) {
          assert.equal(answer.status, 200, `${name}: ${JSON.stringify(answer.body)}`);
          assert.deepEqual([answer.body.state, answer.body.waiting], ['cancelled', says?.(dir)], name);
        }
        const job = await service.job(jobId);
        assert.deepEqual([job.state, job.waiting], ['cancelled', says?.(dir)], `${name}: read after the cancel`);
      } catch (error) {
        console.error(service.stderr);
        throw error;
      } finally {
        for (const step of undo.reverse()) step();
      }
      if (rows) {
        const written = readFileSync(manifestOf(dir), 'utf8').split('\n').filter(Boolean).slice(1).map((line) =>
          ['panoid', 'status'].map((column) => line.split(',')[MANIFEST_COLUMNS.indexOf(column)]));
        assert.deepEqual(written.sort(), rows, name);
      }
      assert.equal(read(listOf(dir)), list, `${name}: failed_panoids.txt`);
      if (retries instanceof RegExp) assert.match(read(retriesOf(dir)), retries, `${name}: failed_retries.json`);
      else assert.equal(read(retriesOf(dir)), retries, `${name}: failed_retries.json`);
    }
  } finally {
    for (const dir of mounted) execFileSync('umount', ['-l', dir]);
  }
});

test('a cancel of a job whose read-only sub-folder refuses an upload writes its records there all the same, giving nothing up', { timeout: 120_000 }, async (t) => {
  const service = await controller(t);
  const outputDir = path.join(service.dataDir, 'out');
  const jobId = await service.create(outputDir, ['pa', 'pb', 'pc']);
  const sub = path.join(outputDir, 'sub');
  mkdirSync(sub);
  if (asRoot) chownSync(sub, NOBODY, NOBODY);
  chmodSync(sub, 0o555);
  try {
    const [pa, pb] = [await service.lease(), await service.lease()];
    refusedFor(await service.put(pa, `sub%2F${pa.payload.panoid}.jpg`), permissionDenied(sub), 'an upload into the read-only sub-folder');
    // The job waits on the sub-folder; pb's row, and the end's records, go to the folder itself, which takes them.
    const noImagery = manifestRow('pb', '', { status: 'no_streetview', stage: 'metadata', error: 'nothing here' });
    assert.equal((await service.report(pb, noImagery, 'failed')).status, 200);
    assert.equal((await service.job(jobId)).waiting, permissionDenied(sub));
    const cancelled = await service.cancel(jobId);
    assert.equal(cancelled.status, 200, JSON.stringify(cancelled.body));
    assert.deepEqual([cancelled.body.state, cancelled.body.waiting], ['cancelled', undefined]);
  } finally {
    chmodSync(sub, 0o755);
  }
  const rows = readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8').split('\n').filter(Boolean).slice(1)
    .map((line) => ['panoid', 'status'].map((column) => line.split(',')[MANIFEST_COLUMNS.indexOf(column)]));
  assert.deepEqual(rows, [['pb', 'no_streetview']]);
  assert.equal(readFileSync(path.join(outputDir, 'failed_panoids.txt'), 'utf8'), 'pb\n');
});
