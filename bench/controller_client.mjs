// Drives the controller service over loopback HTTP as garvik and a worker node would, for the benchmarks: jobs posted
// and read, a node registered, its tasks leased, their files uploaded back and their results reported, without a real
// worker.

import { readFileSync } from 'node:fs';
import net from 'node:net';
import { call as request } from '../service-runtime/test/support/service.js';

export const BENCH_CODE = 'BENCH-CODE';
export const metrics = { bytesPerSecond: 0, imagesPerMinute: 0, success: 0, failed: 0, lastHeartbeatMillis: 0 };
const columns = ['provider', 'source_id', 'captured_at', 'image_type', 'sequence_id', 'metadata_path'];
const rest = ['stage', 'failure_stage', 'failure_category', 'lat', 'lon', 'year', 'month', 'heading', 'width'];
const tail = ['height', 'zoom', 'depthMapStatus', 'depthMapPath', 'depthMapWidth', 'depthMapHeight', 'depthMapError'];
export const emptyRow = Object.fromEntries([...columns, ...rest, ...tail, 'error'].map((c) => [c, '']));

/** The row a worker reports for a panorama written at `filename`. */
export const successRow = (panoid, filename) =>
  ({ ...emptyRow, provider: 'google', schemaVersion: 1, panoid, status: 'success', filename });

/** A client of the service at `base`; every call throws unless it is answered 200. */
export function controllerClient(base) {
  async function call(method, pathname, options) {
    const reply = await request(base, method, pathname, options);
    if (reply.status !== 200) throw new Error(`${method} ${pathname}: ${reply.status} ${JSON.stringify(reply.body)}`);
    return reply.body;
  }
  const tokenOf = (node) => ({ 'x-garvik-node-token': node.nodeToken });
  return {
    call,
    /** Posts a Google job of `panoids` into `outputDir`, as garvik does; `template` its naming template. */
    createJob: (outputDir, panoids, template = undefined) =>
      call('POST', '/v1/distributed/jobs', {
        headers: { 'x-garvik-pairing-code': BENCH_CODE },
        json: {
          options: { outputDir, overwrite: false, storageMode: 'upload-back' },
          panoids,
          payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: template, image: { zoom: 3 } },
        },
      }),
    job: (jobId) => call('GET', `/v1/distributed/jobs/${jobId}`),
    registerNode: () =>
      call('POST', '/v1/distributed/workers/register', {
        json: {
          providers: ['google'],
          pairingCode: BENCH_CODE,
          name: 'bench',
          version: '0.4.2',
          protocolVersion: 'p3.2',
          state: 'idle',
          capacity: { maxWorkers: 8, maxBytesPerSecond: null },
          metrics,
        },
      }),
    heartbeat: (node) =>
      call('POST', node.endpoints.heartbeat, {
        json: { version: '0.4.2', protocolVersion: 'p3.2', state: 'idle', metrics },
        headers: tokenOf(node),
      }),
    /** The node's next task, or null. */
    lease: async (node) => (await call('POST', node.endpoints.lease, { json: {}, headers: tokenOf(node) })).task,
    /** The node's next task, asked for every 10 ms until one is handed out, as a worker asks again. */
    async nextTask(node) {
      for (;;) {
        const task = await this.lease(node);
        if (task) return task;
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
    },
    upload: (node, task, name, body) =>
      call('PUT', `/v1/distributed/workers/${node.nodeId}/tasks/${task.taskId}/artifacts/${encodeURIComponent(name)}`, {
        body,
        headers: tokenOf(node),
      }),
    /** Reports a task's success with `row`. */
    result: (node, task, row) =>
      call('POST', node.endpoints.result.replace('{taskId}', task.taskId), {
        json: {
          status: 'success',
          bytesWritten: 0,
          outputPath: '',
          artifacts: [],
          error: '',
          startedAtMillis: 0,
          finishedAtMillis: 0,
          metrics,
          row,
        },
        headers: tokenOf(node),
      }),
  };
}

/** A loopback port nothing listens on right now. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** The peak resident size of a running process, from the kernel's high-water mark. */
export function peakResidentBytes(pid) {
  const match = /^VmHWM:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return match ? Number(match[1]) * 1024 : NaN;
}
