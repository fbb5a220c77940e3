// The job store at size: a job stored a slice at a time, unseen until whole; a half-stored job dropped; tasks from a
// database of the schema before keep their ids, states, counts and records.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { migrate, openDatabase } from '../lib/database.js';
import { checkJobBody } from '../lib/distributed-job-body.js';
import { DistributedJobStore, migrations } from '../lib/distributed-job-store.js';
import { migrations as workerMigrations } from '../lib/worker-store.js';
import { tempDir } from './support/service.js';

const NOW = 1_800_000_000_000;

function openStore(t, upTo = Infinity) {
  const db = openDatabase(path.join(tempDir(t), 'controller.sqlite3'));
  t.after(() => db.close());
  migrate(db, 'workers', workerMigrations);
  migrate(db, 'distributed-jobs', migrations.filter((m) => m.version <= upTo));
  return db;
}

/** A job body's tasks as the service reads them: Google panoids, or Mapillary tasks with payloads of their own. */
function jobOf(outputDir, panoids, mapillary = false) {
  const options = { outputDir, storageMode: 'upload-back' };
  if (!mapillary) return checkJobBody({ options, panoids, payload: { provider: 'google', image: { zoom: 2 } } });
  const tasks = panoids.map((panoid) => ({ payload: { provider: 'mapillary', panoid, mapillary: { id: panoid } } }));
  return checkJobBody({ options, tasks });
}

/** What a store holds of a job, in the order leasing hands its tasks out, with the job's own id left out. */
function contents(store, jobId) {
  const progress = store.progress(jobId);
  const tasks = [];
  const next = () => store.nextQueuedTask(['google', 'mapillary'], (id) => id === jobId);
  for (let task = next(); task; task = next()) {
    assert.deepEqual(store.task(task.task_id), task, 'a task is found again by its id');
    tasks.push([task.seq, task.panoid, task.payload_json, task.task_id.slice(`t_${jobId.slice(4)}_`.length)]);
    store.lease(task.task_id, 'node', NOW + 1, NOW);
  }
  return { template: store.template(jobId), progress, tasks };
}

test('a job stored a slice at a time equals one stored whole, and is seen only once whole', async (t) => {
  const db = openStore(t);
  const store = new DistributedJobStore(db);
  const panoids = ['b', 'a', 'c', 'a', 'd', 'e', 'b', 'f', 'g'];
  for (const mapillary of [false, true]) {
    const job = jobOf('/out', panoids, mapillary);
    const whole = `job_whole${mapillary}`;
    await store.createJob(whole, job, NOW);
    const sliced = `job_sliced${mapillary}`;
    let pauses = 0;
    const pause = async () => {
      pauses += 1;
      assert.equal(store.job(sliced), undefined, 'a job being stored is not found');
      assert.ok(!store.recentJobs(50).some((j) => j.job_id === sliced), 'nor listed');
      assert.ok(!store.unfinishedJobs().some((j) => j.job_id === sliced), 'nor run');
    };
    const row = await store.createJob(sliced, job, NOW, { slice: 2, pause });
    assert.equal(row.job_id, sliced);
    assert.equal(pauses, 4, 'seven tasks, two to a slice');
    assert.deepEqual(contents(store, sliced), contents(store, whole));
    assert.deepEqual(contents(store, whole).tasks, [], 'both were leased whole');
  }
});

test('a job whose storing stops half way is never seen nor run, and is gone once the service starts again', async (t) => {
  const db = openStore(t);
  const store = new DistributedJobStore(db);
  const job = jobOf('/out', Array.from({ length: 50 }, (_, i) => `p${i}`));
  // The store breaks after three slices, as a full disk would.
  let turns = 0;
  const broken = () => {
    turns += 1;
    if (turns === 4) db.exec("CREATE TRIGGER full BEFORE INSERT ON distributed_task_rows BEGIN SELECT RAISE(FAIL, 'disk full'); END");
    return Promise.resolve();
  };
  await assert.rejects(store.createJob('job_broken', job, NOW, { slice: 5, pause: broken }), /disk full/);
  db.exec('DROP TRIGGER full');
  const rows = () => db.prepare('SELECT COUNT(*) FROM distributed_task_rows').pluck().get();
  assert.equal(rows(), 0, 'a job that could not be stored whole is removed');

  // A kill after three slices: the fourth turn never comes.
  turns = 0;
  let cut = false;
  const killed = () => {
    turns += 1;
    if (turns < 4) return Promise.resolve();
    cut = true;
    return new Promise(() => {});
  };
  store.createJob('job_killed', job, NOW, { slice: 5, pause: killed });
  while (!cut) await new Promise(setImmediate);
  assert.equal(rows(), 15);
  assert.equal(store.job('job_killed'), undefined);
  assert.equal(store.nextQueuedTask(['google']), undefined, 'no task of it is handed out');
  new DistributedJobStore(db).dropHalfJobs();
  assert.equal(rows(), 0);
  assert.equal(db.prepare('SELECT COUNT(*) FROM distributed_jobs').pluck().get(), 0);
  assert.deepEqual(db.prepare('SELECT * FROM distributed_task_counts WHERE n <> 0').all(), []);
});

test('tasks stored before their rows were made compact keep their ids, states, counts and uploads', (t) => {
  const db = openStore(t, 7);
  const job = `INSERT INTO distributed_jobs (job_id, name, provider, options_json, output_dir, state, created_at_ms,
    updated_at_ms, payload_template_json) VALUES (?, NULL, 'google', ?, '/out', ?, ?, ?, ?)`;
  const options = JSON.stringify({ storageMode: 'upload-back', outputDir: '/out', overwrite: false });
  db.prepare(job).run('job_aa', options, 'completed', NOW, NOW, null);
  db.prepare(job).run('job_bb', options, 'running', NOW + 1, NOW + 1, '{"provider":"google"}');
  const task = db.prepare(`INSERT INTO distributed_tasks (task_id, job_id, seq, panoid, provider, payload_json, state,
    node_id, attempts, lease_deadline_ms, row_status, error, updated_at_ms, manifest_line, manifest_error)
    VALUES (?, ?, ?, ?, 'google', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`);
  const tasks = [
    ['t_aa_0', 'job_aa', 0, 'x', '{"provider":"google","zoom":1}', 'completed', 'n1', 1, null, 'success', null, NOW, null, null],
    ['t_bb_0', 'job_bb', 0, 'p0', '{}', 'completed', 'n1', 1, NOW, 'exists', null, NOW, 'row0', null],
    ['t_bb_1', 'job_bb', 1, 'p1', '{}', 'failed', 'n1', 3, NOW, 'no_streetview', 'none', NOW + 5, null, null],
    ['t_bb_2', 'job_bb', 2, 'p2', '{}', 'completed', 'n2', 1, NOW, 'success', null, NOW, 'row2', 'disk full'],
    ['t_bb_3', 'job_bb', 3, 'p3', '{}', 'leased', 'n2', 1, NOW + 30_000, null, null, NOW, null, null],
    ['t_bb_4', 'job_bb', 4, 'p4', '{}', 'queued', null, 0, null, null, null, NOW, null, null],
  ];
  for (const values of tasks) task.run(...values);
  const artifact = db.prepare(`INSERT INTO distributed_artifacts (task_id, name, stored_path, size, kept, held_by,
    refusal) VALUES (?, ?, ?, ?, ?, ?, ?)`);
  artifact.run('t_bb_2', 'z.jpg', '/out/z.jpg', 5, 0, 'other', null);
  artifact.run('t_bb_2', 'a.jpg', '/out/a.jpg', 5, 0, null, 'a link');
  artifact.run('t_bb_0', 'p0.jpg', '/out/p0.jpg', 7, 0, null, null);
  const columns = ['task_id', 'job_id', 'seq', 'panoid', 'payload_json', 'state', 'node_id', 'attempts',
    'lease_deadline_ms', 'row_status', 'error', 'updated_at_ms', 'manifest_line', 'manifest_error'];

  migrate(db, 'distributed-jobs', migrations);
  const after = new DistributedJobStore(db);
  assert.deepEqual(tasks.map(([id]) => after.task(id)), tasks.map((v) => Object.fromEntries(columns.map((c, i) => [c, v[i]]))));
  const none = { total: 0, queued: 0, leased: 0, completed: 0, failed: 0, cancelled: 0, skippedExisting: 0, noStreetview: 0, noMetadata: 0 };
  assert.deepEqual(after.progress('job_aa'), { ...none, total: 1, completed: 1 });
  // p0's row is due (leased until written), p2's failed to be written (failed), p1 had no imagery.
  assert.deepEqual(after.progress('job_bb'), { ...none, total: 5, queued: 1, leased: 2, failed: 2, noStreetview: 1 });
  assert.deepEqual(after.refusalOf('t_bb_2'), { name: 'z.jpg', heldBy: 'other', text: null }, 'uploads keep their order');
  assert.ok(after.writtenByJob('/out/p0.jpg', 'job_bb'));
  assert.ok(!after.writtenByJob('/out/p0.jpg', 'job_aa'));
  assert.ok(after.hasPanorama('job_bb', 'p3') && !after.hasPanorama('job_aa', 'p3'));
  assert.deepEqual(after.owedLines('job_bb').map((t) => t.manifest_line), ['row0', 'row2']);
  assert.deepEqual(after.tasksHeldBy('n2').map((t) => t.task_id), ['t_bb_3']);
  assert.equal(after.nextQueuedTask(['google']).task_id, 't_bb_4');
  assert.deepEqual([after.task('t_bb_9'), after.task('t_bb_01'), after.task('nonsense')], [undefined, undefined, undefined]);
});

test('a cancelled job\'s queued tasks are cancelled a slice at a time, and what a stop left is ended as the service starts', async (t) => {
  const db = openStore(t);
  const store = new DistributedJobStore(db);
  const panoids = Array.from({ length: 9 }, (_, i) => `p${i}`);
  await store.createJob('job_cut', jobOf('/out', panoids), NOW);
  await store.createJob('job_whole', jobOf('/out', panoids), NOW);
  for (const jobId of ['job_cut', 'job_whole']) {
    store.lease(store.nextQueuedTask(['google'], (id) => id === jobId).task_id, 'n', NOW + 9, NOW);
  }
  const counts = (jobId) => {
    const { queued, leased, cancelled } = store.progress(jobId);
    return { queued, leased, cancelled };
  };

  store.cancelJob('job_whole', NOW);
  assert.deepEqual(counts('job_whole'), { queued: 8, leased: 0, cancelled: 1 }, 'the held task ends with the job');
  assert.equal(store.nextQueuedTask(['google'], (id) => id === 'job_whole'), undefined, 'nothing of it is leased');
  const seen = [];
  await store.cancelQueued('job_whole', NOW, { slice: 3, pause: async () => seen.push(counts('job_whole').queued) });
  assert.deepEqual(seen, [5, 2, 0]);
  assert.deepEqual(counts('job_whole'), { queued: 0, leased: 0, cancelled: 9 });

  // A stop after the first slice.
  store.cancelJob('job_cut', NOW);
  await assert.rejects(store.cancelQueued('job_cut', NOW, { slice: 3, pause: () => Promise.reject(new Error('stopped')) }));
  assert.deepEqual(counts('job_cut'), { queued: 5, leased: 0, cancelled: 4 });
  new DistributedJobStore(db).finishCancels(NOW);
  assert.deepEqual(counts('job_cut'), { queued: 0, leased: 0, cancelled: 9 });
});

test('rows noted written many at once are kept in the order given, and only those stop being due', async (t) => {
  const store = new DistributedJobStore(openStore(t));
  await store.createJob('job_rows', jobOf('/out', ['a', 'b', 'c', 'd', 'e']), NOW);
  await store.createJob('job_other', jobOf('/other', ['x']), NOW);
  const id = (seq) => `t_rows_${seq}`;
  store.transaction(() => {
    for (const seq of [0, 1, 2, 3, 4]) store.finishOwing(id(seq), 'completed', 'exists', null, `line ${seq}`, NOW);
    store.finishOwing('t_other_0', 'completed', 'exists', null, 'other line', NOW);
  });
  // Written out of the job's order, with one of them twice: a row is kept once, as the manifest holds it once.
  store.transaction(() => store.markAllWritten('job_rows', [id(3), id(1), id(3), id(4)]));
  assert.deepEqual(store.keptRows('job_rows', 0, 10).map((r) => [r.line, r.panoid]),
    [['line 3', 'd'], ['line 1', 'b'], ['line 4', 'e']]);
  assert.deepEqual(store.owedLines('job_rows').map((t) => t.manifest_line), ['line 0', 'line 2']);
  assert.deepEqual(store.owedLines('job_other').map((t) => t.manifest_line), ['other line']);
  assert.throws(() => store.markAllWritten('job_rows', ['t_other_0']), /not one of job job_rows/);
  assert.deepEqual(store.owedLines('job_other').map((t) => t.manifest_line), ['other line'], 'nothing of another job');
  assert.equal(store.progress('job_rows').skippedExisting, 3, 'counted done once written');
});

test('the ends a job follows are those of its folder by whatever path, in the order the jobs were created', async (t) => {
  const store = new DistributedJobStore(openStore(t));
  const real = { dev: '2049', ino: '77', token: 'aa', birth: '0' };
  // Each job: its path, the folder it recorded (none: a job stored before folders were), and the clock at its creation,
  // which may step back.
  const jobs = [
    ['job_first', '/data/real', real, NOW],
    ['job_linked', '/data/link', real, NOW - 60_000],
    ['job_other', '/data/real', { ...real, ino: '78' }, NOW + 1],
    ['job_remade', '/data/real', { ...real, token: 'bb' }, NOW + 2],
    ['job_unknown', '/data/real', undefined, NOW - 120_000],
    ['job_unknown_link', '/data/link', undefined, NOW + 3],
    ['job_last', '/data/link', real, NOW - 180_000],
  ];
  for (const [jobId, outputDir, folder, at] of jobs) await store.createJob(jobId, { ...jobOf(outputDir, ['a']), folder }, at);
  const earlier = (jobId) => store.earlierOwing(jobId).map((job) => job.job_id);
  assert.deepEqual(earlier('job_first'), []);
  assert.deepEqual(earlier('job_linked'), ['job_first'], 'one folder by another path, created later on a clock stepped back');
  assert.deepEqual(earlier('job_other'), [], 'another folder at the path');
  assert.deepEqual(earlier('job_remade'), [], 'a folder made anew at the path on the same inode');
  assert.deepEqual(earlier('job_unknown'), ['job_first', 'job_other', 'job_remade'], 'no folder recorded: by its path');
  assert.deepEqual(earlier('job_unknown_link'), ['job_linked']);
  assert.deepEqual(earlier('job_last'), ['job_first', 'job_linked', 'job_unknown_link']);
});

test('a given-up end owes nothing from its first commit, and what a stop left of its rows is dropped as the service starts', async (t) => {
  const db = openStore(t);
  const store = new DistributedJobStore(db);
  const panoids = ['a', 'b', 'c', 'd', 'e'];
  await store.createJob('job_given', jobOf('/out', panoids), NOW);
  await store.createJob('job_later', jobOf('/out', ['x']), NOW);
  const id = (seq) => `t_given_${seq}`;
  store.transaction(() => {
    for (const seq of [0, 1, 2, 3, 4]) store.finishOwing(id(seq), 'completed', 'success', null, `line ${seq}`, NOW);
    store.markAllWritten('job_given', [id(0), id(1)]);
    store.setJobState('job_given', 'completed', NOW);
  });
  assert.deepEqual([store.owesEnd('job_given'), store.earlierOwing('job_later').map((j) => j.job_id)], [true, ['job_given']]);
  assert.deepEqual(store.dueRows('job_given', 2), { count: 3, panoids: ['c', 'd'] });

  store.transaction(() => store.giveUpEnd('job_given', 'given up', NOW + 1));
  const given = store.job('job_given');
  assert.deepEqual([given.state, given.end_given_up, given.finished_at_ms], ['cancelled', 'given up', NOW + 1]);
  assert.deepEqual([store.owesEnd('job_given'), store.earlierOwing('job_later')], [false, []], 'nothing owed, even with rows left');
  // A stop after the first slice of its rows was dropped.
  assert.equal(store.transaction(() => store.dropEndRows('job_given', 1)), 2);
  new DistributedJobStore(db).finishGiveUps();
  assert.deepEqual([store.hasDueRows('job_given'), store.hasKeptRows('job_given')], [false, false]);
  assert.deepEqual(store.jobsOwingManifest(), []);
  assert.equal(store.progress('job_given').completed, 5, 'its tasks read as they ended');
});
