// The database side of worker nodes: their table, the statements over it, and a node's stored and public forms.
// Tokens are kept only as their hash.

import { ListedWorkerState } from './states.js';

export const OFFLINE_AFTER_MS = 30_000;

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

/** A stored row as a node, without its token's hash. */
export function nodeFromRow(row) {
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
 * `idleReason` is why its lanes said they lease nothing in their last heartbeat; an offline node's is stale.
 */
export function workerView(node, running, now, idleReason = null) {
  const online = now - node.lastHeartbeatMillis <= OFFLINE_AFTER_MS;
  let state = running.length > 0 ? ListedWorkerState.running : ListedWorkerState.idle;
  if (node.paused) state = ListedWorkerState.paused;
  if (!online) state = ListedWorkerState.offline;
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
    idleReason: online ? idleReason : null,
  };
}

/** Nodes come out as plain objects (see nodeFromRow); callers group steps into their own transactions. */
export class WorkerStore {
  #sql;

  constructor(db) {
    this.db = db;
    this.#sql = {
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
  }

  /** Runs fn in one transaction and returns what it returns. */
  transaction(fn) {
    return this.db.transaction(fn)();
  }

  /** Stores a registered node (a readRegisterRequest result) under its id, with its token's hash. */
  insert(nodeId, tokenHash, request, { paused, peer, now }) {
    this.#sql.insert.run({
      nodeId,
      name: request.name,
      tokenHash,
      providers: JSON.stringify(request.providers),
      capacity: JSON.stringify(request.capacity),
      metrics: JSON.stringify(request.metrics),
      version: request.version,
      protocolVersion: request.protocolVersion,
      paused: paused ? 1 : 0,
      peer,
      now,
    });
  }

  /** Nodes of that name and address whose last heartbeat is older than `before`: [{ node_id, paused }]. */
  sameWorkerSilentSince(name, peer, before) {
    return this.#sql.sameWorker.all(name, peer, before);
  }

  /**
   * Ids of nodes silent since `offline` that a newer node of the same name and address replaced, or that are silent
   * since `forgotten` too.
   */
  superseded(offline, forgotten) {
    return this.#sql.superseded.all({ offline, forgotten });
  }

  count() {
    return this.#sql.count.get();
  }

  /** The id of the node silent longest, if its last heartbeat is older than `before`. */
  longestSilentSince(before) {
    return this.#sql.longestOffline.get(before);
  }

  remove(nodeId) {
    this.#sql.remove.run(nodeId);
  }

  /** The stored row, token hash included: for checking a token, never for an answer. */
  row(nodeId) {
    return this.#sql.get.get(nodeId);
  }

  node(nodeId) {
    const row = typeof nodeId === 'string' ? this.#sql.get.get(nodeId) : undefined;
    return row ? nodeFromRow(row) : null;
  }

  /** Every node, oldest registration first. */
  all() {
    return this.#sql.all.all().map(nodeFromRow);
  }

  /** Records a heartbeat (a readHeartbeatRequest result) at `now`. */
  beat(nodeId, heartbeat, now) {
    this.#sql.beat.run(JSON.stringify(heartbeat.metrics), heartbeat.version, heartbeat.protocolVersion, now, nodeId);
  }

  setPaused(nodeId, paused) {
    this.#sql.setPaused.run(paused ? 1 : 0, nodeId);
  }
}
