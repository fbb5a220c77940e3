// distributed_jobs_bench: the controller service's distributed jobs at size. One job of GARVIK_BENCH_TASKS
// panoramas (default 200,000) is posted, then one node leases, uploads and reports tasks over loopback HTTP while
// the job and the job list are read. Prints each step's wall time, per request where it repeats, and the peak
// resident size. Runs the service's sources with the packages the build installed beside them.

import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createApp } from '../service-runtime/lib/app.js';
import { loadConfig } from '../service-runtime/lib/config.js';
import { openDatabase } from '../service-runtime/lib/database.js';
import { call as request } from '../service-runtime/test/support/service.js';

const TASKS = Number(process.env.GARVIK_BENCH_TASKS ?? 200_000);
const REPEATS = Math.min(500, TASKS);
const CODE = 'BENCH-CODE';

const dir = mkdtempSync(path.join(os.tmpdir(), 'garvik-jobs-bench-'));
const db = openDatabase(path.join(dir, 'controller.sqlite3'));
const service = await createApp({ config: loadConfig({ HOME: dir, PORT: '0', GARVIK_WORKER_PAIRING_CODE: CODE }), db });
const { port } = await service.listen(0, '127.0.0.1');
const base = `http://127.0.0.1:${port}`;

async function call(method, pathname, options) {
  const reply = await request(base, method, pathname, options);
  if (reply.status !== 200) throw new Error(`${method} ${pathname}: ${reply.status} ${JSON.stringify(reply.body)}`);
  return reply.body;
}

const rows = [];
async function timed(label, count, step) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) await step(i);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  rows.push([label, count, ms, ms / count]);
}

const metrics = { bytesPerSecond: 0, imagesPerMinute: 0, success: 0, failed: 0, lastHeartbeatMillis: 0 };
const columns = ['provider', 'source_id', 'captured_at', 'image_type', 'sequence_id', 'metadata_path'];
const rest = ['stage', 'failure_stage', 'failure_category', 'lat', 'lon', 'year', 'month', 'heading', 'width'];
const tail = ['height', 'zoom', 'depthMapStatus', 'depthMapPath', 'depthMapWidth', 'depthMapHeight', 'depthMapError'];
const emptyRow = Object.fromEntries([...columns, ...rest, ...tail, 'error'].map((c) => [c, '']));

try {
  const panoids = Array.from({ length: TASKS }, (_, i) => `bench_pano_${String(i).padStart(7, '0')}`);
  let job;
  await timed(`create a job of ${TASKS} tasks`, 1, async () => {
    job = await call('POST', '/v1/distributed/jobs', {
      headers: { 'x-garvik-pairing-code': CODE },
      json: {
        options: { outputDir: path.join(dir, 'out'), overwrite: false, storageMode: 'upload-back' },
        panoids,
        payload: { provider: 'google', outputMode: 'upload-back', image: { zoom: 3 } },
      },
    });
  });
  const node = await call('POST', '/v1/distributed/workers/register', {
    json: {
      providers: ['google'],
      pairingCode: CODE,
      name: 'bench',
      version: '0.4.2',
      protocolVersion: 'p3.2',
      state: 'idle',
      capacity: { maxWorkers: 8, maxBytesPerSecond: null },
      metrics,
    },
  });
  const token = { 'x-garvik-node-token': node.nodeToken };
  const beat = { version: '0.4.2', protocolVersion: 'p3.2', state: 'idle', metrics };
  const leased = [];
  await timed('heartbeat', REPEATS, () => call('POST', node.endpoints.heartbeat, { json: beat, headers: token }));
  await timed('lease', REPEATS, async () => {
    leased.push((await call('POST', node.endpoints.lease, { json: {}, headers: token })).task);
  });
  await timed('upload a 64 KiB image', REPEATS, (i) =>
    call('PUT', `/v1/distributed/workers/${node.nodeId}/tasks/${leased[i].taskId}/artifacts/${leased[i].taskId}.jpg`, {
      body: Buffer.alloc(64 * 1024, i),
      headers: token,
    }),
  );
  await timed('success result with its manifest row', REPEATS, (i) => {
    const { taskId, payload } = leased[i];
    const row = { ...emptyRow, provider: 'google', schemaVersion: 1, panoid: payload.panoid };
    Object.assign(row, { status: 'success', filename: `${taskId}.jpg` });
    const result = { status: 'success', bytesWritten: 65536, outputPath: '', artifacts: [], error: '' };
    return call('POST', node.endpoints.result.replace('{taskId}', taskId), {
      json: { ...result, startedAtMillis: 0, finishedAtMillis: 0, metrics, row },
      headers: token,
    });
  });
  await timed('read the job', 50, () => call('GET', `/v1/distributed/jobs/${job.jobId}`));
  await timed('list jobs', 50, () => call('GET', '/v1/distributed/jobs?limit=50'));
} finally {
  await service.close();
  db.close();
  rmSync(dir, { recursive: true, force: true });
}

const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(44) : c.padStart([8, 12, 10][i - 1]))).join('');
console.log(line(['distributed jobs', 'count', 'total ms', 'ms each']));
for (const [label, count, ms, each] of rows) console.log(line([label, String(count), ms.toFixed(1), each.toFixed(2)]));
console.log(`peak resident size: ${(process.resourceUsage().maxRSS / 1024).toFixed(1)} MiB`);
