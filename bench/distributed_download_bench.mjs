// distributed_download_bench: the same panoramas fetched twice against one fake Street View server on loopback,
// through one fake proxy: once as a local job of garvik with 8 parallel items, once as a distributed job that garvik
// posts to the controller service and two garvik-worker processes of 4 lanes each download and upload back.
// Prints panoramas per minute of both and the distributed/local ratio: on one machine the difference is what the
// worker protocol costs per task (lease, heartbeats, upload, result, the controller's bookkeeping).
//
//   node bench/distributed_download_bench.mjs [build folder]
//
// GARVIK_BENCH_DISTRIBUTED_PANORAMAS (default 400) and GARVIK_BENCH_ZOOM (default 3) change the run. Every process
// started here listens on 127.0.0.1 only, is bounded in time, and is stopped (by its pid) before the bench ends.

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './controller_client.mjs';

const BUILD = path.resolve(process.argv[2] ?? 'build');
const PANORAMAS = Number(process.env.GARVIK_BENCH_DISTRIBUTED_PANORAMAS ?? 400);
const ZOOM = Number(process.env.GARVIK_BENCH_ZOOM ?? 3);
const WORKERS = 2;
const LANES = 4;
const CODE = 'BENCH-CODE';
const STEP_TIMEOUT_MS = 600_000;
const POLL_MS = 50;

if (!Number.isInteger(PANORAMAS) || PANORAMAS < 1 || !Number.isInteger(ZOOM) || ZOOM < 0 || ZOOM > 5) {
  console.error('distributed_download_bench: GARVIK_BENCH_DISTRIBUTED_PANORAMAS must be >= 1, GARVIK_BENCH_ZOOM 0..5');
  process.exit(2);
}

const dir = mkdtempSync(path.join(os.tmpdir(), 'garvik-distributed-bench-'));
const children = [];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A child whose output is kept, so a failure can show it.
function start(label, program, args, env = {}) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { label, child, out: '', ended: false };
  child.stdout.on('data', (chunk) => (proc.out += chunk));
  child.stderr.on('data', (chunk) => (proc.out += chunk));
  child.on('exit', () => (proc.ended = true));
  children.push(proc);
  return proc;
}

async function until(what, condition, limitMs = STEP_TIMEOUT_MS) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(POLL_MS);
  }
}

async function listeningUrl(proc) {
  return until(`${proc.label} to listen`, () => {
    if (proc.ended) throw new Error(`${proc.label} ended early:\n${proc.out}`);
    return /listening on (\S+)/.exec(proc.out)?.[1];
  }, 20_000);
}

async function invoke(port, cmd, args) {
  const reply = await fetch(`http://127.0.0.1:${port}/api/invoke`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ cmd, args }),
  });
  const body = await reply.json();
  if ('error' in body) throw new Error(`${cmd}: ${body.error}`);
  return body.value;
}

// CPU time a child has used so far (user + system), in ms; Linux counts it in ticks of 1/100 s.
function cpuMs(proc) {
  try {
    const stat = readFileSync(`/proc/${proc.child.pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) * 10;
  } catch {
    return 0;
  }
}

// The CPU each role's processes spent between two snapshots, per panorama.
const cpuSnapshot = () => new Map(children.map((proc) => [proc.label, cpuMs(proc)]));
function cpuPerPanorama(before, after) {
  const roles = new Map();
  for (const [label, ms] of after) {
    const role = label.replace(/ \d+$/, 's');
    const spent = ms - (before.get(label) ?? 0);
    if (spent > 0) roles.set(role, (roles.get(role) ?? 0) + spent / PANORAMAS);
  }
  return [...roles].map(([role, ms]) => `${role} ${ms.toFixed(1)}`).join(', ');
}

const jpegCount = (folder) => {
  try {
    return readdirSync(folder, { recursive: true }).filter((name) => String(name).endsWith('.jpg')).length;
  } catch {
    return 0;
  }
};

async function main() {
  const fake = start('fake-streetview', path.join(BUILD, 'fake-streetview'), ['--exit-after', '900']);
  const proxy = start('fake-proxy', path.join(BUILD, 'fake-proxy'), ['--exit-after', '900']);
  const fakeUrl = await listeningUrl(fake);
  const proxyPort = Number(new URL(await listeningUrl(proxy)).port);
  const endpoints = {
    GARVIK_PHOTO_META_URL_TEMPLATE: `${fakeUrl}/maps/photometa/v1?panoid={panoid}`,
    GARVIK_TILE_URL_TEMPLATE: /GARVIK_TILE_URL_TEMPLATE=(\S+)/.exec(fake.out)[1],
    GARVIK_CONNECTIVITY_CHECK_URL: `${fakeUrl}/fake/stats`,
  };

  const home = path.join(dir, 'home');
  const garvikPort = await freePort();
  const garvik = start('garvik', path.join(BUILD, 'garvik'), ['--bind', '127.0.0.1', '--port', String(garvikPort)], {
    ...endpoints,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
  });
  await until('garvik to serve', async () => {
    if (garvik.ended) throw new Error(`garvik ended early:\n${garvik.out}`);
    return fetch(`http://127.0.0.1:${garvikPort}/`).then(() => true, () => false);
  }, 20_000);

  // Distinct ids, so neither run finds the other's files.
  const ids = (run) => Array.from({ length: PANORAMAS }, (_, i) => `Bench${run}Pano${String(i).padStart(6, '0')}`);
  const config = (run, outputDir) => ({
    provider: 'google',
    inputPaths: [],
    inlinePanoids: ids(run).join('\n'),
    outputDir,
    sourceSizeMode: 'manual',
    zoom: ZOOM,
    resizeWidth: 2048,
    resizeHeight: 1024,
    workers: WORKERS * LANES,
    overwrite: false,
    metadataRetries: 6,
    tileRetries: 4,
    requestTimeoutSecs: 20,
    jpegQuality: 95,
    namingTemplate: '{panoid}_z{zoom}.jpg',
    proxyUrl: `http://127.0.0.1:${proxyPort}`,
  });

  // The local job.
  const localOut = path.join(dir, 'local');
  let cpuBefore = cpuSnapshot();
  let started = process.hrtime.bigint();
  const jobId = await invoke(garvikPort, 'start_download', { config: config('Local', localOut) });
  const local = await until('the local job', async () => {
    const snapshot = await invoke(garvikPort, 'get_job_snapshot', { jobId });
    return ['completed', 'failed', 'cancelled'].includes(snapshot.state) && snapshot;
  });
  const localMs = Number(process.hrtime.bigint() - started) / 1e6;
  const localCpu = cpuPerPanorama(cpuBefore, cpuSnapshot());
  if (local.state !== 'completed' || jpegCount(localOut) !== PANORAMAS) {
    throw new Error(`local job ended ${local.state} with ${jpegCount(localOut)} of ${PANORAMAS} images`);
  }

  // The controller and its two workers; timing starts once both are online, as a user's LAN would be.
  const controllerPort = await freePort();
  const controllerEnv = {
    PORT: String(controllerPort),
    GARVIK_WORKER_PAIRING_CODE: CODE,
    GARVIK_CONTROLLER_HOST: '127.0.0.1',
    GARVIK_CONTROLLER_DB: path.join(dir, 'controller.sqlite3'),
    GARVIK_AREA_JOB_STATE_FILE: path.join(dir, 'area', 'queue.json'),
  };
  start('controller', process.execPath, [path.join(BUILD, 'service-runtime', 'server.js')], controllerEnv);
  const server = `http://127.0.0.1:${controllerPort}`;
  await until('the controller', () => fetch(`${server}/health`).then((r) => r.ok, () => false), 20_000);
  for (let i = 0; i < WORKERS; i++) {
    const temp = path.join(dir, `worker-${i}`);
    mkdirSync(temp, { recursive: true });
    start(`worker ${i}`, path.join(BUILD, 'garvik-worker'), [
      'run', '--server', server, '--pairing-code', CODE, '--name', `bench-${i}`, '--workers', String(LANES),
      '--real', '--proxy-port', String(proxyPort), '--temp-dir', temp,
    ], endpoints);
  }
  await until('both workers online', async () => {
    for (const proc of children) if (proc.label.startsWith('worker') && proc.ended) throw new Error(proc.out);
    const workers = await invoke(garvikPort, 'get_distributed_workers', { serverUrl: server });
    return workers.summary.online === WORKERS;
  }, 30_000);

  const distributedOut = path.join(dir, 'distributed');
  cpuBefore = cpuSnapshot();
  started = process.hrtime.bigint();
  const distributedId = await invoke(garvikPort, 'create_session_distributed_download', {
    config: config('Dist', distributedOut),
    serverUrl: server,
    pairingCode: CODE,
    name: 'bench',
  });
  const distributed = await until('the distributed job', async () => {
    const job = await invoke(garvikPort, 'get_distributed_job', { serverUrl: server, jobId: distributedId });
    return ['completed', 'completed_with_errors', 'failed', 'cancelled'].includes(job.state) && job;
  });
  const distributedMs = Number(process.hrtime.bigint() - started) / 1e6;
  const distributedCpu = cpuPerPanorama(cpuBefore, cpuSnapshot());
  if (distributed.state !== 'completed' || jpegCount(distributedOut) !== PANORAMAS) {
    throw new Error(`distributed job ended ${distributed.state} with ${jpegCount(distributedOut)} of ${PANORAMAS} ` +
      `images: ${JSON.stringify(distributed.failures?.slice(0, 3))}`);
  }

  const perMinute = (ms) => (PANORAMAS * 60_000) / ms;
  const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(48) : c.padStart(12))).join('');
  console.log(line([`distributed download (${PANORAMAS} panoramas, zoom ${ZOOM})`, 'seconds', 'pano/min']));
  console.log(line([`local job, ${WORKERS * LANES} parallel items`, (localMs / 1000).toFixed(2),
    perMinute(localMs).toFixed(0)]));
  console.log(line([`controller + ${WORKERS} workers x ${LANES} lanes`, (distributedMs / 1000).toFixed(2),
    perMinute(distributedMs).toFixed(0)]));
  console.log(`distributed/local ratio: ${(localMs / distributedMs).toFixed(2)}`);
  // Where the time goes when the machine's processors are the limit: CPU ms per panorama of each kind of process.
  console.log(`CPU ms per panorama, local job: ${localCpu}`);
  console.log(`CPU ms per panorama, distributed job: ${distributedCpu}`);
}

let failed = false;
try {
  await main();
} catch (error) {
  failed = true;
  console.error(`distributed_download_bench: ${error.message}`);
  for (const proc of children) if (proc.out) console.error(`--- ${proc.label}:\n${proc.out.slice(-2000)}`);
} finally {
  for (const proc of children) if (!proc.ended) proc.child.kill('SIGKILL');
  await Promise.all(children.map((p) => (p.ended ? null : new Promise((r) => p.child.once('exit', r)))));
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
