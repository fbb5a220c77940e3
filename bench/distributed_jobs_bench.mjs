// distributed_jobs_bench: the controller service's distributed jobs at size. One job of GARVIK_BENCH_TASKS
// panoramas (default 200,000; 1,000,000 is the size researchers run) is posted, then one node leases, uploads and
// reports tasks over loopback HTTP while the job and the job list are read. The service runs from this tree's sources
// in a process of its own. Prints each step's wall time, per request where it repeats, and then, failing (exit 1)
// when a bound is missed:
//   - /health asked every 50 ms from a new connection, worst answer while the job is created and while it runs:
//     within 250 ms;
//   - the service's peak resident size: under 1 GB, and at most 800 bytes for each task past a job of BASE_TASKS
//     (the same steps, run first in a service of its own);
//   - the database's bytes for each task, once the service stopped: at most DB_BYTES_BOUND.

import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runService } from '../service-runtime/test/support/service.js';
import { BENCH_CODE, controllerClient, successRow } from './controller_client.mjs';
import { healthDuring, summary } from './health_sampler.mjs';

const TASKS = Number(process.env.GARVIK_BENCH_TASKS ?? 200_000);
const BASE_TASKS = Math.min(10_000, TASKS);
const REPEATS = Math.min(500, TASKS);
const HEALTH_EVERY_MS = 50;
const HEALTH_BOUND_MS = 250;
const PEAK_BOUND_BYTES = 1024 ** 3;
const PER_TASK_BOUND_BYTES = 800;
const DB_BYTES_BOUND = 200;

const panoidOf = (i) => `bench_pano_${String(i).padStart(7, '0')}`;

/** The peak resident size of a running process, from the kernel's high-water mark. */
function peakResidentBytes(pid) {
  const match = /^VmHWM:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return match ? Number(match[1]) * 1024 : NaN;
}

/** The database's bytes on disk, its log included. */
function databaseBytes(file) {
  let bytes = 0;
  for (const suffix of ['', '-wal']) {
    try {
      bytes += statSync(file + suffix).size;
    } catch {
      // absent: nothing
    }
  }
  return bytes;
}

/**
 * One service, one job of `tasks` panoramas created and then partly run; resolves with the figures. `rows` collects
 * the timed steps when given.
 */
async function scenario(dir, tasks, rows) {
  const dataDir = path.join(dir, `service-${tasks}`);
  mkdirSync(dataDir);
  const dbFile = path.join(dataDir, 'controller.sqlite3');
  const service = await runService({ dataDir, env: { GARVIK_WORKER_PAIRING_CODE: BENCH_CODE } });
  const client = controllerClient(service.url);
  const timed = async (label, count, step) => {
    const each = [];
    const start = performance.now();
    for (let i = 0; i < count; i++) {
      const at = performance.now();
      await step(i);
      each.push(performance.now() - at);
    }
    rows?.push([label, count, performance.now() - start, Math.max(...each)]);
  };
  const sampled = (work) => healthDuring(service.url, work, { everyMs: HEALTH_EVERY_MS, giveUpMs: 30_000 });
  const figures = {};
  try {
    // Settled before the create, so that the create's growth is its own.
    await client.call('GET', '/health');
    const emptyDb = databaseBytes(dbFile);
    let panoids = Array.from({ length: tasks }, (_, i) => panoidOf(i));
    let job;
    const createStart = performance.now();
    figures.createHealth = summary(await sampled(timed(`create a job of ${tasks} tasks`, 1, async () => {
      job = await client.createJob(path.join(dataDir, 'out'), panoids);
    })));
    figures.createMs = performance.now() - createStart;
    panoids = null;
    if (job.progress.total !== tasks) throw new Error(`the job holds ${job.progress.total} tasks, not ${tasks}`);
    const node = await client.registerNode();
    const repeats = Math.min(REPEATS, tasks);
    figures.runHealth = summary(await sampled((async () => {
      const leased = [];
      await timed('heartbeat', repeats, () => client.heartbeat(node));
      await timed('lease', repeats, async () => {
        leased.push(await client.lease(node));
      });
      await timed('upload a 64 KiB image', repeats, (i) =>
        client.upload(node, leased[i], `${leased[i].taskId}.jpg`, Buffer.alloc(64 * 1024, i)));
      await timed('success result with its manifest row', repeats, (i) =>
        client.result(node, leased[i], successRow(leased[i].payload.panoid, `${leased[i].taskId}.jpg`)));
      await timed('read the job', 50, () => client.job(job.jobId));
      await timed('list jobs', 50, () => client.call('GET', '/v1/distributed/jobs?limit=50'));
    })()));
    const read = await client.job(job.jobId);
    if (read.progress.completed !== repeats) throw new Error(`${read.progress.completed} tasks completed, not ${repeats}`);
    figures.peakBytes = peakResidentBytes(service.child.pid);
    await service.stop();
    figures.dbBytesPerTask = (databaseBytes(dbFile) - emptyDb) / tasks;
  } finally {
    await service.stop('SIGKILL');
  }
  return figures;
}

const dir = mkdtempSync(path.join(os.tmpdir(), 'garvik-jobs-bench-'));
const rows = [];
let base;
let full;
try {
  base = await scenario(dir, BASE_TASKS);
  full = await scenario(dir, TASKS, rows);
} finally {
  rmSync(dir, { recursive: true, force: true });
}

const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(44) : c.padStart([8, 12, 10, 10][i - 1]))).join('');
console.log(line(['distributed jobs', 'count', 'total ms', 'ms each', 'worst ms']));
for (const [label, count, ms, worst] of rows) {
  console.log(line([label, String(count), ms.toFixed(1), (ms / count).toFixed(2), worst.toFixed(1)]));
}

let failed = false;
const report = (label, figure, missed) => {
  failed ||= missed;
  console.log(`${label.padEnd(64)} ${figure}${missed ? '  << bound missed' : ''}`);
};
const mb = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;
const health = ({ max, p99, samples }) => `${max.toFixed(1)} ms (p99 ${p99.toFixed(1)} ms, ${samples} answers)`;
report(`create ${TASKS} tasks: wall time`, `${(full.createMs / 1000).toFixed(2)} s`, false);
report(`create: /health worst (bound ${HEALTH_BOUND_MS} ms)`, health(full.createHealth),
  !(full.createHealth.max <= HEALTH_BOUND_MS));
report(`leasing and results: /health worst (bound ${HEALTH_BOUND_MS} ms)`, health(full.runHealth),
  !(full.runHealth.max <= HEALTH_BOUND_MS));
report(`controller peak resident size (bound ${mb(PEAK_BOUND_BYTES)})`, mb(full.peakBytes),
  !(full.peakBytes < PEAK_BOUND_BYTES));
if (TASKS > BASE_TASKS) {
  const perTask = (full.peakBytes - base.peakBytes) / (TASKS - BASE_TASKS);
  report(`controller memory per task past ${BASE_TASKS} (bound ${PER_TASK_BOUND_BYTES} bytes)`,
    `${perTask.toFixed(0)} bytes (peak ${mb(base.peakBytes)} at ${BASE_TASKS})`, !(perTask <= PER_TASK_BOUND_BYTES));
}
report(`database bytes per task (bound ${DB_BYTES_BOUND})`, full.dbBytesPerTask.toFixed(0),
  !(full.dbBytesPerTask <= DB_BYTES_BOUND));
if (failed) {
  console.error('distributed_jobs_bench: a bound was missed');
  process.exit(1);
}
