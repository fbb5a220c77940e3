// Worker nodes: registration, heartbeats with their directives, leases, the workers list, pause and resume.
//
// A worker registers anew each time it starts, so the list keeps only what an operator can still act on: a node that
// registers under the name and from the address of an offline one takes its place (and its pause), an offline node
// goes once a newer one of that name and address is there, any node offline for a day goes, and the list never holds
// more than MAX_NODES. Two live workers of one name on one machine both stay: nothing tells them apart but liveness.
//
// Later modules plug into the protocol through app.services.workers (see `service` below) rather than through these
// routes: they hand out tasks from lease sources, answer heartbeats from heartbeat listeners, and vouch for the
// tasks they leased as task owners. All three run synchronously inside the request's database transaction.

import { createHash, randomBytes, timingSafeEqual } from 'node:crypto';
import { PROTOCOL_VERSION } from '../config.js';
import { HttpError, badRequest } from '../http.js';
import * as check from '../validate.js';

export const name = 'workers';

export const NODE_TOKEN_HEADER = 'x-garvik-node-token';
export const NODE_ID_PATTERN = /^node_[A-Za-z0-9_-]{3,80}$/;
export const OFFLINE_AFTER_MS = 30_000;
/** The pacing hint of every directive: lanes beat and re-check a pause this often. */
export const DIRECTIVE_RETRY_AFTER_MS = 2000;
export const EMPTY_LEASE_RETRY_AFTER_MS = 1000;
/** A task named by no "running" heartbeat for this long no longer counts as running on its node. */
export const RUNNING_TASK_TTL_MS = 10_000;
/** A node offline this long is forgotten; its worker, if it ever starts again, registers anew. */
export const NODE_RETENTION_MS = 24 * 60 * 60 * 1000;
export const MAX_NODES = 1000;

export const migrations = [
  {
    version: 1,
    sql: `CREATE TABLE worker_nodes (
      node_id TEXT PRIMARY KEY,
      name TEXT NOT NULL,
      token_hash BLOB NOT NULL,
      providers_json TEXT NOT NULL,
      capacity_json TEXT NOT NULL,
      metrics_json TEXT NOT NULL,
      version TEXT NOT NULL,
      protocol_version TEXT NOT NULL,
      paused INTEGER NOT NULL DEFAULT 0,
      registered_at_ms INTEGER NOT NULL,
      last_heartbeat_ms INTEGER NOT NULL
    )`,
  },
  {
    // The address a node registered from (NULL for nodes registered before it was kept).
    version: 2,
    sql: `ALTER TABLE worker_nodes ADD COLUMN peer_address TEXT;
    CREATE INDEX worker_nodes_by_name ON worker_nodes (name, peer_address);
    CREATE INDEX worker_nodes_by_heartbeat ON worker_nodes (last_heartbeat_ms);`,
  },
];

/** One spelling per machine: an IPv4 peer seen through an IPv6 socket is its IPv4 address. */
const peerAddress = (peer) => (typeof peer === 'string' && peer.startsWith('::ffff:') ? peer.slice(7) : peer ?? null);

const hashToken = (token) => createHash('sha256').update(token, 'utf8').digest();
const invalidToken = () => new HttpError(401, 'invalid_node_token');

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
  const state = check.oneOf(body.state, 'state', ['idle', 'running']);
  let current = null;
  if (state === 'running') {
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
  };
}

function nodeFromRow(row) {
  return {
    nodeId: row.node_id,
    name: row.name,
    providers: JSON.parse(row.providers_json),
    capacity: JSON.parse(row.capacity_json),
    metrics: JSON.parse(row.metrics_json),
    version: row.version,
    protocolVersion: row.protocol_version,
    paused: row.paused === 1,
    registeredAtMillis: row.registered_at_ms,
    lastHeartbeatMillis: row.last_heartbeat_ms,
  };
}

/**
 * The public form of a node: never its token. `running` is the node's live tasks, newest first. A node that missed
 * its heartbeats shows "offline" whatever it last said; a paused one "paused"; otherwise what its lanes are doing.
 */
export function workerView(node, running, now) {
  const online = now - node.lastHeartbeatMillis <= OFFLINE_AFTER_MS;
  let state = running.length > 0 ? 'running' : 'idle';
  if (node.paused) state = 'paused';
  if (!online) state = 'offline';
  const current = running[0] ?? null;
  return {
    nodeId: node.nodeId,
    name: node.name,
    state,
    online,
    paused: node.paused,
    providers: node.providers,
    capacity: node.capacity,
    current: current && { jobId: current.jobId, taskId: current.taskId, panoid: current.panoid },
    runningTasks: running.length,
    metrics: node.metrics,
    version: node.version,
    protocolVersion: node.protocolVersion,
    registeredAtMillis: node.registeredAtMillis,
    lastHeartbeatMillis: node.lastHeartbeatMillis,
  };
}

const directive = (action, extra = {}) => ({ action, ...extra, retryAfterMillis: DIRECTIVE_RETRY_AFTER_MS });
const cancelTask = ({ jobId, taskId }) => directive('cancel-current-task', { jobId, taskId });

export function register(app) {
  const { db } = app;
  const leaseSources = [];
  const heartbeatListeners = [];
  const taskOwners = [];
  // nodeId -> Map(taskId -> { jobId, taskId, panoid, seenAtMs }); what the lanes said they run. Not kept across a
  // restart: the next "running" beat (every few seconds) tells it again.
  const runningTasks = new Map();

  const sql = {
    insert: db.prepare(`INSERT INTO worker_nodes (node_id, name, token_hash, providers_json, capacity_json,
      metrics_json, version, protocol_version, paused, registered_at_ms, last_heartbeat_ms, peer_address)
      VALUES (@nodeId, @name, @tokenHash, @providers, @capacity, @metrics, @version, @protocolVersion, @paused, @now,
      @now, @peer)`),
    sameWorker: db.prepare(`SELECT node_id, paused FROM worker_nodes WHERE name = ? AND peer_address = ?
      AND last_heartbeat_ms < ?`),
    superseded: db.prepare(`SELECT node_id FROM worker_nodes o WHERE o.last_heartbeat_ms < @offline
      AND (o.last_heartbeat_ms < @forgotten OR EXISTS (SELECT 1 FROM worker_nodes n WHERE n.name = o.name
        AND n.peer_address = o.peer_address AND n.rowid > o.rowid))`).pluck(),
    count: db.prepare('SELECT COUNT(*) FROM worker_nodes').pluck(),
    longestOffline: db.prepare(`SELECT node_id FROM worker_nodes WHERE last_heartbeat_ms < ?
      ORDER BY last_heartbeat_ms LIMIT 1`).pluck(),
    remove: db.prepare('DELETE FROM worker_nodes WHERE node_id = ?'),
    get: db.prepare('SELECT * FROM worker_nodes WHERE node_id = ?'),
    all: db.prepare('SELECT * FROM worker_nodes ORDER BY registered_at_ms, node_id'),
    beat: db.prepare(`UPDATE worker_nodes SET metrics_json = ?, version = ?, protocol_version = ?,
      last_heartbeat_ms = ? WHERE node_id = ?`),
    setPaused: db.prepare('UPDATE worker_nodes SET paused = ? WHERE node_id = ?'),
  };

  function liveTasks(nodeId) {
    const tasks = runningTasks.get(nodeId);
    if (!tasks) return [];
    const cutoff = app.now() - RUNNING_TASK_TTL_MS;
    for (const [taskId, task] of tasks) if (task.seenAtMs < cutoff) tasks.delete(taskId);
    if (tasks.size === 0) runningTasks.delete(nodeId);
    return [...tasks.values()].sort((a, b) => b.seenAtMs - a.seenAtMs);
  }

  function taskEnded(nodeId, taskId) {
    runningTasks.get(nodeId)?.delete(taskId);
  }

  const removedListeners = [];

  /** Forgets a node (inside the caller's transaction); its tasks are released by the removal listeners. */
  function removeNode(nodeId, now, why) {
    sql.remove.run(nodeId);
    runningTasks.delete(nodeId);
    for (const listener of removedListeners) listener({ nodeId, now });
    app.log(`worker ${nodeId} removed: ${why}`);
  }

  /** Drops offline nodes that a newer registration of the same worker replaced, and those offline for a day. */
  function prune(now) {
    const ids = sql.superseded.all({ offline: now - OFFLINE_AFTER_MS, forgotten: now - NODE_RETENTION_MS });
    for (const nodeId of ids) removeNode(nodeId, now, 'offline and replaced, or offline for a day');
  }

  /**
   * Makes room for a registration: the same worker's offline predecessors go (handing it their pause), and when the
   * list is full the node offline longest goes. Returns whether the new node starts paused.
   */
  function admitRegistration(name, peer, now) {
    let paused = false;
    for (const old of sql.sameWorker.all(name, peer, now - OFFLINE_AFTER_MS)) {
      paused ||= old.paused === 1;
      removeNode(old.node_id, now, 'its worker registered again');
    }
    prune(now);
    if (sql.count.get() >= MAX_NODES) {
      const oldest = sql.longestOffline.get(now - OFFLINE_AFTER_MS);
      if (!oldest) {
        throw new HttpError(503, 'too_many_workers', { message: `at most ${MAX_NODES} workers can be registered` });
      }
      removeNode(oldest, now, 'the workers list is full');
    }
    return paused;
  }

  function getNode(nodeId) {
    const row = typeof nodeId === 'string' ? sql.get.get(nodeId) : undefined;
    return row ? nodeFromRow(row) : null;
  }

  const view = (node) => workerView(node, liveTasks(node.nodeId), app.now());

  /** The node whose token the request carries, which must be the node its path names; else 401. */
  function authenticate(req, nodeId) {
    const token = req.headers[NODE_TOKEN_HEADER];
    const row = NODE_ID_PATTERN.test(nodeId ?? '') ? sql.get.get(nodeId) : undefined;
    const presented = hashToken(typeof token === 'string' ? token : '');
    // Compare even for an unknown node, so the answer's timing does not tell which node ids exist.
    const stored = row ? row.token_hash : Buffer.alloc(presented.length);
    const matches = timingSafeEqual(presented, stored);
    if (!row || !matches || typeof token !== 'string' || token === '') throw invalidToken();
    return nodeFromRow(row);
  }

  function nodeForPause(nodeId) {
    const node = NODE_ID_PATTERN.test(nodeId) ? getNode(nodeId) : null;
    if (!node) throw new HttpError(404, 'worker_not_found');
    return node;
  }

  app.route('POST', '/v1/distributed/workers/register', async ({ req, peer }) => {
    const body = await app.readJsonObject(req);
    app.pairing.check(peer, body.pairingCode);
    const request = readRegisterRequest(body);
    const nodeId = `node_${randomBytes(12).toString('base64url')}`;
    const nodeToken = randomBytes(32).toString('base64url');
    const address = peerAddress(peer);
    const paused = db.transaction(() => {
      const now = app.now();
      const startsPaused = admitRegistration(request.name, address, now);
      sql.insert.run({
        nodeId,
        name: request.name,
        tokenHash: hashToken(nodeToken),
        providers: JSON.stringify(request.providers),
        capacity: JSON.stringify(request.capacity),
        metrics: JSON.stringify(request.metrics),
        version: request.version,
        protocolVersion: request.protocolVersion,
        paused: startsPaused ? 1 : 0,
        peer: address,
        now,
      });
      return startsPaused;
    })();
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
    authenticate(req, params.nodeId);
    const heartbeat = readHeartbeatRequest(await app.readJsonObject(req));
    return db.transaction(() => {
      // Read again inside the transaction: a pause may have landed while the body was arriving.
      const node = authenticate(req, params.nodeId);
      const now = app.now();
      sql.beat.run(JSON.stringify(heartbeat.metrics), heartbeat.version, heartbeat.protocolVersion, now, node.nodeId);
      const beaten = { ...node, metrics: heartbeat.metrics, lastHeartbeatMillis: now };
      const directives = heartbeatListeners.flatMap((listener) => listener({ node: beaten, heartbeat, now }) ?? []);
      const { current } = heartbeat;
      let cancelled = false;
      if (current) {
        cancelled = directives.some(
          (d) => d.action === 'cancel-current-task' && d.jobId === current.jobId && d.taskId === current.taskId,
        );
        // A task no module leased to this node (a job since removed, a lease that went elsewhere) is not run.
        if (!cancelled && !taskOwners.some((owns) => owns({ node: beaten, task: current, now }))) {
          directives.push(cancelTask(current));
          cancelled = true;
        }
        if (cancelled) {
          taskEnded(node.nodeId, current.taskId);
        } else {
          if (!runningTasks.has(node.nodeId)) runningTasks.set(node.nodeId, new Map());
          runningTasks.get(node.nodeId).set(current.taskId, { ...current, seenAtMs: now });
        }
      }
      let controller = node.paused ? directive('pause-worker') : directive('continue');
      if (cancelled) controller = cancelTask(current);
      return { controller, controllers: directives };
    })();
  });

  app.route('POST', '/v1/distributed/workers/:nodeId/lease', async ({ req, params }) => {
    authenticate(req, params.nodeId);
    await app.readJsonObject(req, { empty: {} });
    const task = db.transaction(() => {
      const node = authenticate(req, params.nodeId);
      if (node.paused) return null;
      const now = app.now();
      for (const source of leaseSources) {
        const leased = source({ node, now });
        if (leased) return leased;
      }
      return null;
    })();
    return task ? { task } : { task: null, retryAfterMillis: EMPTY_LEASE_RETRY_AFTER_MS };
  });

  app.route('GET', '/v1/distributed/workers', () => {
    db.transaction(() => prune(app.now()))();
    const workers = sql.all.all().map((row) => view(nodeFromRow(row)));
    return {
      workers,
      summary: {
        online: workers.filter((w) => w.online).length,
        running: workers.filter((w) => w.state === 'running').length,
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
      const node = db.transaction(() => {
        const found = nodeForPause(params.nodeId);
        sql.setPaused.run(paused ? 1 : 0, found.nodeId);
        return { ...found, paused };
      })();
      app.log(`worker ${node.nodeId} ${paused ? 'paused' : 'resumed'}`);
      return { worker: view(node) };
    });
  }

  app.services.workers = {
    /** fn({node, now}) -> WorkerTask | null; the first task offered is leased. Not asked for paused nodes. */
    addLeaseSource: (fn) => leaseSources.push(fn),
    /** fn({node, heartbeat, now}) -> directives to send, e.g. cancel-current-task for a task it cancelled. */
    addHeartbeatListener: (fn) => heartbeatListeners.push(fn),
    /** fn({node, task: {jobId, taskId, panoid}, now}) -> true when the task is leased to that node. */
    addTaskOwner: (fn) => taskOwners.push(fn),
    /** fn({nodeId, now}) after a node was removed, inside the same transaction: release what it held. */
    addNodeRemovedListener: (fn) => removedListeners.push(fn),
    authenticate,
    getNode,
    isOnline: (node) => app.now() - node.lastHeartbeatMillis <= OFFLINE_AFTER_MS,
    taskEnded,
    view,
  };
}
