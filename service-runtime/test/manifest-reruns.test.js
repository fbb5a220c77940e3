// What a folder's manifest holds after runs on workers, and local runs, into it: at each job's end, what a local run's
// end leaves (tests/fixtures/manifest-reruns.json, which the engine's suite plays through its own merge). Each
// distributed run here goes through the service as workers drive it: leases, uploads, results, cancels and a restart.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { MANIFEST_COLUMNS, manifestLine } from '../lib/distributed-storage.js';
import { mergeHooks } from '../lib/manifest-merge.js';
import * as support from './support/service.js';

const { call, endedJob, heartbeat, jpeg, leaseTask, manifestRow, nodeCall, registerNode, startInProcess, taskResult, tempDir } =
  support;
const JOBS = '/v1/distributed/jobs';
const pairing = { 'x-garvik-pairing-code': 'TEST-CODE' };
const fixture = JSON.parse(readFileSync(new URL('../../tests/fixtures/manifest-reruns.json', import.meta.url), 'utf8'));
const HEADER = `${MANIFEST_COLUMNS.join(',')}\n`;
const KEEPS_FILE = new Set(['success', 'exists']);

const rowOf = ([panoid, status, filename]) => manifestRow(panoid, filename, {
  status,
  ...(KEEPS_FILE.has(status) ? {} : { stage: 'metadata', failure_stage: 'metadata', failure_category: 'metadata_error', error: 'no luck' }),
});

/** Writes `triples` as the folder's manifest, and an image for each that names a file, as a local run leaves them. */
function writeLocally(outputDir, triples) {
  writeFileSync(path.join(outputDir, 'download_manifest.csv'),
    `${HEADER}${triples.map((triple) => `${manifestLine(rowOf(triple))}\n`).join('')}`);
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

test('every run on workers leaves the manifest a local run would, as the shared table of reruns says', { timeout: 120_000 }, async (t) => {
  let service = await startInProcess(t);
  const { dataDir, clock } = service;
  let node = await registerNode(service.url);
  for (const { name, before, steps } of fixture.cases) {
    const outputDir = path.join(tempDir(t), 'out');
    mkdirSync(outputDir);
    if (before) writeLocally(outputDir, before);
    for (const [i, step] of steps.entries()) {
      const label = `${name}, run ${i + 1}`;
      for (const file of step.removed ?? []) rmSync(path.join(outputDir, file));
      if (step.run === 'local') {
        writeLocally(outputDir, step.manifest);
        continue;
      }
      const panoids = [...step.rows.map(([panoid]) => panoid), ...(step.cancelled ?? [])];
      const created = await call(service.url, 'POST', JOBS, {
        json: {
          options: { outputDir, overwrite: step.overwrite ?? false, storageMode: 'upload-back' },
          panoids,
          payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: '{panoid}.jpg', image: {} },
        },
        headers: pairing,
      });
      assert.equal(created.status, 200, `${label}: ${JSON.stringify(created.body)}`);
      const { jobId } = created.body;
      await nodeCall(service.url, node, 'heartbeat', heartbeat());
      let held = null;
      // What is there already the service records itself, as a local run does, before any worker is asked: only the
      // others are handed out.
      const fetched = step.rows.filter(([, status]) => status !== 'exists' || step.overwrite);
      for (const [n, [panoid, status, filename]] of fetched.entries()) {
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
        if (step.kill && n === fetched.length - 1 && !step.cancelled) held = holdMerge();
        const result = taskResult(row, KEEPS_FILE.has(status) ? 'success' : 'failed');
        const posted = await call(service.url, 'POST', node.endpoints.result.replace('{taskId}', task.taskId), { json: result, headers });
        assert.equal(posted.status, 200, label);
      }
      if (step.cancelled) {
        const cancelled = await call(service.url, 'POST', `${JOBS}/${jobId}/cancel`, { headers: pairing });
        assert.equal(cancelled.status, 200, label);
      }
      if (held) {
        // Stopped between the job's last result and its end, then started again.
        await held.reached;
        const stopping = service.stop();
        held.release();
        await stopping;
        service = await startInProcess(t, {}, { dataDir, clock });
        node = await registerNode(service.url);
      }
      const ended = await endedJob(service.url, jobId);
      assert.equal(ended.progress.skippedExisting, step.rows.length - fetched.length, label);
      assert.equal(ended.waiting, undefined, label);
      assert.deepEqual(triplesOf(outputDir), step.manifest, label);
    }
  }
});
