// controller_stress_bench: the controller service under the loads that once froze it, with /health asked every
// 20 ms from a new connection meanwhile. Prints the slowest and the 99th-percentile /health answer of each stage and
// fails when one took 100 ms or more, or never came.
//
//   - area requests of 10,000-corner outlines, four at a time for GARVIK_BENCH_POLYGON_ROUNDS rounds (default 10):
//     half too large for their spacing, half within it but over the probe limit;
//   - GARVIK_BENCH_IDLE_CONNECTIONS silent connections (default 1,100) under a limit of 1,024 descriptors.
//
// Everything runs over loopback against a controller started from this tree's sources, and ends by itself.

import net from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { runService } from '../service-runtime/test/support/service.js';

const POLYGON_ROUNDS = Number(process.env.GARVIK_BENCH_POLYGON_ROUNDS ?? 10);
const IDLE_CONNECTIONS = Number(process.env.GARVIK_BENCH_IDLE_CONNECTIONS ?? 1100);
const HEALTH_EVERY_MS = 20;
const HEALTH_BOUND_MS = 100;
const HEALTH_GIVE_UP_MS = 10_000;

// The sampler runs on a thread of its own, so the load this process generates cannot delay its measurements.
const SAMPLER = `
const { parentPort, workerData } = require('node:worker_threads');
const http = require('node:http');
let stop = false;
parentPort.on('message', () => { stop = true; });
function health() {
  const started = process.hrtime.bigint();
  return new Promise((resolve) => {
    const req = http.get(new URL('/health', workerData.base), { agent: false, timeout: workerData.giveUpMs }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode === 200 ? Number(process.hrtime.bigint() - started) / 1e6 : Infinity));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(Infinity));
  });
}
(async () => {
  const times = [];
  while (!stop) {
    times.push(await health());
    await new Promise((resolve) => setTimeout(resolve, workerData.everyMs));
  }
  parentPort.postMessage(times);
})();
`;

/** Asks /health every HEALTH_EVERY_MS until `work` settles; resolves with the answer times in milliseconds. */
async function healthDuring(base, work) {
  const sampler = new Worker(SAMPLER, {
    eval: true,
    workerData: { base, everyMs: HEALTH_EVERY_MS, giveUpMs: HEALTH_GIVE_UP_MS },
  });
  const times = new Promise((resolve, reject) => {
    sampler.once('message', resolve);
    sampler.once('error', reject);
  });
  try {
    await work;
  } finally {
    sampler.postMessage('stop');
  }
  const result = await times;
  await sampler.terminate();
  return result;
}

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

const summary = (times) => {
  const sorted = [...times].sort((a, b) => a - b);
  const p99 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))];
  return { samples: sorted.length, max: sorted[sorted.length - 1], p99 };
};

const dir = mkdtempSync(path.join(os.tmpdir(), 'garvik-controller-stress-'));
let failed = false;
try {
  const stages = [
    ['10,000-corner area requests', {}, polygonStorm],
    [`${IDLE_CONNECTIONS} silent connections, 1,024 descriptors`, { fileLimit: 1024 }, idleFlood],
  ];
  console.log('controller_stress_bench: /health from a new connection every 20 ms during each stage');
  console.log(`${'stage'.padEnd(48)} ${'samples'.padStart(8)} ${'p99 ms'.padStart(9)} ${'max ms'.padStart(9)}  what happened`);
  for (const [label, options, stage] of stages) {
    const dataDir = mkdtempSync(path.join(dir, 'run-'));
    const service = await runService({ dataDir, ...options });
    try {
      let outcome = '';
      const times = await healthDuring(
        service.url,
        stage(service.url).then((text) => {
          outcome = text;
        }),
      );
      const { samples, max, p99 } = summary(times);
      const slow = !(max < HEALTH_BOUND_MS);
      failed ||= slow;
      const fmt = (ms) => (Number.isFinite(ms) ? ms.toFixed(1) : 'none');
      console.log(
        `${label.padEnd(48)} ${String(samples).padStart(8)} ${fmt(p99).padStart(9)} ${fmt(max).padStart(9)}  ${outcome}${slow ? '  << over 100 ms' : ''}`,
      );
    } finally {
      await service.stop('SIGKILL');
    }
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
if (failed) {
  console.error('controller_stress_bench: /health took 100 ms or more during a stage');
  process.exit(1);
}
