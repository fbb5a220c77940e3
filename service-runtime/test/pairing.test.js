import assert from 'node:assert/strict';
import { test } from 'node:test';
import { HttpError, isLoopbackPeer } from '../lib/http.js';
import { PairingGuard } from '../lib/pairing.js';
import { call, startService } from './support/service.js';

const REMOTE = '192.168.1.10';

function outcome(guard, peer, code) {
  try {
    guard.check(peer, code);
    return 'ok';
  } catch (error) {
    assert.ok(error instanceof HttpError);
    return `${error.status} ${error.code}`;
  }
}

test('which peers count as this machine: the TCP address only', () => {
  const cases = [
    ['127.0.0.1', true],
    ['127.9.8.7', true],
    ['::1', true],
    ['0:0:0:0:0:0:0:1', true],
    ['::ffff:127.0.0.1', true],
    ['::ffff:192.168.1.10', false],
    ['192.168.1.10', false],
    ['0.0.0.0', false],
    ['::', false],
    ['128.0.0.1', false],
    ['localhost', false],
    [undefined, false],
  ];
  for (const [peer, local] of cases) assert.equal(isLoopbackPeer(peer), local, String(peer));
});

test('pairing decisions with and without a configured code', () => {
  const cases = [
    // [configured code, peer, supplied code, outcome]
    [' TEST-CODE ', REMOTE, 'TEST-CODE', 'ok'],
    ['TEST-CODE', REMOTE, '  TEST-CODE\n', 'ok'],
    ['TEST-CODE', REMOTE, 'test-code', '403 invalid_pairing_code'],
    ['TEST-CODE', REMOTE, 'nope', '403 invalid_pairing_code'],
    ['TEST-CODE', REMOTE, undefined, '403 pairing_code_required'],
    ['TEST-CODE', REMOTE, '   ', '403 pairing_code_required'],
    ['TEST-CODE', '127.0.0.1', undefined, 'ok'],
    ['TEST-CODE', '::ffff:127.0.0.1', null, 'ok'],
    ['TEST-CODE', '127.0.0.1', 'nope', '403 invalid_pairing_code'],
    ['TEST-CODE', REMOTE, 1234, '400 invalid_request'],
    [null, '127.0.0.1', 'anything', 'ok'],
    [null, '::1', undefined, 'ok'],
    [null, REMOTE, 'anything', '403 pairing_code_required'],
  ];
  for (const [configured, peer, supplied, expected] of cases) {
    const guard = new PairingGuard(configured);
    assert.equal(outcome(guard, peer, supplied), expected, `${configured} ${peer} ${JSON.stringify(supplied)}`);
  }
});

test('repeated failures lock a remote peer out for a while, then let it try again', () => {
  let now = 1_000_000;
  const guard = new PairingGuard('TEST-CODE', { now: () => now });
  for (let i = 0; i < 5; i += 1) assert.equal(outcome(guard, REMOTE, 'nope'), '403 invalid_pairing_code');
  // Even the right code is not looked at while locked out, so guessing gains nothing.
  assert.equal(outcome(guard, REMOTE, 'TEST-CODE'), '429 too_many_attempts');
  assert.equal(outcome(guard, '192.168.1.11', 'TEST-CODE'), 'ok', 'other peers are not affected');
  for (let i = 0; i < 8; i += 1) assert.equal(outcome(guard, '127.0.0.1', 'nope'), '403 invalid_pairing_code');
  assert.equal(outcome(guard, '127.0.0.1', 'TEST-CODE'), 'ok', 'this machine is never locked out');
  now += 61_000;
  assert.equal(outcome(guard, REMOTE, 'TEST-CODE'), 'ok');
});

test('connect answers whether a code is accepted and changes nothing', async (t) => {
  const service = await startService(t, { env: { GARVIK_WORKER_PAIRING_CODE: 'TEST-CODE' } });
  const connect = (json) => call(service.url, 'POST', '/v1/distributed/connect', { json });

  const refused = await connect({ pairingCode: 'nope' });
  assert.equal(refused.status, 403);
  assert.deepEqual(refused.body, { error: 'invalid_pairing_code' });

  const accepted = await connect({ pairingCode: 'TEST-CODE' });
  assert.equal(accepted.status, 200);
  assert.equal(accepted.body.ok, true);
  assert.equal(accepted.body.controller.name, 'Garvik Controller');
  assert.equal(accepted.body.controller.protocolVersion, 'p3.2');
  assert.equal((await connect({})).status, 200, 'a loopback peer may connect without a code');

  const workers = await call(service.url, 'GET', '/v1/distributed/workers');
  assert.equal(workers.body.summary.total, 0);
  assert.doesNotMatch(service.stdout + service.stderr, /TEST-CODE|nope/);
});
