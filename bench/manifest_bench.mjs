// manifest_bench: the controller service writing into folders whose download manifest is large, as a folder used
// for years has one. Prints, and fails (exit 1) when a bound is missed:
//   - /health asked every 100 ms from a new connection while a distributed job of 20 panoramas, each taking over a
//     name that a row of another panorama records, runs into a folder whose manifest holds 200,000 rows: every
//     answer within 250 ms;
//   - the memory the index of those 200,000 rows holds: under 64 MB (the V8 heap and the buffers it keeps);
//   - a job of 500 panoramas each taking over a name in a 50,000-row manifest against the same job writing names of
//     its own: at most twice its time;
//   - the end of a job of 200,000 panoramas run again into its own folder (the manifest holds the earlier run's row of
//     each, and this run's), which leaves one row a panorama: /health within 250 ms meanwhile, and the wall time and
//     the service's peak resident size (at most 1 GB) shown.
// GARVIK_BENCH_MANIFEST_ROWS (200,000) and GARVIK_BENCH_TAKEOVER_ROWS (50,000) change the manifests' sizes. The
// service runs from this tree's sources in a process of its own, driven over loopback as a worker would drive it.

import { mkdirSync, mkdtempSync, openSync, closeSync, readFileSync, rmSync, writeSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import v8 from 'node:v8';
import vm from 'node:vm';
import { openDatabase } from '../service-runtime/lib/database.js';
import { MANIFEST_COLUMNS, manifestLine } from '../service-runtime/lib/distributed-storage.js';
import { ContentStamp, FolderManifest } from '../service-runtime/lib/folder-manifest.js';
import { holdFolder } from '../service-runtime/lib/user-folder.js';
import { runService } from '../service-runtime/test/support/service.js';
import { BENCH_CODE, controllerClient, emptyRow, peakResidentBytes, successRow } from './controller_client.mjs';
import { healthDuring, summary } from './health_sampler.mjs';

const ROWS = Number(process.env.GARVIK_BENCH_MANIFEST_ROWS ?? 200_000);
const TAKEOVER_ROWS = Number(process.env.GARVIK_BENCH_TAKEOVER_ROWS ?? 50_000);
const STALL_PANORAMAS = 20;
const TAKEOVERS = 500;
const HEALTH_EVERY_MS = 100;
const HEALTH_BOUND_MS = 250;
const INDEX_BOUND_BYTES = 64 * 1024 * 1024;
const TAKEOVER_BOUND = 2;
const PEAK_BOUND_BYTES = 1024 ** 3;

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

/** The name an earlier run recorded for its i-th panorama, as a dated template writes them. */
const earlierName = (i) => `2021/05/earlier_pano_${String(i).padStart(7, '0')}.jpg`;

/**
 * Writes a manifest of `rows` earlier panoramas' success rows into a new folder `outputDir`, their files gone (the
 * folder was tidied by hand), so that a panorama written at one of their names takes it over; two damaged lines
 * near its top.
 */
function writeManifest(outputDir, rows) {
  mkdirSync(outputDir, { recursive: true });
  const fd = openSync(path.join(outputDir, 'download_manifest.csv'), 'w');
  try {
    // Near the top, the damage a spreadsheet leaves: a stray quote, and a quote never closed.
    let text = `${MANIFEST_COLUMNS.join(',')}\nfoo"bar,baz,x.jpg\nx,"open\n`;
    for (let i = 0; i < rows; i += 1) {
      text += `${manifestLine({
        ...emptyRow,
        provider: 'google',
        schemaVersion: 1,
        panoid: `earlier_pano_${String(i).padStart(7, '0')}`,
        status: 'success',
        stage: 'done',
        lat: '35.6812345',
        lon: '139.7671234',
        year: '2021',
        month: '05',
        heading: '123.45',
        width: '16384',
        height: '8192',
        zoom: '5',
        filename: earlierName(i),
      })}\n`;
      if (text.length > 1 << 20) {
        writeSync(fd, text);
        text = '';
      }
    }
    writeSync(fd, text);
  } finally {
    closeSync(fd);
  }
}

/**
 * A job of ROWS panoramas run again into the folder of an earlier run of them: all but its last panorama are done
 * (their rows in the manifest after the earlier run's, and in the database, as the service leaves them while a job
 * runs), written into the service's database while it is stopped, so that a large job's end can be timed without
 * driving each of its tasks. Then the last task is done and the job ends. Resolves with [wall ms of the end, /health
 * times, the service's peak resident size, the manifest's rows after].
 */
async function rerunEnd(dir) {
  const outputDir = path.join(dir, 'rerun', 'out');
  writeManifest(outputDir, ROWS);
  const dataDir = path.join(dir, 'rerun-service');
  mkdirSync(dataDir);
  const env = { GARVIK_WORKER_PAIRING_CODE: BENCH_CODE };
  const panoids = Array.from({ length: ROWS }, (_, i) => `earlier_pano_${String(i).padStart(7, '0')}`);
  let first = await runService({ dataDir, env });
  const { jobId } = await controllerClient(first.url).createJob(outputDir, panoids);
  await first.stop();
  first = null;
  const manifest = path.join(outputDir, 'download_manifest.csv');
  const db = openDatabase(path.join(dataDir, 'controller.sqlite3'));
  try {
    const jobKey = db.prepare('SELECT job_key FROM distributed_jobs WHERE job_id = ?').pluck().get(jobId);
    const tasks = db.prepare('SELECT seq, panoid FROM distributed_task_rows WHERE job_key = ? ORDER BY seq').all(jobKey);
    const done = tasks.slice(0, -1);
    const fd = openSync(manifest, 'a');
    db.transaction(() => {
      db.prepare("UPDATE distributed_jobs SET state = 'running' WHERE job_key = ?").run(jobKey);
      const finish = db.prepare(`UPDATE distributed_task_rows SET state = 'completed', row_status = 'exists', attempts = 1
        WHERE job_key = ? AND seq = ?`);
      const keep = db.prepare('INSERT INTO distributed_job_rows (job_key, seq, line) VALUES (?, ?, ?)');
      let text = '';
      for (const { seq, panoid } of done) {
        const i = panoids.indexOf(panoid, Number(panoid.slice(-7)));
        const line = manifestLine({ ...successRow(panoid, earlierName(i)), status: 'exists', stage: 'done' });
        finish.run(jobKey, seq);
        keep.run(jobKey, seq, line);
        text += `${line}\n`;
        if (text.length > 1 << 20) {
          writeSync(fd, text);
          text = '';
        }
      }
      writeSync(fd, text);
      // What the job saw its manifest's bytes to be after its last write.
      const seen = new ContentStamp();
      seen.add(readFileSync(manifest));
      db.prepare('UPDATE distributed_jobs SET manifest_stamp = ? WHERE job_key = ?').run(seen.text, jobKey);
    })();
    closeSync(fd);
  } finally {
    db.close();
  }
  const service = await runService({ dataDir, env });
  try {
    const client = controllerClient(service.url);
    const node = await client.registerNode();
    await client.heartbeat(node);
    const task = await client.nextTask(node);
    const name = earlierName(ROWS - 1);
    await client.upload(node, task, name, Buffer.from([0xff, 0xd8, 0xff, 0xe0]));
    let endMs = 0;
    const times = await healthDuring(service.url, (async () => {
      const started = performance.now();
      await client.result(node, task, successRow(task.payload.panoid, name));
      const ended = await client.job(jobId);
      endMs = performance.now() - started;
      if (ended.state !== 'completed' || ended.waiting) throw new Error(`the rerun ended ${ended.state}: ${ended.waiting}`);
    })(), { everyMs: HEALTH_EVERY_MS, giveUpMs: 10_000 });
    const rows = readFileSync(manifest, 'utf8').split('\n').filter(Boolean).length - 1;
    return [endMs, times, peakResidentBytes(service.child.pid), rows];
  } finally {
    await service.stop();
  }
}

/** Runs a job of `panoids` into `outputDir` to its end, each uploading at `nameOf(i)`; resolves with its wall time. */
async function runJob(client, node, outputDir, panoids, nameOf) {
  const started = performance.now();
  const job = await client.createJob(outputDir, panoids);
  await client.heartbeat(node);
  // The files its names are of are gone: every task is handed out, once the folder was looked through.
  for (let i = 0, task = await client.nextTask(node); task; i += 1, task = await client.lease(node)) {
    const index = panoids.indexOf(task.payload.panoid);
    await client.upload(node, task, nameOf(index), Buffer.from([0xff, 0xd8, 0xff, 0xe0, i & 0xff]));
    await client.result(node, task, successRow(task.payload.panoid, nameOf(index)));
  }
  const ended = await client.job(job.jobId);
  if (ended.state !== 'completed') {
    throw new Error(`job ${job.jobId} ended ${ended.state}: ${JSON.stringify(ended.failures)}`);
  }
  return performance.now() - started;
}

/** What the index of a manifest of `rows` holds in memory, after a collection: [V8 heap, buffers] in bytes. */
async function indexBytes(outputDir) {
  const usage = () => {
    gc();
    const { heapUsed, arrayBuffers } = process.memoryUsage();
    return [heapUsed, arrayBuffers];
  };
  const before = usage();
  const folder = holdFolder(outputDir);
  const manifest = new FolderManifest(folder);
  await manifest.load();
  const after = usage();
  folder.close();
  if (manifest.holder(earlierName(ROWS - 1)) === undefined) throw new Error('the index lost a row');
  return [after[0] - before[0], after[1] - before[1]];
}

const dir = mkdtempSync(path.join(os.tmpdir(), 'garvik-manifest-bench-'));
const lines = [];
let failed = false;
const report = (label, figure, missed) => {
  failed ||= missed;
  lines.push(`${label.padEnd(64)} ${figure}${missed ? '  << bound missed' : ''}`);
};
const mb = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;
let service;
try {
  const large = path.join(dir, 'large', 'out');
  writeManifest(large, ROWS);

  const [heap, buffers] = await indexBytes(large);
  report(`index of ${ROWS} rows: heap + buffers (bound ${mb(INDEX_BOUND_BYTES)})`,
    `${mb(heap + buffers)} (heap ${mb(heap)}, buffers ${mb(buffers)})`, !(heap + buffers < INDEX_BOUND_BYTES));

  const dataDir = path.join(dir, 'service');
  mkdirSync(dataDir);
  service = await runService({ dataDir, env: { GARVIK_WORKER_PAIRING_CODE: BENCH_CODE } });
  const client = controllerClient(service.url);
  const node = await client.registerNode();

  // Each panorama is written at a name a row of the manifest records for an earlier one.
  const stallIds = Array.from({ length: STALL_PANORAMAS }, (_, i) => `stall_pano_${i}`);
  let stallMs = 0;
  const times = await healthDuring(
    service.url,
    runJob(client, node, large, stallIds, (i) => earlierName(i * 997)).then((ms) => {
      stallMs = ms;
    }),
    { everyMs: HEALTH_EVERY_MS, giveUpMs: 10_000 },
  );
  const { samples, max, p99 } = summary(times);
  report(`${STALL_PANORAMAS} takeovers into ${ROWS} rows: /health worst (bound ${HEALTH_BOUND_MS} ms)`,
    `${max.toFixed(1)} ms (p99 ${p99.toFixed(1)} ms, ${samples} answers, job ${(stallMs / 1000).toFixed(1)} s)`,
    !(max <= HEALTH_BOUND_MS));

  const plain = path.join(dir, 'plain', 'out');
  const taken = path.join(dir, 'taken', 'out');
  writeManifest(plain, TAKEOVER_ROWS);
  writeManifest(taken, TAKEOVER_ROWS);
  const plainMs = await runJob(client, node, plain, Array.from({ length: TAKEOVERS }, (_, i) => `own_${i}`),
    (i) => `2024/own_${i}.jpg`);
  const takenMs = await runJob(client, node, taken, Array.from({ length: TAKEOVERS }, (_, i) => `taker_${i}`),
    (i) => earlierName(i * 97));
  const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
  report(`${TAKEOVERS} panoramas into ${TAKEOVER_ROWS} rows, names of their own`, seconds(plainMs), false);
  report(`${TAKEOVERS} panoramas into ${TAKEOVER_ROWS} rows, each taking a name over (bound x${TAKEOVER_BOUND})`,
    `${seconds(takenMs)} (x${(takenMs / plainMs).toFixed(2)})`, !(takenMs <= TAKEOVER_BOUND * plainMs));

  const [endMs, endTimes, peak, rows] = await rerunEnd(dir);
  const end = summary(endTimes);
  report(`a rerun of ${ROWS} panoramas into its folder: rows after (one a panorama)`, String(rows), rows !== ROWS);
  report(`  its end: /health worst (bound ${HEALTH_BOUND_MS} ms)`,
    `${end.max.toFixed(1)} ms (p99 ${end.p99.toFixed(1)} ms, ${end.samples} answers, end ${seconds(endMs)})`,
    !(end.max <= HEALTH_BOUND_MS));
  report(`  its end: the service's peak resident size (bound ${mb(PEAK_BOUND_BYTES)})`, mb(peak), !(peak <= PEAK_BOUND_BYTES));
} finally {
  await service?.stop();
  rmSync(dir, { recursive: true, force: true });
}
console.log('manifest_bench: the controller with large manifests in its folders');
for (const line of lines) console.log(line);
if (failed) {
  console.error('manifest_bench: a bound was missed');
  process.exit(1);
}
