// An ended job whose record fails to be completed for a reason other than a folder that may not be written (a full
// disk, an I/O error) is tried again less and less often, since each try reads the whole manifest under the folder's
// lock, and says why and when it tries next. Run on the app's clock and mocked timers: no test waits for real.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MANIFEST_COLUMNS, manifestLine } from '../lib/distributed-storage.js';
import { JobRecords, LOOK_AGAIN_MS, MAX_RECORD_RETRY_MS } from '../lib/job-records.js';
import { osError } from '../lib/user-folder.js';

const OUTPUT_DIR = '/data/out';
const MANIFEST = `${OUTPUT_DIR}/download_manifest.csv`;
const noSpace = () => osError(Object.assign(new Error('ENOSPC'), { code: 'ENOSPC', errno: -28 }), 'writing', MANIFEST);

/** One ended job with one due row, over a store and a runner played here; `full` says whether its disk is full. */
function endedJob() {
  const clock = { now: 0 };
  const disk = { full: true };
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
    load: async () => {},
    takesOver: () => false,
    knownStamp: () => '1:1',
    contentStamp: async () => '1:1',
    write: async () => {
      if (disk.full) throw noSpace();
    },
  };
  const folder = { path: OUTPUT_DIR };
  const records = new JobRecords({ now: () => clock.now, log: () => {} }, store, {
    folder: () => folder,
    held: () => folder,
    manifest: () => manifest,
    settle: () => {},
    resume: (jobId) => {
      resumed.push(clock.now);
      return records.complete(jobId);
    },
    closed: () => false,
  });
  return { records, clock, disk, resumed };
}

const settled = async () => {
  for (let i = 0; i < 20; i += 1) await new Promise(setImmediate);
};

test('an ended job\'s record that keeps failing is tried again less and less often, up to a bound, saying when', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { records, clock, disk, resumed } = endedJob();
  const elapse = async (ms) => {
    for (let gone = 0; gone < ms; gone += LOOK_AGAIN_MS) {
      clock.now += LOOK_AGAIN_MS;
      t.mock.timers.tick(LOOK_AGAIN_MS);
      await settled();
    }
  };

  assert.equal(await records.complete('job_1'), false);
  const first = records.waiting('job_1');
  assert.ok(first.includes(`no space left on device writing ${MANIFEST}`), first);
  assert.ok(first.includes(`tried again at ${new Date(LOOK_AGAIN_MS).toISOString()}`), first);

  await elapse(700_000);
  const gaps = resumed.map((at, i) => at - (resumed[i - 1] ?? 0));
  assert.deepEqual(gaps, [5_000, 10_000, 20_000, 40_000, 80_000, 160_000, MAX_RECORD_RETRY_MS], 'the waits between tries');
  const last = resumed.at(-1);
  assert.ok(records.waiting('job_1').includes(`tried again at ${new Date(last + MAX_RECORD_RETRY_MS).toISOString()}`));

  // Room again: the next try completes the record, and none follows.
  disk.full = false;
  await elapse(MAX_RECORD_RETRY_MS);
  assert.equal(records.waiting('job_1'), undefined);
  const tries = resumed.length;
  await elapse(MAX_RECORD_RETRY_MS);
  assert.equal(resumed.length, tries);
  await records.stop();
});
