import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs, { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { syncBuiltinESMExports } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { createApp } from '../lib/app.js';
import { loadConfig } from '../lib/config.js';
import { openDatabase } from '../lib/database.js';
import { endWrittenText } from '../lib/job-end.js';
import { MANIFEST_COLUMNS, manifestLine } from '../lib/distributed-storage.js';
import { mergeHooks } from '../lib/manifest-merge.js';
import { jobState } from '../lib/modules/30-distributed-jobs.js';
import { nameHash, normalizeName } from '../lib/name-claims.js';
import { isFinishedJob } from '../lib/states.js';
import {
  call,
  endedJob,
  heartbeat,
  jpeg,
  leaseTask,
  manifestRow,
  nodeCall,
  registerNode,
  runService,
  startInProcess,
  startService,
  taskResult,
  tempDir,
} from './support/service.js';

const CODE = 'TEST-CODE';
const JOBS = '/v1/distributed/jobs';
const pairing = (code = CODE) => ({ 'x-garvik-pairing-code': code });

const template = () => ({
  image: { jpegQuality: 95, overwrite: false, sourceSizeMode: 'auto', zoom: 3 },
  mapillary: { imageSize: 2048, imageSubdir: 'images' },
  namingTemplate: '',
  outputMode: 'upload-back',
  provider: 'google',
});

/** A Google job body in the form garvik posts it. */
const googleJob = (outputDir, panoids, options = {}) => ({
  options: { outputDir, overwrite: false, storageMode: 'upload-back', ...options },
  panoids,
  payload: template(),
});

async function createJob(base, body, headers = pairing()) {
  const reply = await call(base, 'POST', JOBS, { json: body, headers });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  return reply.body;
}

const getJob = async (base, jobId) => (await call(base, 'GET', `${JOBS}/${jobId}`)).body;

/** The node's next task, asked for until it is handed out (see leaseTask). */
const lease = (base, node) => leaseTask(base, node);

/** What one ask for a task gives the node: a task, or null. */
async function leaseNow(base, node) {
  const reply = await nodeCall(base, node, 'lease', {});
  assert.equal(reply.status, 200);
  return reply.body.task;
}

function upload(base, node, taskId, encodedName, body = 'image-bytes', token = node.nodeToken) {
  return call(base, 'PUT', `/v1/distributed/workers/${node.nodeId}/tasks/${taskId}/artifacts/${encodedName}`, {
    body,
    headers: { 'x-garvik-node-token': token },
  });
}

const failureReport = (error) => ({
  artifacts: [],
  bytesWritten: 0,
  error,
  finishedAtMillis: 0,
  metrics: heartbeat().metrics,
  outputPath: '',
  startedAtMillis: 0,
  status: 'failed',
});

const postResult = (base, node, taskId, body) =>
  call(base, 'POST', node.endpoints.result.replace('{taskId}', taskId), {
    json: body,
    headers: { 'x-garvik-node-token': node.nodeToken },
  });

test('a two-panorama job is leased, uploaded back and completed into the manifest', async (t) => {
  const service = await startService(t, { env: { GARVIK_WORKER_PAIRING_CODE: CODE } });
  const outputDir = path.join(tempDir(t), 'out');
  const { url } = service;

  const refused = await call(url, 'POST', JOBS, { json: googleJob(outputDir, ['p1']), headers: pairing('nope') });
  assert.equal(refused.status, 403);
  const older = await createJob(url, googleJob(outputDir, ['p0']));
  await call(url, 'POST', `${JOBS}/${older.jobId}/cancel`, { headers: pairing() });
  const job = await createJob(url, googleJob(outputDir, ['pano_a', 'pano_b', 'pano_a'], { name: '  Street run  ' }));
  assert.match(job.jobId, /^[A-Za-z0-9_-]{4,96}$/);
  assert.equal(job.state, 'queued');
  assert.equal(job.name, 'Street run');
  assert.deepEqual(job.progress, {
    total: 2, queued: 2, leased: 0, completed: 0, failed: 0, cancelled: 0, skippedExisting: 0, noStreetview: 0, noMetadata: 0,
  });
  assert.equal(job.outputDir, outputDir);
  assert.equal(job.finishedAtMillis, null);

  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const tasks = [await lease(url, node), await lease(url, node)];
  assert.deepEqual(tasks.map((task) => task.payload.panoid), ['pano_a', 'pano_b']);
  for (const task of tasks) {
    assert.equal(task.jobId, job.jobId);
    assert.match(task.taskId, /^[A-Za-z0-9_-]+$/);
    assert.deepEqual(task.payload, { ...template(), panoid: task.payload.panoid });
  }
  assert.equal(await leaseNow(url, node), null);
  assert.equal((await getJob(url, job.jobId)).state, 'running');

  const [a, b] = tasks;
  const stored = await upload(url, node, a.taskId, 'a%2Fb.jpg');
  assert.equal(stored.status, 200, JSON.stringify(stored.body));
  assert.deepEqual(stored.body, { artifact: { path: path.join(outputDir, 'a', 'b.jpg') } });
  assert.equal(readFileSync(path.join(outputDir, 'a', 'b.jpg'), 'utf8'), 'image-bytes');
  const escape = await upload(url, node, a.taskId, '..%2Fx.jpg');
  assert.equal(escape.status, 400);
  assert.equal(escape.body.error, 'invalid_artifact_name');
  assert.ok(!existsSync(path.join(outputDir, '..', 'x.jpg')));
  for (const name of ['b.jpg', 'b.depthmap.png', 'b.depthmap.json']) {
    assert.equal((await upload(url, node, b.taskId, name)).status, 200);
  }

  const depthRow = { depthMapStatus: 'saved', depthMapPath: 'b.depthmap.png', error: 'note, with "quotes"' };
  // A row naming a file that never arrived is refused and the task stays with its worker.
  const unbacked = await postResult(url, node, b.taskId, taskResult(manifestRow('pano_b', 'missing.jpg')));
  assert.equal(unbacked.status, 409);
  assert.equal(unbacked.body.error, 'artifact_missing');
  assert.equal((await postResult(url, node, a.taskId, taskResult(manifestRow('pano_a', 'a/b.jpg')))).status, 200);
  assert.equal((await postResult(url, node, b.taskId, taskResult(manifestRow('pano_b', 'b.jpg', depthRow)))).status, 200);
  const repeat = await postResult(url, node, a.taskId, taskResult(manifestRow('pano_a', 'a/b.jpg')));
  assert.equal(repeat.status, 200, 'a repeated result is accepted');

  const done = await getJob(url, job.jobId);
  assert.equal(done.state, 'completed');
  assert.equal(done.progress.completed, 2);
  assert.ok(done.finishedAtMillis >= done.createdAtMillis);
  const manifest = readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8').split('\n');
  assert.equal(manifest[0], MANIFEST_COLUMNS.join(','));
  assert.equal(manifest.length, 4, 'header, two rows and the final line end: the repeat added nothing');
  assert.match(manifest[1], /^google,,,,,,1,pano_a,success,done,.*,a\/b\.jpg,/);
  assert.ok(manifest[2].endsWith(',saved,b.depthmap.png,,,,"note, with ""quotes"""'));

  const list = await call(url, 'GET', `${JOBS}?limit=1`);
  assert.deepEqual(list.body.jobs.map((j) => j.jobId), [job.jobId], 'newest first, limited');
  assert.equal((await call(url, 'GET', `${JOBS}?limit=500`)).body.jobs.length, 2);
  assert.equal((await call(url, 'GET', `${JOBS}/job_unknown`)).status, 404);
});

test('job bodies that cannot be served are refused and add nothing', async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const outputDir = path.join(dataDir, 'out');
  const mapillaryTask = (panoid) => ({ payload: { ...template(), provider: 'mapillary', panoid, mapillary: {} } });
  const mapillaryJob = (panoids) => ({ options: googleJob(outputDir, []).options, tasks: panoids.map(mapillaryTask) });
  const cases = [
    ['relative outputDir', googleJob('out', ['p'])],
    ['empty outputDir', googleJob('', ['p'])],
    ['other storage mode', googleJob(outputDir, ['p'], { storageMode: 'local' })],
    ['name over 120 characters', googleJob(outputDir, ['p'], { name: 'n'.repeat(121) })],
    ['no panoids', googleJob(outputDir, [])],
    ['blank panoid', googleJob(outputDir, [''])],
    ['provider in other case', { ...googleJob(outputDir, ['p']), payload: { ...template(), provider: 'Google' } }],
    ['panoids and tasks', { ...googleJob(outputDir, ['p']), tasks: mapillaryJob(['1']).tasks }],
    ['task without panoid', { ...mapillaryJob([]), tasks: [{ payload: { provider: 'mapillary' } }] }],
    ['output folder under a file', googleJob(path.join(dataDir, 'controller.sqlite3', 'x'), ['p'])],
    // Text no program can read back, as JSON carries it: a lone surrogate escape.
    ['template with a lone surrogate', { ...googleJob(outputDir, ['p']), payload: { ...template(), namingTemplate: '\ud800{panoid}.jpg' } }],
    ['job name with a lone surrogate', googleJob(outputDir, ['p'], { name: 'a\udc00' })],
    ['panoid with a lone surrogate', googleJob(outputDir, ['p\ud83d'])],
    ['start token of 7 characters', googleJob(outputDir, ['p'], { startToken: 'abcdefg' })],
    ['start token of 129 characters', googleJob(outputDir, ['p'], { startToken: 'a'.repeat(129) })],
    ['start token with a dot', googleJob(outputDir, ['p'], { startToken: 'abcd.efgh' })],
    ['start token ending in a newline', googleJob(outputDir, ['p'], { startToken: 'abcdefgh\n' })],
    ['start token not a string', googleJob(outputDir, ['p'], { startToken: 12345678 })],
  ];
  for (const [label, body] of cases) {
    const reply = await call(url, 'POST', JOBS, { json: body });
    assert.equal(reply.status, 400, label);
    assert.match(reply.body.error, /^invalid_/, label);
  }
  const [before, after] = JSON.stringify(googleJob(outputDir, ['PANO'])).split('PANO');
  const notUtf8 = await call(url, 'POST', JOBS, {
    body: Buffer.concat([Buffer.from(before), Buffer.from([0x50, 0xff]), Buffer.from(after)]),
    headers: { 'content-type': 'application/json' },
  });
  assert.deepEqual([notUtf8.status, notUtf8.body.error], [400, 'invalid_json']);
  assert.deepEqual((await call(url, 'GET', JOBS)).body, { jobs: [] });

  const tokenReply = await call(url, 'POST', JOBS, { json: googleJob(outputDir, ['p'], { startToken: 'short' }) });
  assert.equal(tokenReply.body.message, "options.startToken must be 8 to 128 letters, digits, '-' or '_'");

  const job = await createJob(url, mapillaryJob(['11', '12', '11']));
  assert.equal(job.provider, 'mapillary');
  assert.equal(job.progress.total, 2);
  assert.equal(job.name, null);
  assert.equal((await call(url, 'GET', `${JOBS}?limit=x`)).status, 400);
});

test('a job keeps the token of the start that created it, and its list and its own view show it', async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const token = crypto.randomUUID();
  const edges = ['a'.repeat(8), 'A9_-'.repeat(32)];
  const withToken = await createJob(url, googleJob(path.join(dataDir, 'first'), ['p'], { startToken: token }));
  const edgeJobs = [];
  for (const [i, startToken] of edges.entries()) {
    edgeJobs.push(await createJob(url, googleJob(path.join(dataDir, `edge${i}`), ['p'], { startToken })));
  }
  // null is no token, as a missing key is.
  const without = await createJob(url, googleJob(path.join(dataDir, 'second'), ['p'], { startToken: null }));
  assert.equal(withToken.options.startToken, token);

  const listed = new Map((await call(url, 'GET', JOBS)).body.jobs.map((job) => [job.jobId, job.options]));
  assert.equal(listed.get(withToken.jobId).startToken, token);
  edgeJobs.forEach((job, i) => assert.equal(listed.get(job.jobId).startToken, edges[i]));
  assert.equal('startToken' in listed.get(without.jobId), false);
  assert.equal((await getJob(url, withToken.jobId)).options.startToken, token);
  assert.equal('startToken' in (await getJob(url, without.jobId)).options, false);
});

test('leases go only to online nodes of the provider, expire, and fail a task after three attempts', async (t) => {
  const { url, app, clock, dataDir } = await startInProcess(t);
  const job = await createJob(url, googleJob(path.join(dataDir, 'out'), ['p1', 'p2']));
  const attemptsOf = app.db.prepare('SELECT attempts FROM distributed_tasks WHERE task_id = ?');
  const attempts = (taskId) => attemptsOf.get(taskId).attempts;

  const mapillaryOnly = await registerNode(url, { providers: ['mapillary'] });
  assert.equal(await leaseNow(url, mapillaryOnly), null);
  const node = await registerNode(url);
  clock.now += 31_000;
  assert.equal(await leaseNow(url, node), null, 'a node silent for 30 s is offline');
  await nodeCall(url, node, 'heartbeat', heartbeat());

  const first = await lease(url, node);
  assert.equal(attempts(first.taskId), 1);
  // A "running" heartbeat keeps the lease alive past its first deadline.
  clock.now += 20_000;
  const current = { jobId: job.jobId, taskId: first.taskId, panoid: 'p1' };
  const renewed = await nodeCall(url, node, 'heartbeat', heartbeat('running', current));
  assert.equal(renewed.body.controller.action, 'continue');
  clock.now += 20_000;
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const second = await lease(url, node);
  assert.equal(second.payload.panoid, 'p2', 'the renewed lease still holds p1');

  clock.now += 30_001;
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const again = await lease(url, node);
  assert.equal(again.taskId, first.taskId, 'the expired lease is handed out again');
  assert.equal(attempts(first.taskId), 2);
  assert.equal((await getJob(url, job.jobId)).state, 'running');
  // The late worker's result for the lease it lost is refused; the new holder's failure report sends it back.
  const late = await postResult(url, node, second.taskId, failureReport('too late'));
  assert.equal(late.status, 409);
  assert.equal((await postResult(url, node, again.taskId, failureReport('proxy down'))).status, 200);
  assert.equal((await lease(url, node)).taskId, first.taskId);
  assert.equal(attempts(first.taskId), 3);
  const failed = await postResult(url, node, first.taskId, failureReport('proxy down'));
  assert.deepEqual(failed.body, { ok: true, task: { taskId: first.taskId, state: 'failed' } });

  // The other task's worker was never started with --real.
  const p2 = await lease(url, node);
  assert.equal((await postResult(url, node, p2.taskId, taskResult(null))).status, 200);
  const ended = await getJob(url, job.jobId);
  assert.equal(ended.state, 'failed');
  assert.deepEqual([ended.progress.failed, ended.progress.completed], [2, 0]);
  assert.deepEqual(ended.failures, [
    { taskId: p2.taskId, panoid: 'p2', attempts: 2, error: 'mock result (worker not started with --real)' },
    { taskId: first.taskId, panoid: 'p1', attempts: 3, status: 'failed', error: 'proxy down (after 3 attempts)' },
  ]);
  // The task whose attempts ran out is recorded as a local run records a failed download; a mock result records
  // nothing, as no download was tried.
  const outputDir = path.join(dataDir, 'out');
  assert.equal(readFileSync(path.join(outputDir, 'failed_panoids.txt'), 'utf8'), 'p1\n');
  assert.match(readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8'),
    /\ngoogle,p1,,,,,1,p1,failed,write,write,download_error,,,,,,,,3,,,,,,,proxy down \(after 3 attempts\)\n$/);
});

test('a task whose lease runs out after its upload failed says so when it fails for good', async (t) => {
  const { url, dataDir, clock } = await startInProcess(t);
  const outputDir = path.join(dataDir, 'out');
  const job = await createJob(url, googleJob(outputDir, ['p1']));
  const node = await registerNode(url);
  // Every upload of p1 goes past a file size limit.
  const openSync = fs.openSync;
  t.mock.method(fs, 'openSync', (file, ...rest) => {
    if (typeof file === 'string' && /\/\.p1\.jpg\..*\.part$/.test(file)) {
      throw Object.assign(new Error(`EFBIG: file too large, open '${file}'`), { code: 'EFBIG', errno: -27, syscall: 'open' });
    }
    return openSync(file, ...rest);
  });
  for (let attempt = 1; attempt <= 3; attempt += 1) {
    const task = await lease(url, node);
    assert.equal((await upload(url, node, task.taskId, 'p1.jpg', jpeg('p1'))).status, 507, `attempt ${attempt}`);
    clock.now += 30_001;
    await nodeCall(url, node, 'heartbeat', heartbeat());
  }
  const { failures } = await getJob(url, job.jobId);
  assert.equal(failures.length, 1);
  assert.match(failures[0].error, /^lease expired \(after 3 attempts\); its last upload failed: EFBIG: file too large/);
});

test('an image an earlier try placed, whose result never came, is recorded as present when its task runs out of attempts', async (t) => {
  const { url, dataDir, clock } = await startInProcess(t);
  const outputDir = path.join(dataDir, 'out');
  const job = await createJob(url, googleJob(outputDir, ['p1']));
  const node = await registerNode(url);
  // The first try's image is placed; no try sends a result.
  for (let attempt = 1; attempt <= 3; attempt += 1) {
    const task = await lease(url, node);
    if (attempt === 1) assert.equal((await upload(url, node, task.taskId, 'p1.jpg', jpeg('p1'))).status, 200);
    clock.now += 30_001;
    await nodeCall(url, node, 'heartbeat', heartbeat());
  }
  const ended = await getJob(url, job.jobId);
  assert.deepEqual([ended.state, ended.failures, ended.progress.skippedExisting], ['completed', [], 1]);
  assert.match(readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8'),
    /\ngoogle,p1,,,,,1,p1,exists,done,,,,,,,,1,1,3,p1\.jpg,,,,,,\n$/);
  assert.equal(existsSync(path.join(outputDir, 'failed_panoids.txt')), false);
});

test('cancelling a job cancels its tasks and tells the holding node', async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const job = await createJob(url, googleJob(path.join(dataDir, 'out'), ['p1', 'p2']));
  const node = await registerNode(url);
  const task = await lease(url, node);

  const wrong = await call(url, 'POST', `${JOBS}/${job.jobId}/cancel`, { headers: pairing('nope') });
  assert.equal(wrong.status, 403);
  const cancelled = await call(url, 'POST', `${JOBS}/${job.jobId}/cancel`, { headers: pairing() });
  assert.equal(cancelled.status, 200);
  assert.equal(cancelled.body.state, 'cancelled');
  assert.equal(cancelled.body.progress.cancelled, 2);
  assert.ok(cancelled.body.finishedAtMillis > 0);

  const cancel = { action: 'cancel-current-task', jobId: job.jobId, taskId: task.taskId, retryAfterMillis: 2000 };
  const idle = await nodeCall(url, node, 'heartbeat', heartbeat());
  assert.deepEqual(idle.body.controllers, [cancel], 'every lane of the node hears of it');
  const running = await nodeCall(url, node, 'heartbeat', heartbeat('running', { ...cancel, panoid: 'p1' }));
  assert.deepEqual(running.body.controller, cancel);
  assert.equal(await leaseNow(url, node), null);
  assert.equal((await upload(url, node, task.taskId, 'x.jpg')).status, 409);
  assert.equal((await postResult(url, node, task.taskId, failureReport('cancelled'))).status, 200);
  assert.equal((await getJob(url, job.jobId)).state, 'cancelled');
  assert.equal((await call(url, 'POST', `${JOBS}/${job.jobId}/cancel`)).status, 200, 'cancel is repeatable');

  const other = await createJob(url, googleJob(path.join(dataDir, 'out2'), ['p3']));
  const p3 = await lease(url, node);
  await upload(url, node, p3.taskId, 'p3.jpg');
  await postResult(url, node, p3.taskId, taskResult(manifestRow('p3', 'p3.jpg', { status: 'exists' })));
  const finished = await getJob(url, other.jobId);
  assert.equal(finished.state, 'completed');
  assert.deepEqual([finished.progress.completed, finished.progress.skippedExisting], [0, 1]);
  assert.equal((await call(url, 'POST', `${JOBS}/${other.jobId}/cancel`)).status, 409);
});

test('panoramas without imagery or metadata are counted by outcome among the failed tasks', async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const outputDir = path.join(dataDir, 'out');
  const job = await createJob(url, googleJob(outputDir, ['good', 'missingA', 'missingB', 'nometa', 'broken']));
  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const outcomes = {
    good: 'success',
    missingA: 'no_streetview',
    missingB: 'no_streetview',
    nometa: 'no_metadata',
    broken: 'failed',
  };
  for (let task = await lease(url, node); task; task = await leaseNow(url, node)) {
    const { panoid } = task.payload;
    const status = outcomes[panoid];
    if (status === 'success') await upload(url, node, task.taskId, `${panoid}.jpg`);
    const error = status === 'failed' ? 'tile 0,0: HTTP 500' : '';
    const reply = await postResult(url, node, task.taskId, {
      ...taskResult(manifestRow(panoid, status === 'success' ? `${panoid}.jpg` : '', { status, error }), status === 'success' ? 'success' : 'failed'),
    });
    assert.equal(reply.status, 200, JSON.stringify(reply.body));
  }
  const ended = await getJob(url, job.jobId);
  assert.equal(ended.state, 'completed_with_errors');
  assert.deepEqual(ended.progress, {
    total: 5, queued: 0, leased: 0, completed: 1, failed: 4, cancelled: 0, skippedExisting: 0, noStreetview: 2, noMetadata: 1,
  });
  assert.deepEqual(
    Object.fromEntries(ended.failures.map((failure) => [failure.panoid, [failure.status, failure.error]])),
    {
      missingA: ['no_streetview', ''],
      missingB: ['no_streetview', ''],
      nometa: ['no_metadata', ''],
      broken: ['failed', 'tile 0,0: HTTP 500'],
    },
  );
  const manifest = readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8');
  assert.equal(manifest.split('\n').filter((line) => line.includes(',no_streetview,')).length, 2);
});

test('uploads are checked by name, holder, size and folder links', async (t) => {
  const { url, dataDir } = await startInProcess(t, { GARVIK_CONTROLLER_MAX_ARTIFACT_BYTES: '2048' });
  const outputDir = path.join(dataDir, 'out');
  await createJob(url, googleJob(outputDir, ['p1', 'p2']));
  const node = await registerNode(url);
  const other = await registerNode(url);
  const task = await lease(url, node);

  const badNames = [
    '%2Fetc%2Fx.jpg',
    'a%5Cb.jpg',
    'a%00.jpg',
    'a%0A.jpg',
    'a%2F.%2Fb.jpg',
    'a%2F%2Fb.jpg',
    'a%2F..',
    'x.exe',
    'jpg',
    `${'n'.repeat(252)}.jpg`,
    `${'d%2F'.repeat(512)}x.jpg`,
  ];
  for (const name of badNames) {
    const reply = await upload(url, node, task.taskId, name);
    assert.equal(reply.status, 400, name);
    assert.equal(reply.body.error, 'invalid_artifact_name', name);
  }
  // A name is written only in the spelling it is claimed by; the reason names the rule.
  const otherSpellings = [
    ['x..y.jpg', 'artifact name must not hold ".." inside a part'],
    ['d%2F..x%2Fy.jpg', 'artifact name must not hold ".." inside a part'],
    ['%20a.jpg', 'artifact name must not begin or end a part with white space'],
    ['a%C2%A0%2Fb.jpg', 'artifact name must not begin or end a part with white space'],
    ['a%3F.jpg', 'artifact name must not hold any of ? * : " < > |'],
    ['a%3Cb%3E.jpg', 'artifact name must not hold any of ? * : " < > |'],
  ];
  for (const [name, message] of otherSpellings) {
    const reply = await upload(url, node, task.taskId, name);
    assert.deepEqual([reply.status, reply.body], [400, { error: 'invalid_artifact_name', message }], name);
  }
  assert.deepEqual(readdirSync(outputDir), ['.garvik'], 'no refused name left a file');
  assert.deepEqual(readdirSync(path.join(outputDir, '.garvik', 'claims')), ['.seeded'], 'nor a claim');
  assert.equal((await upload(url, node, task.taskId, `${'n'.repeat(251)}.jpg`)).status, 200, '255 bytes is allowed');
  // The temporary beside it carries the name cut to fit, between characters.
  const wide = `${'全'.repeat(83)}ab.jpg`;
  assert.equal((await upload(url, node, task.taskId, encodeURIComponent(wide))).status, 200, '255 bytes of 全 too');
  assert.deepEqual(readdirSync(outputDir).filter((name) => name.endsWith('.part')), []);
  assert.equal((await upload(url, node, task.taskId, 'Upper.JPEG')).status, 200);

  assert.equal((await upload(url, node, task.taskId, 'x.jpg', 'x', other.nodeToken)).status, 401);
  const foreign = await upload(url, other, task.taskId, 'x.jpg');
  assert.equal(foreign.status, 409, 'only the holder of the lease uploads');
  assert.equal((await upload(url, node, 't_unknown', 'x.jpg')).status, 409);

  const big = await upload(url, node, task.taskId, 'big.jpg', Buffer.alloc(4096));
  assert.equal(big.status, 413);
  assert.ok(!existsSync(path.join(outputDir, 'big.jpg')));

  mkdirSync(path.join(dataDir, 'elsewhere'));
  symlinkSync(path.join(dataDir, 'elsewhere'), path.join(outputDir, 'linked'));
  const linked = await upload(url, node, task.taskId, 'linked%2Fx.jpg');
  assert.equal(linked.status, 409);
  assert.ok(!existsSync(path.join(dataDir, 'elsewhere', 'x.jpg')));

  // A second upload of one name replaces the first; no temporary file stays behind.
  await upload(url, node, task.taskId, 'sub%2Fy.png', 'one');
  await upload(url, node, task.taskId, 'sub%2Fy.png', 'two');
  assert.equal(readFileSync(path.join(outputDir, 'sub', 'y.png'), 'utf8'), 'two');
  assert.deepEqual(readdirSync(path.join(outputDir, 'sub')), ['y.png']);

  // An image that was there before a job without overwrite stays, and its row says so.
  mkdirSync(path.join(outputDir, 'old'));
  writeFileSync(path.join(outputDir, 'old', 'p.jpg'), jpeg('from an earlier download'));
  const kept = await upload(url, node, task.taskId, 'old%2Fp.jpg', 'new');
  assert.deepEqual(kept.body, { artifact: { path: path.join(outputDir, 'old', 'p.jpg'), kept: true } });
  await upload(url, node, task.taskId, 'old%2Fp.jpg', 'newer');
  assert.deepEqual(readFileSync(path.join(outputDir, 'old', 'p.jpg')), jpeg('from an earlier download'));
  assert.deepEqual(readdirSync(path.join(outputDir, 'old')), ['p.jpg']);
  assert.equal((await postResult(url, node, task.taskId, taskResult(manifestRow('p1', 'old/p.jpg')))).status, 200);
  const manifest = readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8');
  assert.match(manifest.split('\n')[1], /^google,,,,,,1,p1,exists,/);
});

/** The cells of one CSV line (quoted cells may hold commas and doubled quotes, not line ends). */
const csvCells = (line) => [...line.matchAll(/(?:^|,)("(?:[^"]|"")*"|[^,]*)/g)]
  .map(([, cell]) => (cell.startsWith('"') ? cell.slice(1, -1).replaceAll('""', '"') : cell));

/** The manifest's rows as objects. */
const manifestRows = (outputDir) =>
  readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8').trim().split('\n').slice(1)
    .map((line) => Object.fromEntries(csvCells(line).map((cell, i) => [MANIFEST_COLUMNS[i], cell])));

const heldText = (name, holder) =>
  `${name} already holds panorama ${holder} of this job; it was not replaced ` +
  '(put {panoid} in the naming template so that each panorama gets its own file)';

test('within a job a file name belongs to the first panorama written at it, whatever overwrite says', async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const panoids = ['pa', 'pb', 'pc', 'pd'];
  const image = (panoid) => `image of ${panoid}`;
  const cases = [
    { label: 'overwrite off', overwrite: false },
    { label: 'overwrite on', overwrite: true },
    { label: 'overwrite on over a file from before', overwrite: true, before: jpeg('old') },
    { label: 'overwrite off over a file from before', overwrite: false, before: jpeg('old') },
    { label: 'uploads at once, overwrite off', overwrite: false, together: true },
    { label: 'uploads at once, overwrite on', overwrite: true, together: true },
  ];
  for (const { label, overwrite, before, together } of cases) {
    const outputDir = path.join(dataDir, label.replace(/\W+/g, '-'));
    if (before) {
      mkdirSync(outputDir);
      writeFileSync(path.join(outputDir, 'same.jpg'), before);
    }
    const job = await createJob(url, googleJob(outputDir, panoids, { overwrite }));
    const tasks = [];
    for (let task = await lease(url, node); task; task = await leaseNow(url, node)) tasks.push(task);
    assert.equal(tasks.length, 4, label);

    // Every panorama but the first has a depth map, which follows its refused image and is not written either.
    const names = (i) => (i === 0 || together ? ['same.jpg'] : ['same.jpg', 'same.depthmap.png', 'same.depthmap.json']);
    const sendFiles = async (task, i) => {
      const replies = [];
      for (const name of names(i)) replies.push(await upload(url, node, task.taskId, name, image(task.payload.panoid)));
      return replies;
    };
    const sendResult = (task, i) => {
      const depth = names(i).length > 1 ? { depthMapStatus: 'saved', depthMapPath: 'same.depthmap.png' } : {};
      return postResult(url, node, task.taskId, taskResult(manifestRow(task.payload.panoid, 'same.jpg', depth)));
    };
    const replies = new Map();
    const results = [];
    if (together) {
      const sent = await Promise.all(tasks.map(sendFiles));
      tasks.forEach((task, i) => replies.set(task.payload.panoid, sent[i]));
      for (const [i, task] of tasks.entries()) results.push(await sendResult(task, i));
    } else {
      for (const [i, task] of tasks.entries()) {
        replies.set(task.payload.panoid, await sendFiles(task, i));
        results.push(await sendResult(task, i));
      }
    }
    for (const reply of [...replies.values()].flat().concat(results)) assert.equal(reply.status, 200, label);

    const rows = manifestRows(outputDir);
    assert.equal(rows.length, 4, label);
    const kept = rows.filter((row) => row.status === 'success' || row.status === 'exists');
    assert.equal(kept.length, 1, label);
    const [holder] = kept;
    if (!together) assert.equal(holder.panoid, 'pa', label);
    assert.equal(holder.filename, 'same.jpg', label);
    const keptBefore = before !== undefined && !overwrite;
    assert.equal(holder.status, keptBefore ? 'exists' : 'success', label);
    assert.deepEqual(readFileSync(path.join(outputDir, 'same.jpg')), Buffer.from(keptBefore ? before : image(holder.panoid)), label);
    const text = heldText('same.jpg', holder.panoid);
    for (const row of rows.filter((r) => r !== holder)) {
      const { status, filename, depthMapStatus, depthMapPath, error } = row;
      assert.deepEqual({ status, filename, depthMapStatus, depthMapPath, error },
        { status: 'failed', filename: '', depthMapStatus: 'disabled', depthMapPath: '', error: text }, label);
      for (const reply of replies.get(row.panoid)) assert.equal(reply.body.artifact.refused, text, label);
    }
    assert.deepEqual(readdirSync(outputDir).sort(), ['.garvik', 'download_manifest.csv', 'same.jpg'], label);

    assert.equal(await leaseNow(url, node), null, `${label}: nothing is handed out again`);
    const ended = await getJob(url, job.jobId);
    assert.equal(ended.state, 'completed_with_errors', label);
    assert.equal(ended.progress.failed, 3, label);
    assert.deepEqual(new Set(ended.failures.map((f) => `${f.attempts} ${f.status} ${f.error}`)),
      new Set([`1 failed ${text}`]), label);
  }
});

test('a refused panorama fails when its lease runs out, while the holder\'s retry replaces its own file', async (t) => {
  const { url, clock, dataDir } = await startInProcess(t);
  const outputDir = path.join(dataDir, 'out');
  const job = await createJob(url, googleJob(outputDir, ['pa', 'pb']));
  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const [a, b] = [await lease(url, node), await lease(url, node)];
  assert.equal((await upload(url, node, a.taskId, 'x.jpg', 'first try')).status, 200);
  const refused = await upload(url, node, b.taskId, 'x.jpg', 'other panorama');
  assert.equal(refused.body.artifact.refused, heldText('x.jpg', 'pa'));

  clock.now += 31_000;
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const retry = await lease(url, node);
  assert.equal(retry.taskId, a.taskId);
  assert.equal(await leaseNow(url, node), null, 'the refused task is not handed out again');
  const again = await upload(url, node, a.taskId, 'x.jpg', 'second try');
  assert.deepEqual(again.body, { artifact: { path: path.join(outputDir, 'x.jpg') } });
  assert.equal((await postResult(url, node, a.taskId, taskResult(manifestRow('pa', 'x.jpg')))).status, 200);
  assert.equal(readFileSync(path.join(outputDir, 'x.jpg'), 'utf8'), 'second try');

  const ended = await getJob(url, job.jobId);
  assert.equal(ended.state, 'completed_with_errors');
  assert.deepEqual(ended.failures,
    [{ taskId: b.taskId, panoid: 'pb', attempts: 1, status: 'failed', error: heldText('x.jpg', 'pa') }]);
});

test('without overwrite an image that appears between the existence check and the move is kept', async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const outputDir = path.join(dataDir, 'out');
  await createJob(url, googleJob(outputDir, ['p1']));
  const node = await registerNode(url);
  const task = await lease(url, node);
  const target = path.join(outputDir, 'p1.jpg');
  // Another process writes the name just before the upload is moved into place.
  const link = fs.linkSync;
  t.mock.method(fs, 'linkSync', (from, to) => {
    if (to.endsWith('/p1.jpg')) writeFileSync(target, jpeg('written by another process'));
    return link(from, to);
  });
  const reply = await upload(url, node, task.taskId, 'p1.jpg', 'ours');
  assert.deepEqual(reply.body, { artifact: { path: target, kept: true } });
  assert.deepEqual(readFileSync(target), jpeg('written by another process'));
  assert.equal((await postResult(url, node, task.taskId, taskResult(manifestRow('p1', 'p1.jpg')))).status, 200);
  const [row] = manifestRows(outputDir);
  assert.deepEqual([row.status, row.filename], ['exists', 'p1.jpg']);
  assert.deepEqual(readdirSync(outputDir).sort(), ['.garvik', 'download_manifest.csv', 'p1.jpg']);
});

test('a restart gives leases in flight a full lease to report back', async (t) => {
  const first = await startInProcess(t);
  const { clock, dataDir } = first;
  const job = await createJob(first.url, googleJob(path.join(dataDir, 'out'), ['p1']));
  const node = await registerNode(first.url);
  const task = await lease(first.url, node);
  await first.stop();

  clock.now += 60_000;
  const second = await startInProcess(t, {}, { dataDir, clock });
  await nodeCall(second.url, node, 'heartbeat', heartbeat());
  const held = await getJob(second.url, job.jobId);
  assert.equal(held.progress.leased, 1, 'the time the service was down is not counted');
  clock.now += 30_001;
  await nodeCall(second.url, node, 'heartbeat', heartbeat());
  assert.equal((await lease(second.url, node)).taskId, task.taskId, 'a lease that then lapses is handed out again');
});

test('a lease survives a kill -9 of the service and its task then completes', async (t) => {
  const dataDir = tempDir(t);
  const env = { GARVIK_WORKER_PAIRING_CODE: CODE };
  const first = await runService({ dataDir, env });
  t.after(() => first.stop('SIGKILL'));
  const outputDir = path.join(dataDir, 'out');
  const job = await createJob(first.url, googleJob(outputDir, ['p1']));
  const node = await registerNode(first.url);
  const task = await lease(first.url, node);
  await first.stop('SIGKILL');

  const second = await runService({ dataDir, env });
  t.after(() => second.stop('SIGKILL'));
  assert.equal((await getJob(second.url, job.jobId)).progress.leased, 1);
  assert.equal(await leaseNow(second.url, node), null);
  assert.equal((await upload(second.url, node, task.taskId, 'p1.jpg')).status, 200);
  assert.equal((await postResult(second.url, node, task.taskId, taskResult(manifestRow('p1', 'p1.jpg')))).status, 200);
  const done = await getJob(second.url, job.jobId);
  assert.equal(done.state, 'completed');
  assert.equal(readFileSync(path.join(outputDir, 'download_manifest.csv'), 'utf8').split('\n').length, 3);
});

test('a job ends by what became of its tasks', () => {
  const none = { queued: 0, leased: 0, completed: 0, failed: 0, cancelled: 0, skippedExisting: 0 };
  const counts = (c) => ({ total: 4, ...none, ...c });
  const cases = [
    ['queued', { queued: 4 }, 'queued'],
    ['queued', { queued: 3, leased: 1 }, 'running'],
    ['running', { queued: 4 }, 'running'],
    ['running', { completed: 3, skippedExisting: 1 }, 'completed'],
    ['running', { skippedExisting: 3, failed: 1 }, 'completed_with_errors'],
    ['running', { completed: 2, failed: 2 }, 'completed_with_errors'],
    ['running', { failed: 4 }, 'failed'],
    ['cancelled', { queued: 4 }, 'cancelled'],
  ];
  for (const [current, c, expected] of cases) assert.equal(jobState(current, counts(c)), expected, JSON.stringify(c));
});

test('a job stores its payload template once, so the database grows by about a hundred bytes a task', async (t) => {
  const { url, app, dataDir } = await startInProcess(t);
  const size = () => {
    app.db.pragma('wal_checkpoint(TRUNCATE)');
    return app.db.pragma('page_count', { simple: true }) * app.db.pragma('page_size', { simple: true });
  };
  const before = size();
  const bulky = { ...template(), note: 'x'.repeat(100_000) };
  const panoids = Array.from({ length: 5000 }, (_, i) => `AF1Qip${String(i).padStart(16, '0')}`);
  const job = await createJob(url, { ...googleJob(path.join(dataDir, 'out'), panoids), payload: bulky });
  assert.equal(job.progress.total, 5000);
  const grown = size() - before;
  assert.ok(grown < 5000 * 150 + 2 * 100_000, `the database grew by ${grown} bytes`);

  const node = await registerNode(url);
  const task = await lease(url, node);
  assert.deepEqual(task.payload, { ...bulky, panoid: panoids[0] }, 'each task is still handed the whole payload');
});

test('names are normalised and hashed as the engine names its claim files', () => {
  const cases = [
    ['same.jpg', 'same.jpg'],
    ['./same.jpg', 'same.jpg'],
    ['.//same.jpg', 'same.jpg'],
    ['a\\b.jpg', 'a/b.jpg'],
    ['\u00a0a /b?.jpg\u3000', 'a/b_.jpg'],
    ['x/../y.jpg', 'x/_/y.jpg'],
    ['...jpg', '_.jpg'],
    ['a/ . /b.jpg', 'a/b.jpg'],
  ];
  for (const [name, normalized] of cases) assert.equal(normalizeName(name), normalized, name);
  // FNV-1a 64 reference values.
  assert.deepEqual(['', 'a', 'foobar'].map(nameHash), ['cbf29ce484222325', 'af63dc4c8601ec8c', '85944171f73967e8']);
});

const image = (panoid) => jpeg(`image of ${panoid}`);
const claimPath = (outputDir, name, n = 0) =>
  path.join(outputDir, '.garvik', 'claims', `${nameHash(normalizeName(name))}${n ? `-${n}` : ''}.claim`);
/**
 * Writes the n-th claim file of `name` with `content`, as another writer (or a crashed one) would have left it; a
 * function for content makes whatever else stands there, given the file's path.
 */
const putClaim = (outputDir, name, content, n = 0) => {
  mkdirSync(path.join(outputDir, '.garvik', 'claims'), { recursive: true });
  const file = claimPath(outputDir, name, n);
  if (typeof content === 'function') content(file);
  else writeFileSync(file, content);
};
/** The one text for a place of the folder's records that is not what it must be, as the engine words it too. */
const unusableText = (folder, place = '.garvik') => {
  const [kind, what] = {
    '.garvik': ['plain folder', 'job records and name claims'],
    'download_manifest.csv': ['regular file', 'record of downloads'],
    '.garvik/claims': ['plain folder', 'name claims'],
    '.garvik/folder.lock': ['regular file', 'lock'],
  }[place];
  return `${folder}/${place} is not a ${kind}; Garvik keeps this folder's ${what} there: move it away, or choose another output folder`;
};
const mkfifo = (file) => assert.equal(spawnSync('mkfifo', [file]).status, 0, `mkfifo ${file}`);
const earlierText = (name, holder) =>
  `${name} already holds panorama ${holder} of an earlier run into this folder; it was not replaced ` +
  '(put {panoid} in the naming template so that each panorama gets its own file)';
/** Why a name whose claim file is `what` ("is a folder", ...) could not be claimed. */
const notAClaimText = (outputDir, name, what) =>
  `could not claim ${name}: ${claimPath(outputDir, name)} ${what}, not a claim file; remove it and start the job again`;

/**
 * Runs one job to its end: each panorama uploads its own image at names[panoid] (default same.jpg) and reports a row
 * naming rowNames[panoid] (default that name); `beforeEnd` runs once every task is done. Returns the upload replies
 * by panoid, and the ended job.
 */
async function runJob(url, node, outputDir, panoids, { overwrite = false, names = {}, rowNames = {}, beforeEnd } = {}) {
  const job = await createJob(url, googleJob(outputDir, panoids, { overwrite }));
  const replies = {};
  await nodeCall(url, node, 'heartbeat', heartbeat());
  for (let task = await lease(url, node); task; task = await leaseNow(url, node)) {
    const { panoid } = task.payload;
    const name = names[panoid] ?? 'same.jpg';
    replies[panoid] = await upload(url, node, task.taskId, encodeURIComponent(name), image(panoid));
    assert.equal(replies[panoid].status, 200, JSON.stringify(replies[panoid].body));
    const row = manifestRow(panoid, rowNames[panoid] ?? name);
    assert.equal((await postResult(url, node, task.taskId, taskResult(row))).status, 200);
  }
  await beforeEnd?.();
  // An earlier job of the folder whose end still waits is ended first: this one's end follows it.
  const ended = await endedJob(url, job.jobId);
  assert.ok(isFinishedJob(ended.state));
  return { replies, job: ended };
}

/**
 * What users rely on after any runs into a folder: each success or exists row names a file holding its own panorama's
 * image, no two panoramas' rows name one file, and the manifest holds what a local run's end leaves: the last run's
 * rows, one per panorama, then the earlier runs' rows still worth keeping (`runs`: each run's panoids, in order; a
 * panorama recorded again later, one that `failed`, and the `dropped` ones whose names a later run took over leave
 * none), then what is left of the `rowsBefore` rows that were there already. Returns the rows, and those left of them.
 */
function assertFolderKept(outputDir, runs, label, { rowsBefore = 0, dropped = [], failed = () => false } = {}) {
  const rows = manifestRows(outputDir);
  const later = new Set();
  let at = 0;
  for (const [i, panoids] of [...runs].reverse().entries()) {
    const kept = i === 0 ? panoids : panoids.filter((p) => !later.has(p) && !dropped.includes(p) && !failed(p));
    const ran = rows.slice(at, at + kept.length).map((row) => row.panoid);
    assert.deepEqual(ran.sort(), [...kept].sort(), `${label}: one row per panorama of each run`);
    at += kept.length;
    panoids.forEach((p) => later.add(p));
  }
  const before = rows.slice(at);
  assert.ok(before.length <= rowsBefore && before.every((row) => !later.has(row.panoid)), `${label}: no other rows`);
  const holders = new Map();
  for (const row of rows.filter((r) => r.status === 'success' || r.status === 'exists')) {
    const name = normalizeName(row.filename);
    const file = path.join(outputDir, name);
    assert.ok(fs.lstatSync(file).isFile(), `${label}: ${name} is a file`);
    assert.deepEqual(readFileSync(file), image(row.panoid), `${label}: ${name} holds ${row.panoid}`);
    assert.ok((holders.get(name) ?? row.panoid) === row.panoid, `${label}: ${name} is named for two panoramas`);
    holders.set(name, row.panoid);
  }
  return { rows, before };
}

test('a file recorded for one panorama is replaced by no other, across runs, spellings and writers', { timeout: 300_000 }, async (t) => {
  // The cases run against a service in a process of its own, so one that hangs on what it finds in a folder fails
  // by the timeout rather than stopping the tests; those that change this process's fs calls run in it.
  const withNode = async (service) => {
    const node = await registerNode(service.url);
    await nodeCall(service.url, node, 'heartbeat', heartbeat());
    return { url: service.url, node };
  };
  const services = {
    own: await withNode(await startService(t, { env: { GARVIK_WORKER_PAIRING_CODE: CODE } })),
    inProcess: await withNode(await startInProcess(t)),
  };
  const dataDir = tempDir(t);
  const linkless = () => {
    const error = Object.assign(new Error('EPERM: operation not permitted, link'), { code: 'EPERM' });
    t.mock.method(fs, 'linkSync', () => {
      throw error;
    });
  };
  const localRows = (rows) => [MANIFEST_COLUMNS.join(','), ...rows.map(([p, name]) => manifestLine(manifestRow(p, name)))]
    .map((line) => `${line}\n`).join('');
  const localRow = (panoid, filename) => localRows([[panoid, filename]]);
  const removeSame = (dir) => fs.rmSync(path.join(dir, 'same.jpg'));
  const cases = [
    {
      label: 'a second job, overwrite off',
      runs: [[['pa']], [['pb']]],
      expect: { pb: earlierText('same.jpg', 'pa') },
      claims: { 'same.jpg': 'pa' },
    },
    { label: 'a second job, overwrite on', runs: [[['pa']], [['pb'], { overwrite: true }]], expect: { pb: earlierText('same.jpg', 'pa') } },
    {
      label: 'a second job holding the first one\'s panorama',
      runs: [[['pa']], [['pa', 'pb']]],
      expect: { pa: 'exists', pb: heldText('same.jpg', 'pa') },
    },
    {
      label: 'a retried panorama replaces its own file, overwrite on',
      runs: [[['pa']], [['pa'], { overwrite: true }]],
      expect: {},
    },
    {
      label: 'rows name a file in other spellings',
      runs: [[['pa', 'pb'], { names: { pb: 'b.jpg' }, rowNames: { pa: './same.jpg', pb: './/b.jpg' } }], [['pc']]],
      expect: { pc: earlierText('same.jpg', 'pa') },
    },
    {
      label: 'a local run recorded the name as ./same.jpg',
      before: (dir) => {
        writeFileSync(path.join(dir, 'same.jpg'), image('pl'));
        writeFileSync(path.join(dir, 'download_manifest.csv'), localRow('pl', './same.jpg'));
      },
      rowsBefore: 1,
      runs: [[['pa'], { overwrite: true }]],
      expect: { pa: earlierText('same.jpg', 'pl') },
    },
    {
      label: 'a dangling link at the name',
      before: (dir) => symlinkSync(path.join(dir, 'nowhere.jpg'), path.join(dir, 'same.jpg')),
      runs: [[['pa']]],
      expect: {},
      after: (dir) => assert.ok(!existsSync(path.join(dir, 'nowhere.jpg')), 'the link is replaced, not followed'),
    },
    {
      label: 'a link to an image elsewhere',
      before: (dir) => {
        writeFileSync(path.join(dir, '..', 'elsewhere.jpg'), image('px'));
        symlinkSync(path.join(dir, '..', 'elsewhere.jpg'), path.join(dir, 'same.jpg'));
      },
      runs: [[['pa']]],
      expect: {},
      after: (dir) => assert.deepEqual(readFileSync(path.join(dir, '..', 'elsewhere.jpg')), image('px')),
    },
    {
      label: 'a text file at the name',
      before: (dir) => writeFileSync(path.join(dir, 'same.jpg'), 'not an image'),
      runs: [[['pa']]],
      expect: {},
    },
    {
      label: 'an empty file at the name',
      before: (dir) => writeFileSync(path.join(dir, 'same.jpg'), ''),
      runs: [[['pa']]],
      expect: {},
    },
    {
      label: 'an image nobody claimed, overwrite off',
      before: (dir) => writeFileSync(path.join(dir, 'same.jpg'), image('pa')),
      runs: [[['pa', 'pb']]],
      expect: { pa: 'exists', pb: heldText('same.jpg', 'pa') },
    },
    {
      label: 'a claim another writer made',
      before: (dir) => {
        writeFileSync(path.join(dir, 'same.jpg'), image('pw'));
        putClaim(dir, 'same.jpg', 'pw\nsame.jpg\n');
      },
      runs: [[['pa'], { overwrite: true }]],
      expect: { pa: earlierText('same.jpg', 'pw') },
      after: (dir) => assert.deepEqual(readFileSync(path.join(dir, 'same.jpg')), image('pw')),
    },
    // A name whose file was removed is taken over, and the rows that recorded it for another panorama go with it.
    ...[false, true].flatMap((overwrite) => [
      {
        label: `a name taken over from an earlier job after its file was removed, overwrite ${overwrite}`,
        runs: [[['pa', 'pc'], { names: { pc: 'c.jpg' } }], [['pb'], { overwrite, before: removeSame }]],
        dropped: ['pa'],
        expect: {},
        claims: { 'same.jpg': 'pb', 'c.jpg': 'pc' },
      },
      {
        label: `a name taken over from a local run after its file was removed, overwrite ${overwrite}`,
        before: (dir) => {
          writeFileSync(path.join(dir, 'c.jpg'), image('pm'));
          writeFileSync(path.join(dir, 'download_manifest.csv'), localRows([['pl', './same.jpg'], ['pm', 'c.jpg']]));
          putClaim(dir, 'same.jpg', 'pl\nsame.jpg\n');
        },
        rowsBefore: 1,
        runs: [[['pa'], { overwrite }]],
        expect: {},
        claims: { 'same.jpg': 'pa' },
      },
    ]),
    // A claim damaged or lost while its file stays is given back to the holder the manifest records.
    ...[
      ['emptied', ''],
      ['cut short', 'pa\nsam'],
      ['filled with garbage', Buffer.from(Array.from({ length: 200 }, (_, i) => 0x80 + (i % 0x7f)))],
      ['over 4 KiB', `pa\nsame.jpg\n${'x'.repeat(5000)}`],
      ['given Windows line ends', 'pa\r\nsame.jpg\r\n', [0, 'pa\r\nsame.jpg\r\n']],
      ['naming another name', 'px\nnot-this.jpg\n', [1, 'pa\nsame.jpg\n']],
      ['deleted alone', null],
      ['deleted with the whole .garvik folder', '.garvik'],
    ].flatMap(([what, content, [slot, claim] = [0, 'pa\nsame.jpg\n']]) => [false, true].map((overwrite) => ({
      label: `a claim ${what} while the manifest records its holder, overwrite ${overwrite}`,
      runs: [[['pa']], [['pb'], { overwrite, before: (dir) => {
        if (content === null) fs.rmSync(claimPath(dir, 'same.jpg'));
        else if (content === '.garvik') fs.rmSync(path.join(dir, '.garvik'), { recursive: true });
        else writeFileSync(claimPath(dir, 'same.jpg'), content);
      } }]],
      expect: { pb: earlierText('same.jpg', 'pa') },
      after: (dir) => assert.equal(readFileSync(claimPath(dir, 'same.jpg', slot), 'utf8'), claim, 'the claim is pa\'s again'),
    }))),
    {
      label: 'a .seeded mark that is a link to a FIFO',
      before: (dir) => {
        writeFileSync(path.join(dir, 'same.jpg'), image('pl'));
        writeFileSync(path.join(dir, 'download_manifest.csv'), localRow('pl', 'same.jpg'));
        mkfifo(path.join(dir, '..', 'fifo'));
        mkdirSync(path.join(dir, '.garvik', 'claims'), { recursive: true });
        symlinkSync(path.join(dir, '..', 'fifo'), path.join(dir, '.garvik', 'claims', '.seeded'));
      },
      rowsBefore: 1,
      runs: [[['pa'], { overwrite: true }]],
      expect: { pa: earlierText('same.jpg', 'pl') },
      claims: { 'same.jpg': 'pl' },
    },
    {
      label: 'a claim whose file is gone',
      before: (dir) => putClaim(dir, 'same.jpg', 'pw\nsame.jpg\n'),
      runs: [[['pa']]],
      expect: {},
      claims: { 'same.jpg': 'pa' },
    },
    {
      label: 'a void claim',
      before: (dir) => {
        writeFileSync(path.join(dir, 'same.jpg'), image('pw'));
        putClaim(dir, 'same.jpg', 'pw\n');
      },
      runs: [[['pa'], { overwrite: true }]],
      expect: {},
      claims: { 'same.jpg': 'pa' },
    },
    {
      label: 'a claim of another name in the hash\'s file',
      before: (dir) => putClaim(dir, 'same.jpg', 'pw\nother.jpg\n'),
      runs: [[['pa', 'pb']]],
      expect: { pb: heldText('same.jpg', 'pa') },
      after: (dir) => assert.equal(readFileSync(claimPath(dir, 'same.jpg', 1), 'utf8'), 'pa\nsame.jpg\n'),
    },
    {
      label: 'a file system without hard links',
      inProcess: true,
      before: linkless,
      runs: [[['pa', 'pb']], [['pc'], { overwrite: true }]],
      expect: { pb: heldText('same.jpg', 'pa'), pc: earlierText('same.jpg', 'pa') },
    },
    // What stands in a claim's place is read, never followed or waited on: the panorama fails at once saying so.
    ...[
      ['a dangling link', 'is a symbolic link', (dir) => (file) => symlinkSync(path.join(dir, 'nowhere'), file)],
      [
        'a link to a claim of the panorama elsewhere',
        'is a symbolic link',
        (dir) => (file) => {
          writeFileSync(path.join(dir, '..', 'elsewhere.claim'), 'pa\nsame.jpg\n');
          symlinkSync(path.join(dir, '..', 'elsewhere.claim'), file);
        },
      ],
      ['a FIFO', 'is not a regular file', () => mkfifo],
      ['a folder', 'is a folder', () => (file) => mkdirSync(file)],
    ].map(([what, text, make]) => ({
      label: `${what} in a claim's place`,
      before: (dir) => putClaim(dir, 'same.jpg', make(dir)),
      runs: [[['pa', 'pb'], { names: { pb: 'b.jpg' } }]],
      expect: (dir) => ({ pa: notAClaimText(dir, 'same.jpg', text) }),
      after: (dir) => assert.ok(!existsSync(path.join(dir, 'same.jpg')), 'nothing is written at the name'),
    })),
    {
      label: 'a FIFO among the claims a manifest seeds',
      before: (dir) => {
        writeFileSync(path.join(dir, 'same.jpg'), image('pl'));
        writeFileSync(path.join(dir, 'other.jpg'), image('pm'));
        writeFileSync(path.join(dir, 'download_manifest.csv'), localRows([['pl', 'same.jpg'], ['pm', 'other.jpg']]));
        putClaim(dir, 'same.jpg', mkfifo);
      },
      rowsBefore: 2,
      runs: [[['pa'], { overwrite: true }]],
      expect: (dir) => ({ pa: notAClaimText(dir, 'same.jpg', 'is not a regular file') }),
      claims: { 'other.jpg': 'pm' },
    },
    {
      label: 'every claim file of the name holding another name',
      before: (dir) => {
        for (let n = 0; n < 64; n += 1) putClaim(dir, 'same.jpg', `pw\nother-${n}.jpg\n`, n);
      },
      runs: [[['pa']]],
      expect: { pa: 'could not claim same.jpg: too many names share its hash' },
    },
    {
      label: 'a claim put back as soon as it is taken over',
      inProcess: true,
      before: (dir) => {
        putClaim(dir, 'same.jpg', 'pw\nsame.jpg\n');
        const unlink = fs.unlinkSync;
        t.mock.method(fs, 'unlinkSync', (file) => (file.endsWith('.claim') ? undefined : unlink(file)));
      },
      runs: [[['pa']]],
      expect: { pa: 'could not claim same.jpg: its claim keeps changing' },
    },
  ];
  for (const { label, before, runs, expect, claims, after, rowsBefore = 0, dropped, inProcess } of cases) {
    const { url, node } = inProcess ? services.inProcess : services.own;
    const outputDir = path.join(dataDir, label.replace(/\W+/g, '-'), 'out');
    mkdirSync(outputDir, { recursive: true });
    before?.(outputDir);
    const replies = {};
    let job;
    for (const [panoids, options] of runs) {
      options?.before?.(outputDir);
      const ran = await runJob(url, node, outputDir, panoids, options);
      Object.assign(replies, ran.replies);
      job = ran.job;
    }
    t.mock.restoreAll();
    const health = await call(url, 'GET', '/health', { signal: AbortSignal.timeout(5000) });
    assert.equal(health.status, 200, `${label}: /health answers`);
    const expected = typeof expect === 'function' ? expect(outputDir) : expect;
    const failed = (panoid) => !['success', 'exists', undefined].includes(expected[panoid]);
    const { rows, before: left } = assertFolderKept(outputDir, runs.map(([panoids]) => panoids), label,
      { rowsBefore, dropped, failed });
    const last = new Map(rows.map((row) => [row.panoid, row]));
    for (const [panoid, row] of last) {
      if (left.includes(row)) continue;
      const wanted = expected[panoid] ?? 'success';
      if (wanted === 'success' || wanted === 'exists') {
        assert.equal(row.status, wanted, `${label}: ${panoid}`);
        continue;
      }
      const { status, stage, filename, depthMapStatus, error } = row;
      assert.deepEqual({ status, stage, filename, depthMapStatus, error },
        { status: 'failed', stage: 'write', filename: '', depthMapStatus: 'disabled', error: wanted }, `${label}: ${panoid}`);
      assert.equal(replies[panoid].body.artifact.refused, wanted, `${label}: ${panoid}'s upload reply`);
      const failure = job.failures.find((f) => f.panoid === panoid);
      if (failure) assert.equal(failure.attempts, 1, `${label}: ${panoid} failed at once`);
    }
    for (const [name, panoid] of Object.entries(claims ?? {})) {
      assert.equal(readFileSync(claimPath(outputDir, name), 'utf8'), `${panoid}\n${name}\n`, `${label}: claim`);
    }
    assert.deepEqual(readdirSync(outputDir).filter((f) => f.endsWith('.part')), [], `${label}: no temporary files`);
    after?.(outputDir);
  }
});

/**
 * Holds `folder`'s lock as a local job does (flock on .garvik/folder.lock), saying `holder` in the file, until
 * release() or the end of the test; killed if still held after 60 s.
 */
async function holdFolderLock(t, folder, holder) {
  const file = path.join(folder, '.garvik', 'folder.lock');
  mkdirSync(path.dirname(file), { recursive: true });
  const child = spawn('flock', ['--nonblock', file, 'sh', '-c', 'echo locked; exec cat >/dev/null'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const bound = setTimeout(() => child.kill('SIGKILL'), 60_000);
  const release = async () => {
    child.stdin.end();
    await exited;
    clearTimeout(bound);
  };
  t.after(release);
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    exited.then((code) => reject(new Error(`flock ended (${code}) before it held ${file}`)));
  });
  writeFileSync(file, `${holder}\n`);
  return { release };
}

const busyText = (folder, holder) =>
  `${folder} is being written by another job (${holder}); wait until it ends, or choose another output folder`;

test('a job is refused a folder another job writes, until that job ends', async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const outputDir = path.join(dataDir, 'out');
  const local = await holdFolderLock(t, outputDir, 'garvik pid 4242');
  const refused = await call(url, 'POST', JOBS, { json: googleJob(outputDir, ['pa']), headers: pairing() });
  assert.equal(refused.status, 409);
  assert.deepEqual(refused.body, { error: 'output_folder_busy', message: busyText(outputDir, 'garvik pid 4242') });
  assert.deepEqual((await call(url, 'GET', JOBS)).body, { jobs: [] }, 'nothing was created');
  await local.release();

  // A second job of this service into the folder waits for the first to end, as a local one would.
  const first = await createJob(url, googleJob(outputDir, ['pa']));
  const lockFile = readFileSync(path.join(outputDir, '.garvik', 'folder.lock'), 'utf8');
  assert.equal(lockFile, `garvik-controller pid ${process.pid}\n`);
  const second = await call(url, 'POST', JOBS, { json: googleJob(`${outputDir}/`, ['pb']), headers: pairing() });
  assert.equal(second.status, 409);
  assert.equal(second.body.message, busyText(outputDir, lockFile.trim()));
  await call(url, 'POST', `${JOBS}/${first.jobId}/cancel`, { headers: pairing() });
  const third = await createJob(url, googleJob(outputDir, ['pb']));
  assert.equal(third.state, 'queued');
});

test('a row whose write failed does not come back over the panorama that took its name since', async (t) => {
  const first = await startInProcess(t);
  const { dataDir, clock } = first;
  const outputDir = path.join(dataDir, 'out');
  const node = await registerNode(first.url);
  await nodeCall(first.url, node, 'heartbeat', heartbeat());
  const job = await createJob(first.url, googleJob(outputDir, ['pa']));
  // While pa's row is due, a folder in the manifest's place keeps it from being written.
  const manifest = path.join(outputDir, 'download_manifest.csv');
  mkdirSync(manifest);
  const task = await lease(first.url, node);
  assert.equal((await upload(first.url, node, task.taskId, 'same.jpg', image('pa'))).status, 200);
  assert.equal((await postResult(first.url, node, task.taskId, taskResult(manifestRow('pa', 'same.jpg')))).status, 200);
  // Its only panorama is not recorded: the job does not read as ended, its row is on its way, and it says why.
  const unwritten = await getJob(first.url, job.jobId);
  assert.deepEqual([unwritten.state, unwritten.progress.leased, unwritten.progress.failed, unwritten.failures],
    ['running', 1, 0, []]);
  assert.ok(unwritten.waiting.includes(unusableText(outputDir, 'download_manifest.csv')), unwritten.waiting);
  fs.rmSync(manifest, { recursive: true });
  fs.rmSync(path.join(outputDir, 'same.jpg'));
  // pa's job ends first, once its end is tried again: pb's job, a later one into the folder, ends after it.
  await runJob(first.url, node, outputDir, ['pb'], { beforeEnd: () => (clock.now += 60_000) });
  await first.stop();

  await startInProcess(t, {}, { dataDir, clock });
  assertFolderKept(outputDir, [['pa'], ['pb']], 'after the restart', { dropped: ['pa'] });
});

test('a FIFO in the manifest\'s place holds up no request', { timeout: 60_000 }, async (t) => {
  // A service of its own process: one stuck on the FIFO fails by the timeouts rather than stopping the tests.
  const { url } = await startService(t, { env: { GARVIK_WORKER_PAIRING_CODE: CODE } });
  const quick = { signal: AbortSignal.timeout(10_000) };
  const outputDir = path.join(tempDir(t), 'out');
  mkdirSync(outputDir);
  mkfifo(path.join(outputDir, 'download_manifest.csv'));
  const refused = await call(url, 'POST', JOBS, { json: googleJob(outputDir, ['pa']), headers: pairing(), ...quick });
  assert.deepEqual([refused.status, refused.body],
    [409, { error: 'output_folder_unusable', message: unusableText(outputDir, 'download_manifest.csv') }]);

  // Seeded before the FIFO came: the job runs, and its row waits for a manifest it can write.
  rmSync(path.join(outputDir, 'download_manifest.csv'));
  const job = await createJob(url, googleJob(outputDir, ['pa']));
  mkfifo(path.join(outputDir, 'download_manifest.csv'));
  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const task = await lease(url, node);
  assert.equal((await upload(url, node, task.taskId, 'pa.jpg', image('pa'))).status, 200);
  const result = await call(url, 'POST', node.endpoints.result.replace('{taskId}', task.taskId), {
    json: taskResult(manifestRow('pa', 'pa.jpg')),
    headers: { 'x-garvik-node-token': node.nodeToken },
    ...quick,
  });
  assert.equal(result.status, 200);
  const waits = (await call(url, 'GET', `${JOBS}/${job.jobId}`, quick)).body;
  assert.deepEqual([waits.state, waits.failures], ['running', []], 'its row waits');
  assert.ok(waits.waiting.includes(unusableText(outputDir, 'download_manifest.csv')), 'the job says why');
  assert.equal((await call(url, 'GET', '/health', quick)).status, 200);
});


test('a folder whose .garvik is no folder gets no job, and a job whose folder records became unusable waits after a restart', async (t) => {
  const first = await startInProcess(t);
  const { url, dataDir, clock } = first;
  const kinds = [
    ['a file', (file) => writeFileSync(file, 'notes')],
    [
      'a link to a folder',
      (file, elsewhere) => {
        mkdirSync(elsewhere);
        symlinkSync(elsewhere, file);
      },
    ],
    ['a dangling link', (file, elsewhere) => symlinkSync(elsewhere, file)],
    ['a FIFO', mkfifo],
  ];
  for (const [what, make] of kinds) {
    const outputDir = path.join(dataDir, what.replace(/\W+/g, '-'));
    mkdirSync(outputDir);
    make(path.join(outputDir, '.garvik'), `${outputDir}-elsewhere`);
    const reply = await call(url, 'POST', JOBS, { json: googleJob(`${outputDir}/`, ['pa']), headers: pairing() });
    assert.deepEqual([reply.status, reply.body], [409, { error: 'output_folder_unusable', message: unusableText(outputDir) }], what);
    assert.deepEqual(readdirSync(outputDir), ['.garvik'], `${what}: nothing is created`);
  }
  assert.deepEqual(readdirSync(path.join(dataDir, 'a-link-to-a-folder-elsewhere')), [], 'the link is not followed');
  assert.deepEqual((await call(url, 'GET', JOBS)).body, { jobs: [] });

  const outputDir = path.join(dataDir, 'out');
  const job = await createJob(url, googleJob(outputDir, ['pa']));
  const node = await registerNode(url);
  const task = await lease(url, node);
  await first.stop();
  fs.rmSync(path.join(outputDir, '.garvik'), { recursive: true });
  writeFileSync(path.join(outputDir, '.garvik'), 'notes');
  const second = await startInProcess(t, {}, { dataDir, clock });
  assert.ok(second.logs.includes(`distributed job ${job.jobId} waits: ${unusableText(outputDir)}`), second.logs.join('\n'));
  assert.equal((await call(second.url, 'GET', '/health')).status, 200);
  await nodeCall(second.url, node, 'heartbeat', heartbeat());
  const waiting = await upload(second.url, node, task.taskId, 'pa.jpg', image('pa'));
  assert.equal(waiting.status, 503);
  assert.ok(waiting.body.message.startsWith(unusableText(outputDir)), waiting.body.message);
  assert.equal(readFileSync(path.join(outputDir, '.garvik'), 'utf8'), 'notes');
  await second.stop();

  // So does one whose manifest became a FIFO: it is named, and not waited on.
  fs.rmSync(path.join(outputDir, '.garvik'));
  mkfifo(path.join(outputDir, 'download_manifest.csv'));
  const third = await startInProcess(t, {}, { dataDir, clock });
  const manifestText = unusableText(outputDir, 'download_manifest.csv');
  assert.ok(third.logs.includes(`distributed job ${job.jobId} waits: ${manifestText}`), third.logs.join('\n'));
  await nodeCall(third.url, node, 'heartbeat', heartbeat());
  const still = await upload(third.url, node, task.taskId, 'pa.jpg', image('pa'));
  assert.equal(still.status, 503);
  assert.ok(still.body.message.startsWith(manifestText), still.body.message);
});

test('a job reads as ended only once its folder is free for the next writer', async (t) => {
  // The service's locks are slow to let go, as on a loaded machine: each keeps the folder 200 ms after it is told
  // to end.
  const close = fs.close;
  const locks = [];
  let slowed = 0;
  const openSync = fs.openSync;
  t.mock.method(fs, 'openSync', (file, ...rest) => {
    const fd = openSync(file, ...rest);
    if (String(file).endsWith('folder.lock')) locks.push(fd);
    return fd;
  });
  t.mock.method(fs, 'close', (fd, done) => {
    if (!locks.includes(fd)) return close(fd, done);
    locks.splice(locks.indexOf(fd), 1);
    slowed += 1;
    return setTimeout(() => close(fd, done), 200);
  });
  syncBuiltinESMExports();
  t.after(() => {
    t.mock.restoreAll();
    syncBuiltinESMExports();
  });
  const { url, dataDir } = await startInProcess(t);
  const node = await registerNode(url);
  const folderFree = (dir) =>
    spawnSync('flock', ['--nonblock', path.join(dir, '.garvik', 'folder.lock'), 'true'], { timeout: 5000 }).status === 0;
  // Asks for the job, by itself and in the list, until it reads as ended; the folder must be free the moment it does.
  const untilEnded = async (jobId, outputDir) => {
    for (let ask = 0; ask < 400; ask += 1) {
      const job = ask % 2 ? await getJob(url, jobId) : (await call(url, 'GET', JOBS)).body.jobs.find((j) => j.jobId === jobId);
      if (isFinishedJob(job.state)) {
        assert.ok(folderFree(outputDir), `${job.state} while its folder is held`);
        return job.state;
      }
    }
    return assert.fail(`job ${jobId} never read as ended`);
  };
  for (let round = 0; round < 5; round += 1) {
    const outputDir = path.join(dataDir, `out${round}`);
    const job = await createJob(url, googleJob(outputDir, ['pa']));
    await nodeCall(url, node, 'heartbeat', heartbeat());
    const task = await lease(url, node);
    assert.equal((await upload(url, node, task.taskId, 'pa.jpg', image('pa'))).status, 200);
    const ended = untilEnded(job.jobId, outputDir);
    assert.equal((await postResult(url, node, task.taskId, taskResult(manifestRow('pa', 'pa.jpg')))).status, 200);
    assert.equal(await ended, 'completed');

    const next = await createJob(url, googleJob(outputDir, ['pb']));
    const cancelled = await call(url, 'POST', `${JOBS}/${next.jobId}/cancel`, { headers: pairing() });
    assert.equal(cancelled.body.state, 'cancelled');
    assert.ok(folderFree(outputDir), 'cancelled while its folder is held');
  }
  assert.ok(slowed >= 10, `every lock let go slowly (${slowed})`);
});

test('after a restart a job whose end is still owed reads as not ended until its end is in its folder', async (t) => {
  const first = await startInProcess(t);
  const { dataDir, clock } = first;
  const outputDir = path.join(dataDir, 'out');
  const manifest = path.join(outputDir, 'download_manifest.csv');
  mkdirSync(outputDir);
  // An earlier run's failed row of pa, which the job's end drops: until then the manifest holds pa twice.
  const earlier = manifestLine(manifestRow('pa', '', { status: 'failed', error: 'no luck' }));
  writeFileSync(manifest, `${MANIFEST_COLUMNS.join(',')}\n${earlier}\n`);
  const node = await registerNode(first.url);
  await nodeCall(first.url, node, 'heartbeat', heartbeat());
  const job = await createJob(first.url, googleJob(outputDir, ['pa', 'pb']));
  t.after(() => {
    mergeHooks.beforeMerge = null;
  });
  // The end is cut short before its rewrite, as a stop would cut it.
  mergeHooks.beforeMerge = () => {
    mergeHooks.beforeMerge = null;
    throw new Error('stopped before the rewrite');
  };
  for (const panoid of ['pa', 'pb']) {
    const task = await lease(first.url, node);
    assert.equal((await upload(first.url, node, task.taskId, `${panoid}.jpg`, image(panoid))).status, 200);
    assert.equal((await postResult(first.url, node, task.taskId, taskResult(manifestRow(panoid, `${panoid}.jpg`)))).status, 200);
  }
  assert.equal((await getJob(first.url, job.jobId)).state, 'running');
  await first.stop();

  // Started again, its start's work held at the end's rewrite: the service answers meanwhile.
  let reached;
  let release;
  const atRewrite = new Promise((resolve) => { reached = resolve; });
  const held = new Promise((resolve) => { release = resolve; });
  mergeHooks.beforeMerge = async () => {
    mergeHooks.beforeMerge = null;
    reached();
    await held;
  };
  const config = loadConfig({ HOME: dataDir, PORT: '0', GARVIK_WORKER_PAIRING_CODE: CODE });
  const db = openDatabase(path.join(dataDir, 'controller.sqlite3'));
  const second = await createApp({ config, db, now: () => clock.now });
  const started = second.listen(0, '127.0.0.1');
  t.after(async () => {
    release();
    await started.catch(() => {});
    await second.close();
    db.close();
  });
  await atRewrite;
  const url = `http://127.0.0.1:${second.server.address().port}`;
  const early = await getJob(url, job.jobId);
  assert.deepEqual([early.state, early.finishedAtMillis, early.waiting, early.failures],
    ['running', null, endWrittenText(outputDir), []]);
  assert.deepEqual((await call(url, 'GET', JOBS)).body.jobs.map((j) => [j.jobId, j.state]), [[job.jobId, 'running']]);
  assert.equal(readFileSync(manifest, 'utf8').split('\n')[1], earlier, 'the end is not in the folder yet');

  release();
  await started;
  const ended = await getJob(url, job.jobId);
  assert.deepEqual([ended.state, ended.waiting, ended.progress.completed], ['completed', undefined, 2]);
  const rows = readFileSync(manifest, 'utf8').split('\n').filter(Boolean).slice(1);
  assert.deepEqual(rows.map((line) => line.split(',')[7]), ['pa', 'pb']);
});

test('after a restart into a busy folder uploads wait for it, and no attempt is lost', async (t) => {
  const first = await startInProcess(t);
  const { clock, dataDir } = first;
  const outputDir = path.join(dataDir, 'out');
  const job = await createJob(first.url, googleJob(outputDir, ['pa', 'pb']));
  const node = await registerNode(first.url);
  const a = await lease(first.url, node);
  await first.stop();
  const local = await holdFolderLock(t, outputDir, 'garvik-tui pid 77');

  const second = await startInProcess(t, {}, { dataDir, clock });
  const { url, app } = second;
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const busy = await upload(url, node, a.taskId, 'same.jpg', image('pa'));
  assert.equal(busy.status, 503);
  assert.equal(busy.headers.get('retry-after'), '10');
  assert.equal(busy.body.error, 'output_folder_busy');
  assert.ok(busy.body.message.startsWith(busyText(outputDir, 'garvik-tui pid 77')), busy.body.message);
  assert.ok(!existsSync(path.join(outputDir, 'same.jpg')));
  assert.equal(await leaseNow(url, node), null, 'no task of the job is handed out while its folder is busy');
  // The worker gives the task up; that try does not count against it.
  assert.equal((await postResult(url, node, a.taskId, failureReport('upload refused: folder busy'))).status, 200);
  const attempts = app.db.prepare('SELECT attempts FROM distributed_tasks WHERE task_id = ?').pluck();
  assert.equal(attempts.get(a.taskId), 0);

  await local.release();
  clock.now += 5_001;
  let task = null;
  for (let round = 0; round < 200 && !task; round += 1) {
    task = await leaseNow(url, node);
    if (!task) await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.equal(task?.taskId, a.taskId, 'once the folder is free the job goes on');
  assert.equal(readFileSync(path.join(outputDir, '.garvik', 'folder.lock'), 'utf8'), `garvik-controller pid ${process.pid}\n`);
  for (let next = task; next; next = await leaseNow(url, node)) {
    const { panoid } = next.payload;
    assert.equal((await upload(url, node, next.taskId, `${panoid}.jpg`, image(panoid))).status, 200);
    assert.equal((await postResult(url, node, next.taskId, taskResult(manifestRow(panoid, `${panoid}.jpg`)))).status, 200);
  }
  assert.equal((await getJob(url, job.jobId)).state, 'completed');
  assertFolderKept(outputDir, [['pa', 'pb']], 'after the wait');
});

test('a claim made for an upload that could not be placed is given up', async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const outputDir = path.join(dataDir, 'out');
  await createJob(url, googleJob(outputDir, ['pa', 'pb'], { overwrite: true }));
  const node = await registerNode(url);
  const [a, b] = [await lease(url, node), await lease(url, node)];
  const rename = fs.renameSync;
  const failing = t.mock.method(fs, 'renameSync', () => {
    throw Object.assign(new Error('EIO: i/o error, rename'), { code: 'EIO' });
  });
  assert.equal((await upload(url, node, a.taskId, 'same.jpg', image('pa'))).status, 500);
  failing.mock.restore();
  assert.ok(!existsSync(claimPath(outputDir, 'same.jpg')), 'pa placed nothing, so it holds nothing');
  assert.equal(fs.renameSync, rename);
  const placed = await upload(url, node, b.taskId, 'same.jpg', image('pb'));
  assert.deepEqual(placed.body, { artifact: { path: path.join(outputDir, 'same.jpg') } });
  assert.equal(readFileSync(claimPath(outputDir, 'same.jpg'), 'utf8'), 'pb\nsame.jpg\n');
});

test('a claim lost or damaged between two uploads of one job never hands the job\'s own name to its next panorama', async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const cases = [
    { label: 'the claims folder removed', harm: (outputDir) => rmSync(path.join(outputDir, '.garvik', 'claims'), { recursive: true }) },
    { label: 'the claim emptied', harm: (outputDir) => writeFileSync(claimPath(outputDir, 'same.jpg'), '') },
    { label: 'the claim removed, overwrite on', overwrite: true, harm: (outputDir) => rmSync(claimPath(outputDir, 'same.jpg')) },
    // Its image removed as well: the name stays A's for the rest of the job, as its row will say.
    { label: 'the claim and the image removed', harm: (outputDir) => {
      rmSync(claimPath(outputDir, 'same.jpg'));
      rmSync(path.join(outputDir, 'same.jpg'));
    }, gone: true },
  ];
  for (const { label, harm, overwrite = false, gone = false } of cases) {
    const outputDir = path.join(dataDir, label.replace(/\W+/g, '-'));
    const job = await createJob(url, googleJob(outputDir, ['pa', 'pb'], { overwrite }));
    const [a, b] = [await lease(url, node), await lease(url, node)];
    assert.equal((await upload(url, node, a.taskId, 'same.jpg', image('pa'))).status, 200, label);
    harm(outputDir);
    const refused = await upload(url, node, b.taskId, 'same.jpg', image('pb'));
    assert.equal(refused.status, 200, label);
    assert.equal(refused.body.artifact.refused, heldText('same.jpg', 'pa'), label);
    for (const task of [a, b]) {
      const posted = await postResult(url, node, task.taskId, taskResult(manifestRow(task.payload.panoid, 'same.jpg')));
      assert.equal(posted.status, 200, label);
    }
    assert.equal(existsSync(path.join(outputDir, 'same.jpg')), !gone, label);
    if (!gone) assert.deepEqual(readFileSync(path.join(outputDir, 'same.jpg')), image('pa'), label);
    assert.equal(readFileSync(claimPath(outputDir, 'same.jpg'), 'utf8'), 'pa\nsame.jpg\n', `${label}: written again for A`);
    const rows = manifestRows(outputDir).map(({ panoid, status, filename }) => [panoid, status, filename]);
    assert.deepEqual(rows, [['pa', 'success', 'same.jpg'], ['pb', 'failed', '']], label);
    const ended = await getJob(url, job.jobId);
    assert.equal(ended.state, 'completed_with_errors', label);
  }
});
