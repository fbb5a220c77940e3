// A cancel, once answered, holds: the job reads cancelled from its answer on, however long the end it tries takes and
// across a kill and a restart of the service, and that end writes what the folder takes and names what it gave up. And
// whatever ends a job, no image one of its tasks placed in its folder is left there without its row.

import assert from 'node:assert/strict';
import { chownSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { MANIFEST_COLUMNS } from '../lib/distributed-storage.js';
import { manifestRow } from './support/service.js';
import { NOBODY, asRoot, controller, eventually } from './support/controller.js';

const manifestOf = (dir) => path.join(dir, 'download_manifest.csv');
const listOf = (dir) => path.join(dir, 'failed_panoids.txt');
const retriesOf = (dir) => path.join(dir, 'failed_retries.json');
const noImagery = (panoid) => manifestRow(panoid, '', { status: 'no_streetview', stage: 'metadata', error: 'nothing here' });
const rowsOf = (dir) => readFileSync(manifestOf(dir), 'utf8').split('\n').filter(Boolean).slice(1);

/** A new output folder of the service's user. */
function folderOf(service, name) {
  const dir = path.join(service.dataDir, name);
  mkdirSync(dir);
  if (asRoot) chownSync(dir, NOBODY, NOBODY);
  return dir;
}

test('a cancel answered while the job\'s end is written holds: the job reads cancelled from then on, after a kill and a restart too, and says what its end gave up', { timeout: 120_000 }, async (t) => {
  // The answer waits for none of the end it tries: every try outlasts it.
  const service = await controller(t, { GARVIK_CONTROLLER_CANCEL_ANSWER_MS: '0' });
  const cases = [
    { name: 'the service running on' },
    { name: 'the service killed right after the answer and started again', restart: true },
  ];
  for (const [i, { name, restart }] of cases.entries()) {
    const dir = folderOf(service, `held-${i}`);
    const jobId = await service.create(dir, ['pa', 'pb']);
    const tasks = [await service.lease(), await service.lease()];
    // A folder at the name of failed_retries.json: the job ends, and its end waits on it.
    mkdirSync(retriesOf(dir));
    for (const task of tasks) {
      assert.equal((await service.report(task, noImagery(task.payload.panoid), 'failed')).status, 200, name);
    }
    await eventually(`${name}: the end waiting`, async () => (await service.job(jobId)).waiting?.includes(retriesOf(dir)));

    const answer = await service.cancel(jobId);
    assert.equal(answer.status, 200, `${name}: ${JSON.stringify(answer.body)}`);
    assert.equal(answer.body.state, 'cancelled', `${name}: the answer`);
    if (restart) await service.restart('SIGKILL');
    const seen = new Set();
    const given = 'the job was cancelled, and what its end could not write then was given up: failed_retries.json ' +
      `was not written (${retriesOf(dir)} is a folder). The images it published stay in ${dir}`;
    await eventually(`${name}: the end given up`, async () => {
      const job = await service.job(jobId);
      seen.add(job.state);
      return job.waiting === given;
    });
    assert.deepEqual([...seen], ['cancelled'], `${name}: every read after the answer`);
    assert.equal(readFileSync(listOf(dir), 'utf8'), 'pa\npb\n', `${name}: what the folder took`);
    assert.deepEqual(rowsOf(dir).map((line) => line.split(',')[7]).sort(), ['pa', 'pb'], name);
  }
});

test('an image a task placed whose result never came has its row once the job is cancelled, with or without a restart between', { timeout: 120_000 }, async (t) => {
  const service = await controller(t);
  // The row of an image present at its name, as the engine records one: its size is the one its header states.
  const present = ['google', 'pa', '', '', '', '', '1', 'pa', 'exists', 'done', '', '', '', '', '', '', '', '1', '1', '3',
    'pa.jpg', '', '', '', '', '', ''].join(',');
  assert.equal(present.split(',').length, MANIFEST_COLUMNS.length);
  const cases = [
    { name: 'cancelled between the upload and its result' },
    { name: 'the service killed between the upload and its result, then the job cancelled', restart: true },
  ];
  for (const [i, { name, restart }] of cases.entries()) {
    const dir = folderOf(service, `placed-${i}`);
    const jobId = await service.create(dir, ['pa', 'pb']);
    const pa = await service.lease();
    assert.equal((await service.put(pa)).status, 200, name);
    if (restart) await service.restart('SIGKILL');

    const answer = await service.cancel(jobId);
    assert.equal(answer.status, 200, `${name}: ${JSON.stringify(answer.body)}`);
    assert.deepEqual([answer.body.state, answer.body.waiting], ['cancelled', undefined], name);
    assert.equal(answer.body.progress.skippedExisting, 1, `${name}: pa counts as present`);
    assert.deepEqual(rowsOf(dir), [present], name);
    assert.equal(existsSync(path.join(dir, 'pa.jpg')), true, name);
    // Its worker's result, come late, changes nothing: one row a panorama.
    assert.equal((await service.report(pa)).status, 200, name);
    assert.deepEqual(rowsOf(dir), [present], `${name}: after the late result`);
  }
});
