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
import { BENCH_CODE, controllerClient, successRow } from './controller_client.mjs';

const TASKS = Number(process.env.GARVIK_BENCH_TASKS ?? 200_000);
const REPEATS = Math.min(500, TASKS);

const dir = mkdtempSync(path.join(os.tmpdir(), 'garvik-jobs-bench-'));
const db = openDatabase(path.join(dir, 'controller.sqlite3'));
const config = loadConfig({ HOME: dir, PORT: '0', GARVIK_WORKER_PAIRING_CODE: BENCH_CODE });
const service = await createApp({ config, db });
const { port } = await service.listen(0, '127.0.0.1');
const client = controllerClient(`http://127.0.0.1:${port}`);

const rows = [];
async function timed(label, count, step) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) await step(i);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  rows.push([label, count, ms, ms / count]);
}

try {
  const panoids = Array.from({ length: TASKS }, (_, i) => `bench_pano_${String(i).padStart(7, '0')}`);
  let job;
  await timed(`create a job of ${TASKS} tasks`, 1, async () => {
    job = await client.createJob(path.join(dir, 'out'), panoids);
  });
  const node = await client.registerNode();
  const leased = [];
  await timed('heartbeat', REPEATS, () => client.heartbeat(node));
  await timed('lease', REPEATS, async () => {
    leased.push(await client.lease(node));
  });
  await timed('upload a 64 KiB image', REPEATS, (i) =>
    client.upload(node, leased[i], `${leased[i].taskId}.jpg`, Buffer.alloc(64 * 1024, i)));
  await timed('success result with its manifest row', REPEATS, (i) =>
    client.result(node, leased[i], successRow(leased[i].payload.panoid, `${leased[i].taskId}.jpg`)));
  await timed('read the job', 50, () => client.job(job.jobId));
  await timed('list jobs', 50, () => client.call('GET', '/v1/distributed/jobs?limit=50'));
} finally {
  await service.close();
  db.close();
  rmSync(dir, { recursive: true, force: true });
}

const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(44) : c.padStart([8, 12, 10][i - 1]))).join('');
console.log(line(['distributed jobs', 'count', 'total ms', 'ms each']));
for (const [label, count, ms, each] of rows) console.log(line([label, String(count), ms.toFixed(1), each.toFixed(2)]));
console.log(`peak resident size: ${(process.resourceUsage().maxRSS / 1024).toFixed(1)} MiB`);
