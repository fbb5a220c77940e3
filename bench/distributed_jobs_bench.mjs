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
// Given a build folder (`node bench/distributed_jobs_bench.mjs build`), garvik creates the job, from a file of the
// ids, as a user's session does, and its peak resident size is held to the same bounds.
// Then a rerun: a job of GARVIK_BENCH_RERUN panoramas (default GARVIK_BENCH_TASKS; 0 leaves it out) into the folder
// of an earlier run of them (a manifest row and an image each, no claims yet), one node asking for work as a worker
// does and fetching whatever it is handed, until the job ends. Prints its wall time and the tile requests its workers
// make, and fails when: a tile is requested (a local rerun requests none), /health answers later than 250 ms, or the
// service's peak resident size grows by more than 800 bytes a panorama past a rerun of 10,000 (or reaches 1 GB).
// Given a build folder, the same rerun runs locally first, as a user runs it (`garvik-tui download` into a copy of
// the same folder, its endpoints on a fake-streetview of the build's), and the bench fails when the rerun on workers
// takes more than RERUN_RATIO_BOUND times as long, or the local one is not all kept.
// The rerun then runs again, locally and on workers, with the machine loaded as a user's machine often is: busy loops
// on half its processors (GARVIK_BENCH_LOAD_LOOPS) and a process writing to the disk at a steady rate
// (GARVIK_BENCH_LOAD_WRITE_MBS), each bounded in time and stopped once the rerun ends. Both figures are printed, and
// both passes are held to the same bounds (GARVIK_BENCH_LOADED=0 leaves the loaded pass out).
// GARVIK_TEST_SERVICE_SCRIPT runs another service (an older tree's server.js) for figures to compare with.

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runService } from '../service-runtime/test/support/service.js';
import { MANIFEST_COLUMNS, manifestLine } from '../service-runtime/lib/distributed-storage.js';
import { BENCH_CODE, controllerClient, freePort, peakResidentBytes, successRow } from './controller_client.mjs';
import { healthDuring, summary } from './health_sampler.mjs';

const TASKS = Number(process.env.GARVIK_BENCH_TASKS ?? 200_000);
const RERUN = Number(process.env.GARVIK_BENCH_RERUN ?? TASKS);
const RERUN_BASE = Math.min(10_000, RERUN);
const LOADED = process.env.GARVIK_BENCH_LOADED !== '0';
const LOAD_LOOPS = Number(process.env.GARVIK_BENCH_LOAD_LOOPS ?? Math.max(1, Math.floor(os.availableParallelism() / 2)));
const RERUN_RATIO_BOUND = 2;
// How long the local rerun may take before it is killed and the bench fails.
const LOCAL_RERUN_LIMIT_MS = 1_800_000;
// How long the load of a loaded pass lasts at most, should the bench fail to stop it.
const LOAD_LIMIT_MS = 2 * LOCAL_RERUN_LIMIT_MS;
// The disk writer of a loaded pass: a steady stream of GARVIK_BENCH_LOAD_WRITE_MBS megabytes a second (another
// download, a backup), synced every LOAD_SYNC_MS into a file it starts again past LOAD_FILE_BYTES. Paced, not as fast
// as it can go: a writer that fills the disk's queue makes every figure hang on its bursts, the local rerun's too.
const LOAD_WRITE_MBS = Number(process.env.GARVIK_BENCH_LOAD_WRITE_MBS ?? 64);
const LOAD_SYNC_MS = 100;
const LOAD_FILE_BYTES = 256 * 1024 * 1024;
// Tiles a panorama costs at the jobs' zoom of 3: 8 x 4.
const TILES_PER_PANORAMA = 32;
const BASE_TASKS = Math.min(10_000, TASKS);
const REPEATS = Math.min(500, TASKS);
const HEALTH_EVERY_MS = 50;
const HEALTH_BOUND_MS = 250;
const PEAK_BOUND_BYTES = 1024 ** 3;
const PER_TASK_BOUND_BYTES = 800;
const DB_BYTES_BOUND = 200;

const BUILD = process.argv[2] ? path.resolve(process.argv[2]) : null;
const GARVIK = BUILD ? path.join(BUILD, 'garvik') : null;
const GARVIK_TUI = BUILD ? path.join(BUILD, 'garvik-tui') : null;
const FAKE_STREETVIEW = BUILD ? path.join(BUILD, 'fake-streetview') : null;
for (const program of BUILD ? [GARVIK, GARVIK_TUI, FAKE_STREETVIEW] : []) {
  if (!existsSync(program)) {
    console.error(`distributed_jobs_bench: ${program} is not built`);
    process.exit(2);
  }
}

const panoidOf = (i) => `bench_pano_${String(i).padStart(7, '0')}`;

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
 * Has a garvik of its own create a job of `panoids` on the service at `serviceUrl`, as a session does from a file of
 * ids; resolves with the job's id and garvik's peak resident size. garvik is stopped (by its pid) before it resolves.
 */
async function createThroughGarvik(dataDir, serviceUrl, panoids) {
  const idsFile = path.join(dataDir, 'ids.txt');
  writeFileSync(idsFile, `${panoids.join('\n')}\n`);
  const home = path.join(dataDir, 'garvik-home');
  const port = await freePort();
  const garvik = spawn(GARVIK, ['--bind', '127.0.0.1', '--port', String(port)], {
    env: { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: path.join(home, 'data') },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  garvik.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => garvik.once('exit', resolve));
  try {
    const deadline = Date.now() + 20_000;
    while (!(await fetch(`http://127.0.0.1:${port}/`).then(() => true, () => false))) {
      if (Date.now() > deadline || garvik.exitCode !== null) throw new Error(`garvik did not serve: ${stderr}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const config = {
      provider: 'google', inputPaths: [idsFile], inlinePanoids: '', outputDir: path.join(dataDir, 'out'),
      sourceSizeMode: 'auto', zoom: 3, resizeWidth: null, resizeHeight: null, workers: 8, overwrite: false,
      metadataRetries: 6, tileRetries: 4, requestTimeoutSecs: 20, jpegQuality: 95, namingTemplate: '{panoid}.jpg',
    };
    const reply = await fetch(`http://127.0.0.1:${port}/api/invoke`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        cmd: 'create_session_distributed_download',
        args: { config, serverUrl: serviceUrl, pairingCode: BENCH_CODE, name: 'bench' },
      }),
    }).then((r) => r.json());
    if ('error' in reply) throw new Error(`garvik: ${reply.error}`);
    return { jobId: reply.value, garvikPeak: peakResidentBytes(garvik.pid) };
  } finally {
    garvik.kill('SIGKILL');
    await exited;
  }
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
    // Registering counts as the node's first heartbeat: garvik creates a job only while one is online.
    const node = await client.registerNode();
    let job;
    const createStart = performance.now();
    const by = GARVIK ? 'garvik creates' : 'create';
    figures.createHealth = summary(await sampled(timed(`${by} a job of ${tasks} tasks`, 1, async () => {
      if (!GARVIK) {
        job = await client.createJob(path.join(dataDir, 'out'), panoids);
        return;
      }
      const made = await createThroughGarvik(dataDir, service.url, panoids);
      figures.garvikPeak = made.garvikPeak;
      job = await client.job(made.jobId);
    })));
    figures.createMs = performance.now() - createStart;
    panoids = null;
    if (job.progress.total !== tasks) throw new Error(`the job holds ${job.progress.total} tasks, not ${tasks}`);
    const repeats = Math.min(REPEATS, tasks);
    figures.runHealth = summary(await sampled((async () => {
      const leased = [];
      await timed('heartbeat', repeats, () => client.heartbeat(node));
      // A new job's tasks wait while its folder is looked through for panoramas already there.
      await timed('first task handed out', 1, async () => {
        leased.push(await client.nextTask(node));
      });
      await timed('lease', repeats - 1, async () => {
        leased.push(await client.lease(node));
      });
      await timed('upload a 64 KiB image', repeats, (i) =>
        client.upload(node, leased[i], `${leased[i].taskId}.jpg`, Buffer.alloc(64 * 1024, i)));
      await timed('success result with its manifest row', repeats, (i) =>
        client.result(node, leased[i], successRow(leased[i].payload.panoid, `${leased[i].taskId}.jpg`)));
      await timed('read the job', 50, () => client.job(job.jobId));
      await timed('list jobs', 50, () => client.call('GET', '/v1/distributed/jobs?limit=50'));
      await timed('cancel the job', 1, () => client.call('POST', `/v1/distributed/jobs/${job.jobId}/cancel`, {
        headers: { 'x-garvik-pairing-code': BENCH_CODE },
      }));
    })()));
    const { progress } = await client.job(job.jobId);
    if (progress.completed !== repeats || progress.cancelled !== tasks - repeats) {
      throw new Error(`${progress.completed} tasks completed and ${progress.cancelled} cancelled`);
    }
    figures.peakBytes = peakResidentBytes(service.child.pid);
    await service.stop();
    figures.dbBytesPerTask = (databaseBytes(dbFile) - emptyDb) / tasks;
  } finally {
    await service.stop('SIGKILL');
  }
  return figures;
}

/** Writes the folder an earlier run of `panoids` left: a success row and an image `<panoid>.jpg` of each. */
function earlierRun(outputDir, panoids) {
  mkdirSync(outputDir, { recursive: true });
  const image = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10]);
  const lines = [`${MANIFEST_COLUMNS.join(',')}\n`];
  for (const panoid of panoids) {
    writeFileSync(path.join(outputDir, `${panoid}.jpg`), image);
    lines.push(`${manifestLine(successRow(panoid, `${panoid}.jpg`))}\n`);
  }
  writeFileSync(path.join(outputDir, 'download_manifest.csv'), lines.join(''));
}

/** A child of the bench, its output kept; `exited` resolves with its exit code (or signal) once it ends. */
function child(program, args, env) {
  const proc = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const kept = { proc, out: '', err: '' };
  proc.stdout.on('data', (chunk) => (kept.out += chunk));
  proc.stderr.on('data', (chunk) => (kept.err += chunk));
  kept.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve(code ?? signal)));
  return kept;
}

/**
 * The rerun of `panoids` that a user runs locally over the folder `outputDir` (garvik-tui, the job's settings: zoom 3,
 * `{panoid}.jpg`), its endpoints on a fake-streetview of its own on 127.0.0.1; resolves with { wallMs, requests },
 * `requests` what the fake was asked. Throws unless it ends keeping every panorama as present. Every child is stopped
 * (by its pid) before it resolves.
 */
async function localRerun(dataDir, outputDir, panoids) {
  const idsFile = path.join(dataDir, 'ids.txt');
  writeFileSync(idsFile, `${panoids.join('\n')}\n`);
  const bounded = ['--exit-after', String(LOCAL_RERUN_LIMIT_MS / 1000 + 60)];
  const fake = child(FAKE_STREETVIEW, bounded, { PATH: process.env.PATH });
  try {
    const deadline = Date.now() + 20_000;
    let url;
    while (!(url = /listening on (\S+)/.exec(fake.out)?.[1])) {
      if (Date.now() > deadline || fake.proc.exitCode !== null) {
        throw new Error(`fake-streetview did not listen: ${fake.err}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const env = {
      PATH: process.env.PATH,
      HOME: dataDir,
      GARVIK_CLI_CONFIG: path.join(dataDir, 'config.json'),
      GARVIK_PHOTO_META_URL_TEMPLATE: /GARVIK_PHOTO_META_URL_TEMPLATE=(\S+)/.exec(fake.out)[1],
      GARVIK_TILE_URL_TEMPLATE: /GARVIK_TILE_URL_TEMPLATE=(\S+)/.exec(fake.out)[1],
      GARVIK_CONNECTIVITY_CHECK_URL: `${url}/generate_204`,
    };
    const started = performance.now();
    const tui = child(GARVIK_TUI, ['download', '-i', idsFile, '-o', outputDir, '--zoom', '3',
      '--naming-template', '{panoid}.jpg'], env);
    const limit = setTimeout(() => tui.proc.kill('SIGKILL'), LOCAL_RERUN_LIMIT_MS);
    const code = await tui.exited;
    clearTimeout(limit);
    const wallMs = performance.now() - started;
    const kept = `done state=completed success=0 failed=0 exists=${panoids.length} `;
    if (code !== 0 || !tui.out.includes(kept)) {
      const said = `${tui.out.slice(-500)}${tui.err.slice(-500)}`;
      throw new Error(`the local rerun did not keep every panorama (exit ${code}): ${said}`);
    }
    const stats = await fetch(`${url}/fake/stats`).then((reply) => reply.json());
    return { wallMs, requests: stats.requests };
  } finally {
    fake.proc.kill('SIGKILL');
    await fake.exited;
  }
}

/**
 * Loads the machine while `work` runs: `loops` processes that keep a processor busy and one that writes to a file of
 * `dir` at LOAD_WRITE_MBS, syncing it every LOAD_SYNC_MS; each ends by itself after LOAD_LIMIT_MS, and all are stopped
 * (by their pids) once `work` settles. Resolves with what `work` resolves with.
 */
async function underLoad(dir, loops, work) {
  const until = Date.now() + LOAD_LIMIT_MS;
  const busy = `const until = ${until}; while (Date.now() < until);`;
  const file = JSON.stringify(path.join(dir, 'load-writes'));
  // Each tick writes and syncs its piece, then waits out the rest of its LOAD_SYNC_MS: one slow to sync is not made up
  // for by a burst.
  const writer = `const fs = require('node:fs');
    const piece = Buffer.alloc(${Math.round((LOAD_WRITE_MBS * 1024 * 1024 * LOAD_SYNC_MS) / 1000)}, 7);
    let fd = fs.openSync(${file}, 'w'); let size = 0;
    const tick = () => {
      const began = Date.now();
      if (began >= ${until}) return fs.closeSync(fd);
      if (size >= ${LOAD_FILE_BYTES}) { fs.closeSync(fd); fd = fs.openSync(${file}, 'w'); size = 0; }
      size += fs.writeSync(fd, piece);
      fs.fdatasyncSync(fd);
      setTimeout(tick, Math.max(0, began + ${LOAD_SYNC_MS} - Date.now()));
    };
    tick();`;
  const programs = [...Array.from({ length: loops }, () => busy), writer];
  const load = programs.map((code) => child(process.execPath, ['-e', code], { PATH: process.env.PATH }));
  try {
    return await work();
  } finally {
    for (const { proc } of load) proc.kill('SIGKILL');
    await Promise.all(load.map(({ exited }) => exited));
    rmSync(path.join(dir, 'load-writes'), { force: true });
  }
}

/**
 * A rerun of `count` panoramas into their earlier run's folder on one node that fetches whatever it is handed (its
 * upload and result, as a worker's); resolves with { wallMs, fetched, skipped, health, peakBytes }, and with `local`
 * (localRerun's figures, over a folder written the same way) when `local` is asked and a build folder was given. With
 * `loaded`, both run under the load of underLoad.
 */
async function rerunScenario(dir, count, { local = false, loaded = false } = {}) {
  const dataDir = path.join(dir, `rerun-${count}${loaded ? '-loaded' : ''}`);
  mkdirSync(dataDir);
  if (loaded) return underLoad(dataDir, LOAD_LOOPS, () => rerunIn(dataDir, count, local));
  return rerunIn(dataDir, count, local);
}

/** rerunScenario's work, in the folder `dataDir` made for it. */
async function rerunIn(dataDir, count, local) {
  const outputDir = path.join(dataDir, 'out');
  const panoids = Array.from({ length: count }, (_, i) => panoidOf(i));
  earlierRun(outputDir, panoids);
  let localFigures = null;
  if (local && BUILD) {
    const localDir = path.join(dataDir, 'local');
    mkdirSync(localDir);
    earlierRun(path.join(localDir, 'out'), panoids);
    localFigures = await localRerun(localDir, path.join(localDir, 'out'), panoids);
    // Its folder goes before the rerun on workers: the disk's cache then holds the same for both.
    rmSync(localDir, { recursive: true, force: true });
  }
  const figures = { fetched: 0, local: localFigures };
  const service = await runService({ dataDir, env: { GARVIK_WORKER_PAIRING_CODE: BENCH_CODE } });
  const client = controllerClient(service.url);
  try {
    await client.call('GET', '/health');
    const node = await client.registerNode();
    const started = performance.now();
    figures.health = summary(await healthDuring(service.url, (async () => {
      const { jobId } = await client.createJob(outputDir, panoids, '{panoid}.jpg');
      for (let job = await client.job(jobId); ['queued', 'running'].includes(job.state); job = await client.job(jobId)) {
        const task = await client.lease(node);
        if (task === null) {
          await client.heartbeat(node);
          await new Promise((resolve) => setTimeout(resolve, 50));
          continue;
        }
        const name = `${task.payload.panoid}.jpg`;
        await client.upload(node, task, name, Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x11]));
        await client.result(node, task, successRow(task.payload.panoid, name));
        figures.fetched += 1;
      }
      figures.skipped = (await client.job(jobId)).progress.skippedExisting;
    })(), { everyMs: HEALTH_EVERY_MS, giveUpMs: 30_000 }));
    figures.wallMs = performance.now() - started;
    figures.peakBytes = peakResidentBytes(service.child.pid);
  } finally {
    await service.stop('SIGKILL');
  }
  return figures;
}

const dir = mkdtempSync(path.join(os.tmpdir(), 'garvik-jobs-bench-'));
const rows = [];
let base;
let full;
let rerunBase;
let rerun;
let rerunLoaded;
try {
  if (TASKS > 0) {
    base = await scenario(dir, BASE_TASKS);
    full = await scenario(dir, TASKS, rows);
  }
  if (RERUN > 0) {
    rerunBase = await rerunScenario(dir, RERUN_BASE);
    rerun = await rerunScenario(dir, RERUN, { local: true });
    if (LOADED) rerunLoaded = await rerunScenario(dir, RERUN, { local: true, loaded: true });
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}

let failed = false;
const report = (label, figure, missed) => {
  failed ||= missed;
  console.log(`${label.padEnd(64)} ${figure}${missed ? '  << bound missed' : ''}`);
};
const mb = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;
const health = ({ max, p99, samples }) => `${max.toFixed(1)} ms (p99 ${p99.toFixed(1)} ms, ${samples} answers)`;

const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(44) : c.padStart([8, 12, 10, 10][i - 1]))).join('');
if (rows.length > 0) console.log(line(['distributed jobs', 'count', 'total ms', 'ms each', 'worst ms']));
for (const [label, count, ms, worst] of rows) {
  console.log(line([label, String(count), ms.toFixed(1), (ms / count).toFixed(2), worst.toFixed(1)]));
}

if (full) {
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
  if (GARVIK) {
    report(`garvik peak resident size (bound ${mb(PEAK_BOUND_BYTES)})`, mb(full.garvikPeak),
      !(full.garvikPeak < PEAK_BOUND_BYTES));
    if (TASKS > BASE_TASKS) {
      const perId = (full.garvikPeak - base.garvikPeak) / (TASKS - BASE_TASKS);
      report(`garvik memory per id past ${BASE_TASKS} (bound ${PER_TASK_BOUND_BYTES} bytes)`,
        `${perId.toFixed(0)} bytes (peak ${mb(base.garvikPeak)} at ${BASE_TASKS})`, !(perId <= PER_TASK_BOUND_BYTES));
    }
  }
  report(`database bytes per task (bound ${DB_BYTES_BOUND})`, full.dbBytesPerTask.toFixed(0),
    !(full.dbBytesPerTask <= DB_BYTES_BOUND));
}
/** The figures of a rerun pass, `how` it ran ('quiet', or what loaded the machine), each line marked with it. */
function reportRerun(figures, how) {
  const as = (label) => `rerun (${how}): ${label}`;
  report(as(`${RERUN} present panoramas on workers: wall time`), `${(figures.wallMs / 1000).toFixed(2)} s`, false);
  if (figures.local) {
    const ratio = figures.wallMs / figures.local.wallMs;
    report(as('the same folder locally (garvik-tui): wall time'),
      `${(figures.local.wallMs / 1000).toFixed(2)} s (${figures.local.requests} requests to the fake)`, false);
    report(as(`on workers / locally (bound ${RERUN_RATIO_BOUND})`), ratio.toFixed(2), !(ratio <= RERUN_RATIO_BOUND));
  } else {
    report(as('on workers / locally'), 'not measured (give the build folder)', false);
  }
  report(as('panoramas kept as present'), String(figures.skipped), false);
  report(as('tile requests (bound 0, as a local rerun)'),
    `${figures.fetched * TILES_PER_PANORAMA} (${figures.fetched} panoramas fetched)`, figures.fetched > 0);
  report(as(`/health worst (bound ${HEALTH_BOUND_MS} ms)`), health(figures.health),
    !(figures.health.max <= HEALTH_BOUND_MS));
  report(as(`controller peak resident size (bound ${mb(PEAK_BOUND_BYTES)})`), mb(figures.peakBytes),
    !(figures.peakBytes < PEAK_BOUND_BYTES));
}

if (rerun) {
  reportRerun(rerun, 'quiet');
  if (RERUN > RERUN_BASE) {
    const perId = (rerun.peakBytes - rerunBase.peakBytes) / (RERUN - RERUN_BASE);
    report(`rerun: controller memory per panorama past ${RERUN_BASE} (bound ${PER_TASK_BOUND_BYTES} bytes)`,
      `${perId.toFixed(0)} bytes (peak ${mb(rerunBase.peakBytes)} at ${RERUN_BASE})`, !(perId <= PER_TASK_BOUND_BYTES));
  }
}
if (rerunLoaded) reportRerun(rerunLoaded, `loaded: ${LOAD_LOOPS} busy loops, ${LOAD_WRITE_MBS} MB/s written`);
if (failed) {
  console.error('distributed_jobs_bench: a bound was missed');
  process.exit(1);
}
