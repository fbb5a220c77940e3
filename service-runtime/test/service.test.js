import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { existsSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { defaultMaxConnections } from '../lib/config.js';
import { readBody } from '../lib/http.js';
import { call, runService, startService, tempDir } from './support/service.js';

test('health and version describe the service as the programs read it', async (t) => {
  const service = await startService(t, { env: { GARVIK_WORKER_PAIRING_CODE: 'TEST-CODE' } });
  const health = await call(service.url, 'GET', '/health');
  assert.equal(health.status, 200);
  assert.deepEqual(health.body, { ok: true });

  const { status, body } = await call(service.url, 'GET', '/version');
  assert.equal(status, 200);
  assert.equal(body.name, 'Garvik Controller');
  assert.equal(body.version, '0.4.2');
  assert.match(body.buildId, /^[0-9a-f]{12}$/);
  assert.ok(Number.isInteger(body.startedAtMillis) && body.startedAtMillis > 0);
  assert.deepEqual(body.features, ['area-metadata', 'area-jobs', 'distributed-worker-protocol']);
  assert.ok(Number.isInteger(body.areaMetadata.concurrency));
  assert.ok(Number.isInteger(body.areaMetadata.fetchTimeoutMs));
  assert.ok(body.areaMetadata.strategies.length > 0);
  for (const strategy of body.areaMetadata.strategies) assert.equal(typeof strategy, 'string');
  assert.deepEqual(body.distributed, { protocolVersion: 'p3.2' });
  assert.deepEqual(await service.stop('SIGTERM'), { code: 0, signal: null }, 'a stop request ends cleanly');
});

/** The status of a GET whose request target is written exactly as given. */
function rawStatus(base, target) {
  const { hostname, port } = new URL(base);
  return new Promise((resolve, reject) => {
    const req = http.request({ hostname, port, path: target, method: 'GET' }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
    req.end();
  });
}

test('unknown paths, wrong methods and bad bodies get JSON errors and the service keeps serving', async (t) => {
  const service = await startService(t, { env: { GARVIK_CONTROLLER_MAX_JSON_BYTES: '2048' } });
  const cases = [
    { method: 'GET', path: '/nope', status: 404, error: 'not_found' },
    { method: 'GET', path: '/v1/distributed/workers/node_abc/heartbeat/x', status: 404, error: 'not_found' },
    { method: 'DELETE', path: '/health', status: 405, error: 'method_not_allowed' },
    { method: 'GET', path: '/v1/distributed/connect', status: 405, error: 'method_not_allowed' },
    { method: 'POST', path: '/v1/distributed/connect', body: '{"pairingCode":', status: 400, error: 'invalid_json' },
    { method: 'POST', path: '/v1/distributed/connect', body: '[1,2]', status: 400, error: 'invalid_request' },
    { method: 'POST', path: '/v1/distributed/workers/register', body: '', status: 400, error: 'invalid_json' },
    {
      method: 'POST',
      path: '/v1/distributed/connect',
      body: JSON.stringify({ pairingCode: 'x'.repeat(4096) }),
      status: 413,
      error: 'body_too_large',
    },
  ];
  for (const c of cases) {
    const reply = await call(service.url, c.method, c.path, { body: c.body });
    assert.equal(reply.status, c.status, `${c.method} ${c.path}`);
    assert.equal(reply.body.error, c.error, `${c.method} ${c.path}`);
  }
  // Targets are matched as sent: no dot segments resolved, no leading "//" read as a host.
  for (const target of ['//elsewhere/health', '/v1/../health', '/health/.']) {
    assert.equal(await rawStatus(service.url, target), 404, target);
  }
  const wrongMethod = await call(service.url, 'PUT', '/v1/distributed/workers');
  assert.equal(wrongMethod.headers.get('allow'), 'GET');
  assert.equal((await call(service.url, 'GET', '/health')).status, 200);
});

test('a body reads back byte for byte whether its length was declared or not, and one past the limit is refused', async (t) => {
  const LIMIT = 3 * 1024 * 1024;
  const server = http.createServer((req, res) => {
    readBody(req, LIMIT).then(
      (bytes) => res.end(bytes),
      (error) => {
        res.statusCode = error.status;
        res.end();
      },
    );
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const send = (body, declared) =>
    new Promise((resolve, reject) => {
      const headers = declared ? { 'content-length': body.length } : {};
      const req = http.request({ host: '127.0.0.1', port: server.address().port, method: 'POST', headers }, (res) => {
        const chunks = [];
        res.on('data', (chunk) => chunks.push(chunk));
        res.on('end', () => resolve({ status: res.statusCode, bytes: Buffer.concat(chunks) }));
      });
      req.on('error', reject);
      // In pieces, as a large body arrives.
      for (let at = 0; at < body.length; at += 100_000) req.write(body.subarray(at, at + 100_000));
      req.end();
    });
  for (const size of [0, 10, 1024 * 1024 + 7, LIMIT, LIMIT + 1]) {
    const body = Buffer.alloc(size);
    for (let i = 0; i < size; i += 997) body[i] = i & 0xff;
    for (const declared of [true, false]) {
      const reply = await send(body, declared);
      if (size > LIMIT) {
        assert.equal(reply.status, 413, `${size} bytes, declared ${declared}`);
      } else {
        assert.equal(reply.status, 200);
        assert.ok(reply.bytes.equals(body), `${size} bytes, declared ${declared}`);
      }
    }
  }
});

test('the channel probe sends exactly the bytes asked for, within a cap', async (t) => {
  const service = await startService(t);
  const probe = '/v1/distributed/channel-probe';
  const full = await call(service.url, 'GET', `${probe}?bytes=8388608&sample=0`);
  assert.equal(full.status, 200);
  assert.equal(full.bytes.length, 8388608);
  assert.equal((await call(service.url, 'GET', probe)).bytes.length, 8388608, 'default size');
  assert.equal((await call(service.url, 'GET', `${probe}?bytes=70000&sample=1`)).bytes.length, 70000);
  assert.equal((await call(service.url, 'GET', `${probe}?bytes=0`)).bytes.length, 0);
  const capped = await call(service.url, 'HEAD', `${probe}?bytes=999999999999`);
  assert.equal(capped.headers.get('content-length'), String(64 * 1024 * 1024));
  for (const bad of ['-1', '1.5', 'lots']) {
    assert.equal((await call(service.url, 'GET', `${probe}?bytes=${bad}`)).status, 400, bad);
  }
});

test('a database that cannot be opened stops the start with one line and status 1', async (t) => {
  const dataDir = tempDir(t);
  const notADatabase = path.join(dataDir, 'garbage.sqlite3');
  writeFileSync(notADatabase, 'this is not SQLite, just text that is long enough to have a header of sorts\n');
  const settings = [
    { GARVIK_CONTROLLER_DB: notADatabase },
    { GARVIK_CONTROLLER_DB: path.join(notADatabase, 'inside-a-file.sqlite3') },
  ];
  for (const env of settings) {
    await assert.rejects(runService({ dataDir, env }), (error) => {
      assert.equal(error.code, 1);
      const lines = error.stderr.trim().split('\n');
      assert.equal(lines.length, 1, error.stderr);
      assert.match(lines[0], /^garvik controller: cannot open database /);
      return true;
    });
  }
});

test('the database defaults to the data folder that holds the area-job queue folder', async (t) => {
  const dataDir = tempDir(t);
  const service = await startService(t, {
    dataDir,
    env: {
      GARVIK_CONTROLLER_DB: '',
      GARVIK_AREA_JOB_STATE_FILE: path.join(dataDir, 'Garvik', 'area-jobs', 'queue.json'),
    },
  });
  await call(service.url, 'GET', '/health');
  assert.ok(existsSync(path.join(dataDir, 'Garvik', 'controller.sqlite3')));
});

/** Opens `count` connections that never send a byte; resolves with them once all are connected or refused. */
async function silentConnections(base, count) {
  const { hostname, port } = new URL(base);
  return Promise.all(
    Array.from({ length: count }, () => {
      const socket = net.connect(Number(port), hostname);
      socket.on('error', () => {});
      return new Promise((resolve) => {
        socket.once('connect', () => resolve(socket));
        socket.once('close', () => resolve(socket));
      });
    }),
  );
}

test('silent connections beyond the descriptor limit cannot keep /health from answering', async (t) => {
  const service = await startService(t, { fileLimit: 160 });
  const sockets = [];
  t.after(() => sockets.forEach((s) => s.destroy()));
  const bound = defaultMaxConnections(160);
  const held = () => sockets.filter((s) => !s.destroyed).length;
  for (let round = 0; round < 2; round += 1) {
    sockets.push(...(await silentConnections(service.url, 300)));
    // The service takes the connections in and closes what it cannot hold, the longest idle first.
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${held()} silent connections are still held`)), 10_000);
      const check = () => {
        if (held() > bound) return;
        clearTimeout(timer);
        resolve();
      };
      sockets.forEach((s) => s.once('close', check));
      check();
    });
    // A time-out as a guard, not a measurement: without a place for it the request would wait for minutes.
    const health = await call(service.url, 'GET', '/health', { signal: AbortSignal.timeout(10_000) });
    assert.equal(health.status, 200, `round ${round}`);
  }
});

test('connections that stay silent or dribble their head are closed', async (t) => {
  const service = await startService(t, {
    env: { GARVIK_CONTROLLER_IDLE_TIMEOUT_MS: '300', GARVIK_CONTROLLER_HEADERS_TIMEOUT_MS: '500' },
  });
  const [silent, dribbling] = await silentConnections(service.url, 2);
  t.after(() => [silent, dribbling].forEach((s) => s.destroy()));
  const closed = (socket) => new Promise((resolve) => socket.once('close', resolve));
  const ends = [closed(silent), closed(dribbling)];
  // A byte every 100 ms keeps the connection from being idle; only the head's time-out ends it.
  const head = 'GET /health HTTP/1.1\r\nHost: x\r\n';
  for (let i = 0; i < 50 && !dribbling.destroyed; i += 1) {
    dribbling.write(head[i % head.length]);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await Promise.all(ends);
  const health = await call(service.url, 'GET', '/health');
  assert.equal(health.status, 200);
});
