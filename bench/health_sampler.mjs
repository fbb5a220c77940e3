// Asks a controller's /health from a new connection at a steady pace while some work runs, on a thread of its own,
// so that the load the benchmark itself makes cannot delay the measurements.

import { Worker } from 'node:worker_threads';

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

/**
 * Asks /health of the service at `base` every `everyMs` until `work` settles; resolves with the answer times in
 * milliseconds, Infinity for one that failed or took over `giveUpMs`.
 */
export async function healthDuring(base, work, { everyMs, giveUpMs }) {
  const sampler = new Worker(SAMPLER, { eval: true, workerData: { base, everyMs, giveUpMs } });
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

/** The count, slowest and 99th-percentile answer of a sampling. */
export function summary(times) {
  const sorted = [...times].sort((a, b) => a - b);
  const p99 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))];
  return { samples: sorted.length, max: sorted[sorted.length - 1], p99 };
}
