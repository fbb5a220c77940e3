// Worker nodes: registration, heartbeats with their directives, leases, the workers list, pause and resume. This
// module reads the nodes' and clients' requests and answers them; worker-store.js keeps the nodes and
// worker-registry.js holds what is live about them, and the extension points later modules plug into
// (app.services.workers).

import { PROTOCOL_VERSION } from '../config.js';
import { LANE_STATES, LaneState, ListedWorkerState } from '../states.js';
import { WorkerRegistry } from '../worker-registry.js';
import { WorkerStore } from '../worker-store.js';
import * as check from '../validate.js';

export { OFFLINE_AFTER_MS, migrations, workerView } from '../worker-store.js';
export {
  DIRECTIVE_RETRY_AFTER_MS,
  MAX_NODES,
  NODE_ID_PATTERN,
  NODE_RETENTION_MS,
  NODE_TOKEN_HEADER,
  RUNNING_TASK_TTL_MS,
} from '../worker-registry.js';

export const name = 'workers';

export const EMPTY_LEASE_RETRY_AFTER_MS = 1000;

/** One spelling per machine: an IPv4 peer seen through an IPv6 socket is its IPv4 address. */
const peerAddress = (peer) => (typeof peer === 'string' && peer.startsWith('::ffff:') ? peer.slice(7) : peer ?? null);

function readMetrics(value, field) {
  check.object(value, field);
  return {
    bytesPerSecond: check.integer(value.bytesPerSecond, `${field}.bytesPerSecond`),
    imagesPerMinute: check.nullable(check.finiteNumber)(value.imagesPerMinute, `${field}.imagesPerMinute`, { min: 0 }),
    success: check.integer(value.success, `${field}.success`),
    failed: check.integer(value.failed, `${field}.failed`),
    lastHeartbeatMillis: check.integer(value.lastHeartbeatMillis, `${field}.lastHeartbeatMillis`),
  };
}

export function readRegisterRequest(body) {
  const capacity = check.object(body.capacity, 'capacity');
  const providers = check.arrayOf(body.providers, 'providers', (p, f) => check.string(p, f, { min: 1, max: 64 }), {
    max: 32,
  });
  return {
    name: check.string(body.name, 'name', { min: 1, max: 80, trim: true }),
    providers: [...new Set(providers)],
    version: check.string(body.version, 'version', { max: 64 }),
    protocolVersion: check.string(body.protocolVersion, 'protocolVersion', { max: 64 }),
    capacity: {
      maxWorkers: check.integer(capacity.maxWorkers, 'capacity.maxWorkers', { min: 1, max: 0xffffffff }),
      maxBytesPerSecond: check.nullable(check.integer)(capacity.maxBytesPerSecond, 'capacity.maxBytesPerSecond'),
    },
    metrics: readMetrics(body.metrics, 'metrics'),
  };
}

export function readHeartbeatRequest(body) {
  const state = check.oneOf(body.state, 'state', LANE_STATES);
  let current = null;
  if (state === LaneState.running) {
    const raw = check.object(body.current, 'current');
    current = {
      jobId: check.string(raw.jobId, 'current.jobId', { min: 1, max: 256 }),
      taskId: check.string(raw.taskId, 'current.taskId', { min: 1, max: 256 }),
      panoid: check.string(raw.panoid, 'current.panoid', { max: 512 }),
    };
  }
  return {
    version: check.string(body.version, 'version', { max: 64 }),
    protocolVersion: check.string(body.protocolVersion, 'protocolVersion', { max: 64 }),
    state,
    current,
    metrics: readMetrics(body.metrics, 'metrics'),
    idleReason: readIdleReason(body.idleReason),
  };
}

export const MAX_IDLE_REASON_CHARS = 500;

/**
 * Why a node's lanes lease nothing (optional; older workers never send it). A long text is cut rather than refused:
 * refusing the heartbeat would take the node offline for the sake of a remark.
 */
function readIdleReason(value) {
  if (value === undefined || value === null) return null;
  const chars = [...check.string(value, 'idleReason', { max: Number.MAX_SAFE_INTEGER, trim: true })];
  if (chars.length === 0) return null;
  if (chars.length <= MAX_IDLE_REASON_CHARS) return chars.join('');
  return `${chars.slice(0, MAX_IDLE_REASON_CHARS - 1).join('')}…`;
}

export function register(app) {
  const registry = new WorkerRegistry(app, new WorkerStore(app.db));

  app.route('POST', '/v1/distributed/workers/register', async ({ req, peer }) => {
    const body = await app.readJsonObject(req);
    app.pairing.check(peer, body.pairingCode);
    const request = readRegisterRequest(body);
    const { nodeId, nodeToken, paused } = registry.register(request, peerAddress(peer));
    // The name is the client's text: quoted and escaped, it cannot forge a log line.
    const note = paused ? ', paused as before' : '';
    app.log(`worker ${nodeId} registered as ${JSON.stringify(request.name)} with ${request.capacity.maxWorkers} slot(s)${note}`);
    const base = `/v1/distributed/workers/${nodeId}`;
    return {
      nodeId,
      nodeToken,
      endpoints: { heartbeat: `${base}/heartbeat`, lease: `${base}/lease`, result: `${base}/tasks/{taskId}/result` },
      compatibility: { protocolVersion: PROTOCOL_VERSION, compatible: request.protocolVersion === PROTOCOL_VERSION },
    };
  });

  app.route('POST', '/v1/distributed/workers/:nodeId/heartbeat', async ({ req, params }) => {
    registry.authenticate(req, params.nodeId);
    const heartbeat = readHeartbeatRequest(await app.readJsonObject(req));
    return registry.heartbeat(req, params.nodeId, heartbeat);
  });

  app.route('POST', '/v1/distributed/workers/:nodeId/lease', async ({ req, params }) => {
    registry.authenticate(req, params.nodeId);
    await app.readJsonObject(req, { empty: {} });
    const task = registry.lease(req, params.nodeId);
    return task ? { task } : { task: null, retryAfterMillis: EMPTY_LEASE_RETRY_AFTER_MS };
  });

  app.route('GET', '/v1/distributed/workers', () => {
    const workers = registry.list();
    return {
      workers,
      summary: {
        online: workers.filter((w) => w.online).length,
        running: workers.filter((w) => w.state === ListedWorkerState.running).length,
        total: workers.length,
      },
    };
  });

  for (const [action, paused] of [
    ['pause', true],
    ['resume', false],
  ]) {
    app.route('POST', `/v1/distributed/workers/:nodeId/${action}`, ({ req, params }) => {
      app.pairing.checkRequest(req);
      const node = registry.setPaused(params.nodeId, paused);
      app.log(`worker ${node.nodeId} ${paused ? 'paused' : 'resumed'}`);
      return { worker: registry.view(node) };
    });
  }

  app.services.workers = registry.service();
}
