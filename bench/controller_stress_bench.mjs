// controller_stress_bench: the controller service under the loads that once froze it, with /health asked every
// 20 ms from a new connection meanwhile. Prints the slowest and the 99th-percentile /health answer of each stage and
// fails when one took 100 ms or more, or never came.
//
//   - area requests of 10,000-corner outlines, four at a time for GARVIK_BENCH_POLYGON_ROUNDS rounds (default 10):
//     half too large for their spacing, half within it but over the probe limit;
//   - a flood of 10,000-corner outlines the planner accepts (150 m), from GARVIK_BENCH_AREA_PEERS peers (default 4)
//     until every peer is refused; the database must stay within what the controller's area queue bounds allow. Run
//     as root with iproute2, the peers are hosts of a network namespace this bench creates (and removes), joined to
//     the controller by a veth pair (see service-runtime/test/support/peers.js); otherwise (or with
//     GARVIK_BENCH_NETNS=0) loopback addresses 127.0.0.2, .3, ..., which the controller counts as one caller;
//   - GARVIK_BENCH_IDLE_CONNECTIONS silent connections (default 1,100) under a limit of 1,024 descriptors.
//
// GARVIK_BENCH_ONLY runs only the stages whose label holds it. Everything runs over loopback against a controller started from this tree's sources, and ends by itself.

import http from 'node:http';
import net from 'node:net';
import { mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { peerNamespace, postUntilRefused } from '../service-runtime/test/support/peers.js';
import { runService } from '../service-runtime/test/support/service.js';
import { healthDuring, summary } from './health_sampler.mjs';

const POLYGON_ROUNDS = Number(process.env.GARVIK_BENCH_POLYGON_ROUNDS ?? 10);
const IDLE_CONNECTIONS = Number(process.env.GARVIK_BENCH_IDLE_CONNECTIONS ?? 1100);
const AREA_PEERS = Number(process.env.GARVIK_BENCH_AREA_PEERS ?? 4);
// The controller's area queue bounds for the flood: the defaults, so the bench measures what a user runs.
const AREA_QUEUE_BYTES = 64 * 1024 * 1024;
// Posts per peer before the flood gives up on being refused (a controller without bounds never refuses).
const AREA_POSTS_PER_PEER = Number(process.env.GARVIK_BENCH_AREA_POSTS ?? 200);
const HEALTH_EVERY_MS = 20;
const HEALTH_BOUND_MS = 100;
const HEALTH_GIVE_UP_MS = 10_000;

/** Asks /health every HEALTH_EVERY_MS until `work` settles; resolves with the answer times in milliseconds. */
const healthEvery = (base, work) => healthDuring(base, work, { everyMs: HEALTH_EVERY_MS, giveUpMs: HEALTH_GIVE_UP_MS });

function circle(radius, corners = 10_000) {
  return Array.from({ length: corners }, (_, i) => ({
    lat: 47 + radius * Math.sin((i * 2 * Math.PI) / corners),
    lng: 8 + radius * Math.cos((i * 2 * Math.PI) / corners),
  }));
}

function post(base, pathname, body) {
  return fetch(new URL(pathname, base), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  }).then(async (reply) => ({ status: reply.status, body: await reply.json().catch(() => null) }));
}

async function polygonStorm(base) {
  const refusals = new Map();
  for (let round = 0; round < POLYGON_ROUNDS; round += 1) {
    const replies = await Promise.all(
      [1, 0.05, 1, 0.05].map((radius) =>
        post(base, '/v1/area/jobs', { boundsCoordinates: circle(radius), crawlingDistanceMeters: 10 }),
      ),
    );
    for (const { status, body } of replies) {
      const key = `${status} ${body?.message ?? body?.error ?? ''}`.slice(0, 60);
      refusals.set(key, (refusals.get(key) ?? 0) + 1);
    }
  }
  return [...refusals].map(([key, n]) => `${n} x ${key}`).join('; ');
}

function databaseBytes(dataDir) {
  return readdirSync(dataDir)
    .filter((name) => name.startsWith('controller.sqlite3'))
    .reduce((sum, name) => sum + statSync(path.join(dataDir, name)).size, 0);
}

// About 10,000 probes at 150 m: accepted, and a request of about half a megabyte.
const acceptedOutline = () => JSON.stringify({ boundsCoordinates: circle(0.1), crawlingDistanceMeters: 150 });

/** Accepted 10,000-corner outlines from several peers, each posting until it is refused. */
async function acceptedFlood(base, dataDir, namespace) {
  const text = acceptedOutline();
  const loopbackPeers = Array.from({ length: AREA_PEERS }, (_, n) => `127.0.0.${2 + n}`);
  const flood = { base, peers: namespace?.peers4 ?? loopbackPeers, text, maxPosts: AREA_POSTS_PER_PEER };
  const { accepted, outcomes } = namespace ? await namespace.run(flood) : await postUntilRefused(flood);
  // The list of every job holds every outline: it must not hold up /health either.
  const listed = await new Promise((resolve) => {
    const started = performance.now();
    http
      .get(new URL('/v1/area/jobs', base), { agent: false }, (res) => {
        let size = 0;
        res.on('data', (chunk) => {
          size += chunk.length;
        });
        res.on('end', () => resolve(`listed ${(size / 1048576).toFixed(1)} MiB in ${Math.round(performance.now() - started)} ms`));
      })
      .on('error', (error) => resolve(`list failed: ${error.message}`));
  });
  const bytes = databaseBytes(dataDir);
  // What the queue may hold, compressed or not, and room for the schema, the finished probes and the journal.
  const bound = AREA_QUEUE_BYTES + 16 * 1024 * 1024;
  const within = bytes <= bound;
  const summary = outcomes.map(([key, n]) => `${n} x ${key}`).join('; ');
  const refusedAll = outcomes.some(([key]) => key.includes('area_queue_full'));
  const from = namespace ? 'from a network namespace' : 'from loopback';
  return {
    text: `${text.length} bytes each ${from}, ${accepted} accepted (${summary}); ${listed}; database ${(bytes / 1048576).toFixed(1)} MiB`,
    failure: !refusedAll ? 'the flood was never refused' : within ? null : 'the database grew past its bound',
  };
}

async function idleFlood(base) {
  const { hostname, port } = new URL(base);
  const sockets = await Promise.all(
    Array.from({ length: IDLE_CONNECTIONS }, () => {
      const socket = net.connect(Number(port), hostname);
      socket.on('error', () => {});
      return new Promise((resolve) => {
        socket.once('connect', () => resolve(socket));
        socket.once('close', () => resolve(socket));
      });
    }),
  );
  // Held for a while, as an attacker would hold them.
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const held = sockets.filter((s) => !s.destroyed).length;
  sockets.forEach((s) => s.destroy());
  return `${IDLE_CONNECTIONS} opened, ${held} still open after 2 s`;
}

const only = process.env.GARVIK_BENCH_ONLY;
const dir = mkdtempSync(path.join(os.tmpdir(), 'garvik-controller-stress-'));
const FLOOD_STAGE = `accepted 10,000-corner outlines, ${AREA_PEERS} peers`;
const wantsPeers = !only || FLOOD_STAGE.includes(only);
const namespace = wantsPeers && process.env.GARVIK_BENCH_NETNS !== '0' ? peerNamespace({ ipv4: AREA_PEERS }) : null;
// A namespace outlives the process that made it: an interrupted bench removes it too.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    namespace?.remove();
    process.exit(130);
  });
}
let failed = false;
try {
  const stages = [
    ['10,000-corner area requests', {}, polygonStorm],
    [
      FLOOD_STAGE,
      // Lookups go to a loopback port where nothing listens: every probe fails at once, nothing leaves the machine.
      {
        env: {
          GARVIK_AREA_LOOKUP_URL_TEMPLATE: 'http://127.0.0.1:9/{lat},{lng}',
          GARVIK_PHOTO_META_URL_TEMPLATE: 'http://127.0.0.1:9/{panoid}',
          // Reached by the namespace's peers on the veth address only, never on the machine's own interfaces.
          ...(namespace ? { GARVIK_CONTROLLER_HOST: namespace.host4 } : {}),
        },
      },
      (base, dataDir) => acceptedFlood(base, dataDir, namespace),
    ],
    [`${IDLE_CONNECTIONS} silent connections, 1,024 descriptors`, { fileLimit: 1024 }, idleFlood],
  ];
  console.log('controller_stress_bench: /health from a new connection every 20 ms during each stage');
  console.log(`${'stage'.padEnd(48)} ${'samples'.padStart(8)} ${'p99 ms'.padStart(9)} ${'max ms'.padStart(9)}  what happened`);
  for (const [label, options, stage] of stages.filter(([label]) => !only || label.includes(only))) {
    const dataDir = mkdtempSync(path.join(dir, 'run-'));
    const service = await runService({ dataDir, ...options });
    try {
      let outcome = '';
      let failure = null;
      const times = await healthEvery(
        service.url,
        stage(service.url, dataDir).then((found) => {
          outcome = typeof found === 'string' ? found : found.text;
          failure = found.failure ?? null;
        }),
      );
      const { samples, max, p99 } = summary(times);
      const slow = !(max < HEALTH_BOUND_MS);
      failed ||= slow || failure !== null;
      if (failure) outcome += `  << ${failure}`;
      const fmt = (ms) => (Number.isFinite(ms) ? ms.toFixed(1) : 'none');
      console.log(
        `${label.padEnd(48)} ${String(samples).padStart(8)} ${fmt(p99).padStart(9)} ${fmt(max).padStart(9)}  ${outcome}${slow ? '  << over 100 ms' : ''}`,
      );
    } finally {
      await service.stop('SIGKILL');
    }
  }
} finally {
  namespace?.remove();
  rmSync(dir, { recursive: true, force: true });
}
if (failed) {
  console.error('controller_stress_bench: /health took 100 ms or more during a stage, or a stage failed its check');
  process.exit(1);
}
