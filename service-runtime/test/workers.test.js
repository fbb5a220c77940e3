import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  call,
  heartbeat,
  nodeCall,
  registerNode,
  registration,
  runService,
  startInProcess,
  startService,
  tempDir,
} from './support/service.js';

const CODE = 'TEST-CODE';
const WORKERS = '/v1/distributed/workers';
const pairingHeader = (code) => ({ 'x-garvik-pairing-code': code });

async function listWorkers(base) {
  const reply = await call(base, 'GET', WORKERS);
  assert.equal(reply.status, 200);
  return reply.body;
}

test('registration hands out a node id, a token and the protocol paths', async (t) => {
  const service = await startService(t, { env: { GARVIK_WORKER_PAIRING_CODE: CODE } });
  const node = await registerNode(service.url, { pairingCode: `  ${CODE} ` });
  assert.match(node.nodeId, /^node_[A-Za-z0-9_-]{3,80}$/);
  assert.equal(Buffer.from(node.nodeToken, 'base64url').length, 32);
  assert.deepEqual(node.endpoints, {
    heartbeat: `${WORKERS}/${node.nodeId}/heartbeat`,
    lease: `${WORKERS}/${node.nodeId}/lease`,
    result: `${WORKERS}/${node.nodeId}/tasks/{taskId}/result`,
  });
  assert.deepEqual(node.compatibility, { protocolVersion: 'p3.2', compatible: true });
  const other = await registerNode(service.url, { protocolVersion: 'p2.0', name: 'x\ngarvik controller: forged' });
  assert.notEqual(other.nodeId, node.nodeId);
  assert.equal(other.compatibility.compatible, false);

  const { workers, summary } = await listWorkers(service.url);
  assert.deepEqual(summary, { online: 2, running: 0, total: 2 });
  const listed = workers.find((w) => w.nodeId === node.nodeId);
  assert.equal(listed.name, 'Garvik Worker');
  assert.equal(listed.state, 'idle');
  assert.equal(listed.online, true);
  assert.deepEqual(listed.providers, ['google', 'mapillary']);
  assert.deepEqual(listed.capacity, { maxWorkers: 4, maxBytesPerSecond: null });
  assert.equal(listed.current, null);
  assert.equal(listed.paused, false);
  // Secrets stay out of every reply but the registration and out of the log.
  const listText = JSON.stringify(workers);
  const output = service.stdout + service.stderr;
  assert.doesNotMatch(output, /^garvik controller: forged/m, 'a client\'s text cannot start a log line');
  for (const secret of [node.nodeToken, other.nodeToken, CODE]) {
    assert.ok(!listText.includes(secret));
    assert.ok(!output.includes(secret));
  }
});

test('refused registrations add no node', async (t) => {
  const service = await startService(t, { env: { GARVIK_WORKER_PAIRING_CODE: CODE } });
  const cases = [
    [{ pairingCode: 'nope' }, 403, 'invalid_pairing_code'],
    [{ name: '' }, 400, 'invalid_request'],
    [{ name: 'n'.repeat(81) }, 400, 'invalid_request'],
    [{ providers: 'google' }, 400, 'invalid_request'],
    [{ capacity: { maxWorkers: 0, maxBytesPerSecond: null } }, 400, 'invalid_request'],
    [{ capacity: { maxWorkers: 2, maxBytesPerSecond: -5 } }, 400, 'invalid_request'],
    [{ metrics: { bytesPerSecond: '0' } }, 400, 'invalid_request'],
    [{ metrics: null }, 400, 'invalid_request'],
  ];
  for (const [overrides, status, error] of cases) {
    const reply = await call(service.url, 'POST', `${WORKERS}/register`, { json: registration(overrides) });
    assert.equal(reply.status, status, JSON.stringify(overrides));
    assert.equal(reply.body.error, error, JSON.stringify(overrides));
  }
  assert.equal((await listWorkers(service.url)).summary.total, 0);
});

test('heartbeats and leases need the token of the node the path names', async (t) => {
  const service = await startService(t, { env: { GARVIK_WORKER_PAIRING_CODE: CODE } });
  const a = await registerNode(service.url);
  const b = await registerNode(service.url);

  const own = await nodeCall(service.url, a, 'heartbeat', heartbeat());
  assert.equal(own.status, 200);
  assert.equal(own.body.controller.action, 'continue');
  assert.ok(own.body.controller.retryAfterMillis >= 100 && own.body.controller.retryAfterMillis <= 5000);
  assert.deepEqual(own.body.controllers, []);

  const refusals = [
    ['heartbeat', b.nodeToken],
    ['heartbeat', ''],
    ['heartbeat', `${a.nodeToken}x`],
    ['lease', b.nodeToken],
  ];
  for (const [endpoint, token] of refusals) {
    const reply = await nodeCall(service.url, a, endpoint, endpoint === 'lease' ? {} : heartbeat(), token);
    assert.equal(reply.status, 401, `${endpoint} with ${token === b.nodeToken ? 'a foreign' : 'a bad'} token`);
    assert.deepEqual(reply.body, { error: 'invalid_node_token' });
  }
  const unknownNode = await call(service.url, 'POST', `${WORKERS}/node_doesnotexist/heartbeat`, {
    json: heartbeat(),
    headers: { 'x-garvik-node-token': a.nodeToken },
  });
  assert.equal(unknownNode.status, 401);

  const lease = await nodeCall(service.url, a, 'lease', {});
  assert.deepEqual(lease.body, { task: null, retryAfterMillis: 1000 });
});

test('malformed heartbeats are refused without touching the node', async (t) => {
  const service = await startService(t, { env: { GARVIK_WORKER_PAIRING_CODE: CODE } });
  const node = await registerNode(service.url);
  const before = (await listWorkers(service.url)).workers[0];
  const cases = [
    { ...heartbeat(), state: 'sleeping' },
    { ...heartbeat(), metrics: { ...heartbeat().metrics, success: -1 } },
    { ...heartbeat(), metrics: { ...heartbeat().metrics, bytesPerSecond: 1.5 } },
    heartbeat('running'),
    heartbeat('running', { jobId: 'j', taskId: 7, panoid: 'p' }),
    { ...heartbeat(), version: null },
  ];
  for (const body of cases) {
    const reply = await nodeCall(service.url, node, 'heartbeat', body);
    assert.equal(reply.status, 400, JSON.stringify(body));
    assert.equal(reply.body.error, 'invalid_request');
  }
  const after = (await listWorkers(service.url)).workers[0];
  assert.equal(after.lastHeartbeatMillis, before.lastHeartbeatMillis);
});

test('a running heartbeat for a task nobody leased to the node is told to cancel it', async (t) => {
  const service = await startService(t, { env: { GARVIK_WORKER_PAIRING_CODE: CODE } });
  const node = await registerNode(service.url);
  const current = { jobId: 'job_1', taskId: 't_1', panoid: 'pano' };
  const reply = await nodeCall(service.url, node, 'heartbeat', heartbeat('running', current));
  const cancel = { action: 'cancel-current-task', jobId: 'job_1', taskId: 't_1', retryAfterMillis: 2000 };
  assert.deepEqual(reply.body, { controller: cancel, controllers: [cancel] });
});

test('pause and resume need pairing, reach the heartbeat and survive a kill -9', async (t) => {
  const dataDir = tempDir(t);
  const env = { GARVIK_WORKER_PAIRING_CODE: CODE };
  const first = await startService(t, { dataDir, env });
  const node = await registerNode(first.url);
  const pause = (code, nodeId = node.nodeId) =>
    call(first.url, 'POST', `${WORKERS}/${nodeId}/pause`, { headers: code ? pairingHeader(code) : {} });

  const wrong = await pause('nope');
  assert.equal(wrong.status, 403);
  assert.deepEqual(wrong.body, { error: 'invalid_pairing_code' });
  assert.equal((await pause(CODE, 'node_unknown1')).status, 404);
  assert.equal((await pause(CODE, 'not-a-node-id')).status, 404);

  const paused = await pause(CODE);
  assert.equal(paused.status, 200);
  assert.equal(paused.body.worker.state, 'paused');
  assert.equal(paused.body.worker.paused, true);
  assert.equal((await nodeCall(first.url, node, 'heartbeat', heartbeat())).body.controller.action, 'pause-worker');

  await first.stop('SIGKILL');
  const second = await runService({ dataDir, env });
  t.after(() => second.stop('SIGKILL'));
  const listed = (await listWorkers(second.url)).workers;
  assert.equal(listed.length, 1);
  assert.equal(listed[0].nodeId, node.nodeId);
  assert.equal(listed[0].paused, true);
  const beat = await nodeCall(second.url, node, 'heartbeat', heartbeat());
  assert.equal(beat.status, 200, 'the token still works after the restart');
  assert.equal(beat.body.controller.action, 'pause-worker');
  assert.deepEqual((await nodeCall(second.url, node, 'lease', {})).body, { task: null, retryAfterMillis: 1000 });

  // From this machine the header may be left out.
  const resumed = await call(second.url, 'POST', `${WORKERS}/${node.nodeId}/resume`);
  assert.equal(resumed.status, 200);
  assert.equal(resumed.body.worker.paused, false);
  assert.equal((await nodeCall(second.url, node, 'heartbeat', heartbeat())).body.controller.action, 'continue');
});

test('workers go offline 30 s after their last heartbeat and show what they run', async (t) => {
  const { url, app, clock } = await startInProcess(t);
  const leased = { jobId: 'job_1', taskId: 't_1', panoid: 'pano_1' };
  app.services.workers.addTaskOwner(({ task }) => task.taskId === leased.taskId);
  const node = await registerNode(url);

  const running = await nodeCall(url, node, 'heartbeat', heartbeat('running', leased));
  assert.equal(running.body.controller.action, 'continue');
  let [worker] = (await listWorkers(url)).workers;
  assert.equal(worker.state, 'running');
  assert.deepEqual(worker.current, leased);
  assert.deepEqual((await listWorkers(url)).summary, { online: 1, running: 1, total: 1 });

  clock.now += 30_000;
  [worker] = (await listWorkers(url)).workers;
  assert.equal(worker.online, true);
  assert.equal(worker.state, 'idle', 'a task no longer reported is no longer running');
  clock.now += 1;
  const { workers, summary } = await listWorkers(url);
  assert.equal(workers[0].online, false);
  assert.equal(workers[0].state, 'offline');
  assert.deepEqual(summary, { online: 0, running: 0, total: 1 });

  await nodeCall(url, node, 'heartbeat', heartbeat());
  assert.equal((await listWorkers(url)).workers[0].online, true);
});

test('why a node takes no task is listed from its last heartbeat, and only while it is online', async (t) => {
  const { url, clock } = await startInProcess(t);
  const node = await registerNode(url);
  const listed = async () => (await listWorkers(url)).workers[0].idleReason;
  assert.equal(await listed(), null, 'a worker that never said why');

  const reasons = [
    ['download proxy has no internet', 'download proxy has no internet'],
    ['  padded  ', 'padded'],
    ['   ', null],
    [null, null],
    ['x'.repeat(600), `${'x'.repeat(499)}…`],
  ];
  for (const [sent, shown] of reasons) {
    const reply = await nodeCall(url, node, 'heartbeat', { ...heartbeat(), idleReason: sent });
    assert.equal(reply.status, 200, JSON.stringify(sent));
    assert.equal(await listed(), shown, JSON.stringify(sent));
  }
  await nodeCall(url, node, 'heartbeat', { ...heartbeat(), idleReason: 'no internet' });
  await nodeCall(url, node, 'heartbeat', heartbeat());
  assert.equal(await listed(), null, 'a heartbeat without a reason clears it');

  await nodeCall(url, node, 'heartbeat', { ...heartbeat(), idleReason: 'no internet' });
  clock.now += 30_001;
  assert.equal(await listed(), null, 'an offline node tells no reason of its last life');
  const refused = await nodeCall(url, node, 'heartbeat', { ...heartbeat(), idleReason: 7 });
  assert.equal(refused.status, 400);
});

test('lease sources and heartbeat listeners of other modules are asked inside the node protocol', async (t) => {
  const { url, app } = await startInProcess(t);
  const task = { taskId: 't_9', jobId: 'job_9', type: 'image-download', payload: { panoid: 'pano_9' } };
  const asked = [];
  app.services.workers.addLeaseSource(({ node }) => {
    asked.push(node.nodeId);
    return node.providers.includes('google') ? task : null;
  });
  app.services.workers.addTaskOwner(({ task: t9 }) => t9.taskId === task.taskId);
  app.services.workers.addHeartbeatListener(({ heartbeat: hb }) =>
    hb.current?.taskId === task.taskId ? [] : [{ action: 'cancel-current-task', jobId: 'job_8', taskId: 't_8' }],
  );
  const google = await registerNode(url);
  const other = await registerNode(url, { providers: ['mapillary'] });

  assert.deepEqual((await nodeCall(url, google, 'lease', {})).body, { task });
  assert.deepEqual((await nodeCall(url, other, 'lease', {})).body, { task: null, retryAfterMillis: 1000 });

  const confirm = await nodeCall(url, google, 'heartbeat', heartbeat('running', { ...task, panoid: 'pano_9' }));
  assert.equal(confirm.body.controller.action, 'continue');
  const idle = await nodeCall(url, google, 'heartbeat', heartbeat());
  assert.equal(idle.body.controller.action, 'continue', 'a cancel for another task is not this lane\'s');
  assert.deepEqual(idle.body.controllers, [{ action: 'cancel-current-task', jobId: 'job_8', taskId: 't_8' }]);

  await call(url, 'POST', `${WORKERS}/${google.nodeId}/pause`);
  asked.length = 0;
  assert.deepEqual((await nodeCall(url, google, 'lease', {})).body, { task: null, retryAfterMillis: 1000 });
  assert.deepEqual(asked, [], 'a paused node is offered nothing');
});

test('restarted workers replace their offline selves, so the list stays as long as the workers that run', async (t) => {
  const { url, clock, dataDir } = await startInProcess(t);
  const names = async () => (await listWorkers(url)).workers.map((w) => [w.name, w.state]);
  const job = await call(url, 'POST', '/v1/distributed/jobs', {
    json: {
      options: { outputDir: `${dataDir}/out`, overwrite: false, storageMode: 'upload-back' },
      panoids: ['p1'],
      payload: { provider: 'google' },
    },
  });
  assert.equal(job.status, 200);

  // Two live workers of one name on one machine are two workers.
  const first = await registerNode(url, { name: 'Lab' });
  const twin = await registerNode(url, { name: 'Lab' });
  const held = (await nodeCall(url, first, 'lease', {})).body.task;
  await call(url, 'POST', `${WORKERS}/${first.nodeId}/pause`);
  assert.equal((await listWorkers(url)).summary.total, 2);

  // The paused one dies; started again, it takes its own place and its pause; its task is free at once.
  clock.now += 31_000;
  await nodeCall(url, twin, 'heartbeat', heartbeat());
  const restarted = await registerNode(url, { name: 'Lab' });
  assert.deepEqual(await names(), [['Lab', 'idle'], ['Lab', 'paused']]);
  assert.equal((await nodeCall(url, first, 'heartbeat', heartbeat())).status, 401, 'the old token is void');
  assert.equal((await nodeCall(url, twin, 'lease', {})).body.task.taskId, held.taskId);

  // A worker restarted within seconds leaves its predecessor online for a while; once offline it goes.
  const quick = await registerNode(url, { name: 'Lab' });
  clock.now += 31_000;
  for (const node of [twin, restarted, quick]) await nodeCall(url, node, 'heartbeat', heartbeat());
  assert.equal((await listWorkers(url)).summary.total, 3);
  clock.now += 31_000;
  await nodeCall(url, twin, 'heartbeat', heartbeat());
  await nodeCall(url, quick, 'heartbeat', heartbeat());
  assert.deepEqual((await listWorkers(url)).workers.map((w) => w.nodeId), [twin.nodeId, quick.nodeId]);

  // A worker of its own name stays listed offline for a day; of two offline twins the newer stays.
  await registerNode(url, { name: 'Attic' });
  clock.now += 23 * 3600_000;
  assert.deepEqual((await names()).map(([n]) => n), ['Lab', 'Attic']);
  clock.now += 3600_001;
  assert.deepEqual(await names(), []);
});

test('the workers list holds at most 1000 nodes, making room by the node offline longest', async (t) => {
  const { url, clock } = await startInProcess(t);
  const nodes = [];
  for (let i = 0; i < 1000; i += 1) nodes.push(await registerNode(url, { name: `w${i}` }));
  const full = await call(url, 'POST', `${WORKERS}/register`, { json: registration({ name: 'one more' }) });
  assert.equal(full.status, 503);
  assert.equal(full.body.error, 'too_many_workers');

  clock.now += 31_000;
  for (const node of nodes.slice(1)) await nodeCall(url, node, 'heartbeat', heartbeat());
  await registerNode(url, { name: 'one more' });
  const { workers, summary } = await listWorkers(url);
  assert.equal(summary.total, 1000);
  assert.ok(!workers.some((w) => w.nodeId === nodes[0].nodeId));
});
