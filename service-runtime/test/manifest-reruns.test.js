// What a folder's manifest holds after runs on workers, and local runs, into it: at each job's end, what a local run's
// end leaves (tests/fixtures/manifest-reruns.json, which the engine's suite plays through its own merge). Each
// distributed run here goes through the service as workers drive it: leases, uploads, results, cancels and restarts,
// with other writers of the folder acting meanwhile.

import assert from 'node:assert/strict';
import {
  copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, symlinkSync, writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { MANIFEST_COLUMNS, manifestLine } from '../lib/distributed-storage.js';
import { mergeHooks } from '../lib/manifest-merge.js';
import { claimName } from '../lib/name-claims.js';
import { testHooks } from '../lib/user-folder.js';
import * as support from './support/service.js';

const {
  call, endedJob, heartbeat, jpeg, leaseTask, manifestRow, nodeCall, putBackDatabase, registerNode, startInProcess, taskResult, tempDir,
} = support;
const JOBS = '/v1/distributed/jobs';
const pairing = { 'x-garvik-pairing-code': 'TEST-CODE' };
const fixture = JSON.parse(readFileSync(new URL('../../tests/fixtures/manifest-reruns.json', import.meta.url), 'utf8'));
const HEADER = `${MANIFEST_COLUMNS.join(',')}\n`;
const KEEPS_FILE = new Set(['success', 'exists']);
const FAILURES = new Set(['failed', 'no_metadata', 'no_streetview']);

const rowOf = ([panoid, status, filename]) => manifestRow(panoid, filename, {
  status,
  ...(KEEPS_FILE.has(status) ? {} : { stage: 'metadata', failure_stage: 'metadata', failure_category: 'metadata_error', error: 'no luck' }),
});

/** Writes `triples` as the folder's manifest, in place. */
function writeManifest(outputDir, triples) {
  writeFileSync(path.join(outputDir, 'download_manifest.csv'),
    `${HEADER}${triples.map((triple) => `${manifestLine(rowOf(triple))}\n`).join('')}`);
}

/**
 * Writes `triples` as the folder's manifest, in place, and an image for each that names a file, as a local run leaves
 * them; the names of the run's own rows (`recorded`) are claimed for their panoramas first, as the engine claims them,
 * and its failed rows listed in both lists, as a new file each (a run without failures leaves them as they are).
 */
function writeLocally(outputDir, triples, recorded = []) {
  for (const [panoid, status, filename] of recorded) {
    if (KEEPS_FILE.has(status) && filename !== '') claimName(outputDir, filename, panoid);
  }
  const failed = recorded.filter(([, status]) => FAILURES.has(status)).map(([panoid]) => panoid);
  if (failed.length > 0) {
    const retries = failed.map((panoid) => ({ provider: 'google', panoid, category: 'metadata_error', stage: 'metadata', message: 'no luck', attempts: 1 }));
    for (const [name, text] of [['failed_panoids.txt', failed.map((panoid) => `${panoid}\n`).join('')],
      ['failed_retries.json', JSON.stringify(retries, null, 2)]]) {
      writeFileSync(path.join(outputDir, `${name}.new`), text);
      renameSync(path.join(outputDir, `${name}.new`), path.join(outputDir, name));
    }
  }
  writeManifest(outputDir, triples);
  for (const [panoid, status, filename] of triples) {
    const file = path.join(outputDir, filename);
    if (KEEPS_FILE.has(status) && filename !== '' && !existsSync(file)) writeFileSync(file, jpeg(panoid));
  }
}

/** The manifest's rows as [panoid, status, filename]. */
function triplesOf(outputDir) {
  const [header, ...lines] = readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8').split('\n').filter(Boolean);
  const at = ['panoid', 'status', 'filename'].map((column) => header.split(',').indexOf(column));
  return lines.map((line) => at.map((i) => line.split(',')[i]));
}

/** Both failed lists of the folder name `panoids`, in that order. */
function assertListed(outputDir, panoids, label) {
  const listed = readFileSync(path.join(outputDir, 'failed_panoids.txt'), 'utf8');
  assert.equal(listed, panoids.map((panoid) => `${panoid}\n`).join(''), `${label}: failed_panoids.txt`);
  const retries = JSON.parse(readFileSync(path.join(outputDir, 'failed_retries.json'), 'utf8'));
  assert.deepEqual(retries.map((entry) => entry.panoid), panoids, `${label}: failed_retries.json`);
}

/** A job whose end is held back just before its manifest is rewritten, until released (then it fails, as a kill). */
function holdMerge() {
  let reached;
  let release;
  const held = { reached: new Promise((resolve) => { reached = resolve; }) };
  const released = new Promise((resolve) => { release = resolve; });
  mergeHooks.beforeMerge = async () => {
    reached();
    await released;
    throw new Error('stopped before the job ended');
  };
  held.release = () => {
    mergeHooks.beforeMerge = null;
    release();
  };
  return held;
}

/**
 * A job's end stopped just after the file it writes at `target` (its manifest, a failed list) took its place, as a
 * kill leaves it: the database as it is at that moment (`snapshot`, to be put back once the service has stopped), the
 * earlier file's keep still there.
 */
function holdRename(service, target) {
  let reached;
  const held = { reached: new Promise((resolve) => { reached = resolve; }), snapshot: null };
  mergeHooks.beforeMerge = () => {
    testHooks.publishing = (stage, shown) => {
      if (stage !== 'landed' || shown !== target) return;
      testHooks.publishing = null;
      held.snapshot = service.app.db.serialize();
      reached();
      throw new Error('killed just after the rename');
    };
  };
  held.release = () => {
    mergeHooks.beforeMerge = null;
    testHooks.publishing = null;
  };
  return held;
}

/** A job's end that cannot replace the manifest: it waits until the hook is taken away. */
const cannotReplace = async () => {
  throw new Error('the manifest cannot be replaced just now');
};

/**
 * Whether the job's end is done: it ended, and nothing of its record waits. A job that still looks through its folder
 * for panoramas already there waits on nothing either, but has not ended.
 */
const endDone = (job) => !['queued', 'running'].includes(job.state) && job.waiting === undefined;

/** The job, once `done(job)` holds of it; gives up (failing) after a while. */
async function jobWhen(url, jobId, done) {
  for (let tries = 0; tries < 600; tries += 1) {
    const job = (await call(url, 'GET', `${JOBS}/${jobId}`)).body;
    if (done(job)) return job;
    await new Promise((resolve) => { setTimeout(resolve, 50); });
  }
  throw new Error(`job ${jobId} never got there`);
}

test('every run on workers leaves the manifest a local run would, as the shared table of reruns says', { timeout: 240_000 }, async (t) => {
  let service = await startInProcess(t);
  const { dataDir, clock } = service;
  let node = await registerNode(service.url);
  const restart = async () => {
    await service.stop();
    service = await startInProcess(t, {}, { dataDir, clock });
    node = await registerNode(service.url);
  };
  for (const { name, before, steps } of fixture.cases) await t.test(name, async () => {
    // A case that failed part way leaves no hook behind for the next.
    mergeHooks.beforeMerge = null;
    testHooks.publishing = null;
    const outputDir = path.join(tempDir(t), 'out');
    const manifest = path.join(outputDir, 'download_manifest.csv');
    const moved = path.join(outputDir, '..', 'moved_manifest.csv');
    // Another path to the folder, for the jobs that name it so.
    const link = path.join(outputDir, '..', 'link');
    mkdirSync(outputDir);
    symlinkSync(outputDir, link);
    if (before) writeLocally(outputDir, before);
    // What other writers do while a job runs (the table's "meanwhile"), and the restarts around them.
    const happen = async (event) => {
      if (event.do === 'stop') await service.stop();
      else if (event.do === 'start') {
        service = await startInProcess(t, {}, { dataDir, clock });
        node = await registerNode(service.url);
      } else if (event.do === 'save again') {
        writeFileSync(`${manifest}.saved`, readFileSync(manifest));
        renameSync(`${manifest}.saved`, manifest);
      } else if (event.do === 'move away') {
        renameSync(manifest, moved);
        mkdirSync(manifest);
      } else if (event.do === 'put back') {
        rmSync(manifest, { recursive: true });
        copyFileSync(moved, manifest);
        // An end that failed meanwhile is tried again a while later by the service's clock, which only the test moves.
        clock.now += 6 * 60_000;
      } else if (event.do === 'local') {
        for (const file of event.removed ?? []) rmSync(path.join(outputDir, file));
        writeLocally(outputDir, event.manifest, event.rows);
      } else if (event.do === 'restore') {
        writeManifest(outputDir, event.rows);
      } else if (event.do === 'reorder') {
        const rows = triplesOf(outputDir);
        assert.deepEqual([...rows].sort(), [...event.rows].sort(), `${name}: the rows to reorder`);
        writeManifest(outputDir, event.rows);
      } else {
        throw new Error(`no such event: ${event.do}`);
      }
    };
    let waitingJobs = 0;
    // Each distributed step's job, by step.
    const jobIds = [];
    for (const [i, step] of steps.entries()) {
      const label = `${name}, run ${i + 1}`;
      for (const file of step.removed ?? []) rmSync(path.join(outputDir, file));
      if (step.run === 'local') {
        writeLocally(outputDir, step.manifest, step.rows);
        continue;
      }
      const meanwhile = (n) => (step.meanwhile ?? []).filter((event) => event.after === n);
      if (step.waits) mergeHooks.beforeMerge = cannotReplace;
      const panoids = [...step.rows.map(([panoid]) => panoid), ...(step.cancelled ?? [])];
      const created = await call(service.url, 'POST', JOBS, {
        json: {
          options: { outputDir: step.link ? link : outputDir, overwrite: step.overwrite ?? false, storageMode: 'upload-back' },
          panoids,
          payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: '{panoid}.jpg', image: {} },
        },
        headers: pairing,
      });
      assert.equal(created.status, 200, `${label}: ${JSON.stringify(created.body)}`);
      const { jobId } = created.body;
      jobIds[i] = jobId;
      await nodeCall(service.url, node, 'heartbeat', heartbeat());
      let held = null;
      const stopsAt = (at) => meanwhile(step.rows.length).some((event) => event.do === 'stop' && event.at === at);
      const stopsAtEnd = stopsAt(undefined);
      // What is there already the service records itself, as a local run does, before any worker is asked: only the
      // others are handed out.
      const handedOut = ([, status]) => status !== 'exists' || step.overwrite;
      const fetched = step.rows.filter(handedOut);
      const last = step.rows.findLastIndex(handedOut);
      for (const [n, [panoid, status, filename]] of step.rows.entries()) {
        for (const event of meanwhile(n)) await happen(event);
        if (meanwhile(n).length > 0) await nodeCall(service.url, node, 'heartbeat', heartbeat());
        if (!handedOut(step.rows[n])) continue;
        const task = await leaseTask(service.url, node);
        assert.equal(task.payload.panoid, panoid, label);
        const headers = { 'x-garvik-node-token': node.nodeToken };
        if (KEEPS_FILE.has(status)) {
          const artifact = `/v1/distributed/workers/${node.nodeId}/tasks/${task.taskId}/artifacts/${filename}`;
          const uploaded = await call(service.url, 'PUT', artifact, { body: jpeg(panoid), headers });
          assert.equal(uploaded.status, 200, `${label}: ${JSON.stringify(uploaded.body)}`);
        }
        // A worker reports what it wrote; the service tells a file it kept from before (exists) itself.
        const row = rowOf([panoid, KEEPS_FILE.has(status) ? 'success' : status, filename]);
        if ((step.kill || stopsAtEnd) && n === last && !step.cancelled) held = holdMerge();
        if (stopsAt('renamed') && n === last) held = holdRename(service, manifest);
        if (stopsAt('listing') && n === last) held = holdRename(service, path.join(outputDir, 'failed_panoids.txt'));
        const result = taskResult(row, KEEPS_FILE.has(status) ? 'success' : 'failed');
        const posted = await call(service.url, 'POST', node.endpoints.result.replace('{taskId}', task.taskId), { json: result, headers });
        assert.equal(posted.status, 200, label);
      }
      if (step.cancelled) {
        // Cancelled once the service has recorded what is there already, as it does before handing anything out.
        const present = step.rows.length - fetched.length;
        await jobWhen(service.url, jobId, (job) => job.progress.skippedExisting >= present);
        const cancelled = await call(service.url, 'POST', `${JOBS}/${jobId}/cancel`, { headers: pairing });
        assert.equal(cancelled.status, 200, label);
      }
      if (held) {
        // Stopped between the job's last result and its end (or while its end waits), then started again.
        await Promise.race([held.reached, jobWhen(service.url, jobId, (job) => job.waiting !== undefined)]);
        const stopping = service.stop();
        held.release();
        await stopping;
        if (held.snapshot) putBackDatabase(dataDir, held.snapshot);
        if (step.kill) {
          service = await startInProcess(t, {}, { dataDir, clock });
          node = await registerNode(service.url);
        }
      }
      for (const event of meanwhile(step.rows.length)) if (event.do !== 'stop') await happen(event);
      if (step.giveUp) {
        // Cancelled while its end waits: the end is given up, and what the job appended stays as it is.
        await jobWhen(service.url, jobId, (job) => job.waiting !== undefined);
        const cancelled = await call(service.url, 'POST', `${JOBS}/${jobId}/cancel`, { headers: pairing });
        assert.deepEqual([cancelled.status, cancelled.body.state], [200, 'cancelled'], label);
        assert.match(cancelled.body.waiting, /^the job was cancelled, and what its end could not write then was given up: /, label);
        mergeHooks.beforeMerge = null;
        assert.deepEqual(triplesOf(outputDir), step.manifest, label);
        if (step.failed) assertListed(outputDir, step.failed, label);
        continue;
      }
      if (step.waits) {
        waitingJobs += 1;
        await jobWhen(service.url, jobId, (job) => job.waiting !== undefined);
        continue;
      }
      if (waitingJobs > 0) {
        // The ends that waited, this job's too, are done in turn once the manifest can be replaced again: let through
        // one more at a time in the order tried, if the step gives one, the service started again each time.
        await jobWhen(service.url, jobId, (job) => job.waiting !== undefined);
        const allowed = new Set();
        // The steps whose ends waited together, this one's last.
        const group = jobIds.slice(i - waitingJobs, i + 1);
        for (const n of step.tried ?? []) {
          allowed.add(jobIds[n - 1]);
          mergeHooks.beforeMerge = async (id) => {
            if (!allowed.has(id)) await cannotReplace();
          };
          await restart();
          // An end let through while an earlier one still waits waits on it: its job does not read as ended yet.
          for (const [k, id] of group.entries()) {
            if (!allowed.has(id) || group.slice(0, k).every((earlier) => allowed.has(earlier))) continue;
            const { state, waiting } = (await call(service.url, 'GET', `${JOBS}/${id}`)).body;
            assert.deepEqual([state, typeof waiting], ['running', 'string'], `${label}: ${id} let through before its turn`);
          }
        }
        mergeHooks.beforeMerge = null;
        waitingJobs = 0;
        await restart();
      }
      // An end that waited for its folder goes on by itself once it can.
      const ended = await jobWhen(service.url, jobId, endDone);
      assert.equal(ended.progress.skippedExisting, step.rows.length - fetched.length, label);
      assert.equal(ended.waiting, undefined, label);
      assert.deepEqual(triplesOf(outputDir), step.manifest, label);
      if (step.failed) assertListed(outputDir, step.failed, label);
      // Nothing the end put down for the moment is left behind: no temporary, no second name of an earlier file.
      const left = readdirSync(outputDir).filter((file) => /\.(part|garvik-keep)$/.test(file));
      assert.deepEqual(left, [], label);
    }
  });
});

// The end's rename is done when the service stops, before the failed lists and before the job's rows are forgotten:
// started again, it finds the end done rather than doing it over a file that no longer holds its failed rows as its
// own, and writes the lists from the rows it kept.
test('a stop between the end putting its manifest in place and its failed lists leaves the end as it was, lists and all', async (t) => {
  let service = await startInProcess(t);
  const { dataDir, clock } = service;
  const node = await registerNode(service.url);
  const outputDir = path.join(tempDir(t), 'out');
  mkdirSync(outputDir);
  const rows = [['PanoAAAAAA', 'failed', ''], ['PanoBBBBBB', 'success', 'PanoBBBBBB.jpg'], ['PanoCCCCCC', 'no_metadata', '']];
  const created = await call(service.url, 'POST', JOBS, {
    json: {
      options: { outputDir, overwrite: false, storageMode: 'upload-back' },
      panoids: rows.map(([panoid]) => panoid),
      payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: '{panoid}.jpg', image: {} },
    },
    headers: pairing,
  });
  const { jobId } = created.body;
  await nodeCall(service.url, node, 'heartbeat', heartbeat());
  mergeHooks.afterRename = () => {
    mergeHooks.afterRename = null;
    throw new Error('stopped before the job ended');
  };
  t.after(() => { mergeHooks.afterRename = null; });
  const headers = { 'x-garvik-node-token': node.nodeToken };
  for (const [panoid, status, filename] of rows) {
    const { task } = (await nodeCall(service.url, node, 'lease', {})).body;
    if (KEEPS_FILE.has(status)) {
      const artifact = `/v1/distributed/workers/${node.nodeId}/tasks/${task.taskId}/artifacts/${filename}`;
      assert.equal((await call(service.url, 'PUT', artifact, { body: jpeg(panoid), headers })).status, 200);
    }
    const result = taskResult(rowOf([panoid, status, filename]), KEEPS_FILE.has(status) ? 'success' : 'failed');
    await call(service.url, 'POST', node.endpoints.result.replace('{taskId}', task.taskId), { json: result, headers });
  }
  await jobWhen(service.url, jobId, (job) => job.waiting !== undefined);
  await service.stop();
  service = await startInProcess(t, {}, { dataDir, clock });
  const ended = await jobWhen(service.url, jobId, endDone);
  assert.equal(ended.state, 'completed_with_errors');
  assert.deepEqual(triplesOf(outputDir), rows);
  assert.equal(readFileSync(path.join(outputDir, 'failed_panoids.txt'), 'utf8'), 'PanoAAAAAA\nPanoCCCCCC\n');
  assert.equal(service.app.db.prepare('SELECT COUNT(*) AS n FROM distributed_job_rows').get().n, 0);
});
