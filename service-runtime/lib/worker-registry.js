// The live side of the worker protocol: who a request's token belongs to, what each node's lanes run, what a
// heartbeat is told, where a lease comes from, and which nodes the list keeps.
//
// A worker registers anew each time it starts, so the list keeps only what an operator can still act on: a node that
// registers under the name and from the address of an offline one takes its place (and its pause), an offline node
// goes once a newer one of that name and address is there, any node offline for a day goes, and the list never holds
// more than MAX_NODES. Two live workers of one name on one machine both stay: nothing tells them apart but liveness.
//
// Later modules plug into the protocol through `service()` (app.services.workers): they hand out tasks from lease
// sources, answer heartbeats from heartbeat listeners, and vouch for the tasks they leased as task owners. All three
// run synchronously inside the request's database transaction.

import { createHash, randomBytes, timingSafeEqual } from 'node:crypto';
import { HttpError } from './http.js';
import { OFFLINE_AFTER_MS, nodeFromRow, workerView } from './worker-store.js';

export const NODE_TOKEN_HEADER = 'x-garvik-node-token';
export const NODE_ID_PATTERN = /^node_[A-Za-z0-9_-]{3,80}$/;
/** The pacing hint of every directive: lanes beat and re-check a pause this often. */
export const DIRECTIVE_RETRY_AFTER_MS = 2000;
/** A task named by no "running" heartbeat for this long no longer counts as running on its node. */
export const RUNNING_TASK_TTL_MS = 10_000;
/** A node offline this long is forgotten; its worker, if it ever starts again, registers anew. */
export const NODE_RETENTION_MS = 24 * 60 * 60 * 1000;
export const MAX_NODES = 1000;

const hashToken = (token) => createHash('sha256').update(token, 'utf8').digest();
const invalidToken = () => new HttpError(401, 'invalid_node_token');

const directive = (action, extra = {}) => ({ action, ...extra, retryAfterMillis: DIRECTIVE_RETRY_AFTER_MS });
const cancelTask = ({ jobId, taskId }) => directive('cancel-current-task', { jobId, taskId });

/** One per service, over the worker store. */
export class WorkerRegistry {
  #app;
  #store;
  #leaseSources = [];
  #heartbeatListeners = [];
  #taskOwners = [];
  #removedListeners = [];
  // nodeId -> Map(taskId -> { jobId, taskId, panoid, seenAtMs }); what the lanes said they run. Not kept across a
  // restart: the next "running" beat (every few seconds) tells it again.
  #runningTasks = new Map();
  // nodeId -> why its lanes lease nothing, from its last heartbeat. Not kept across a restart either.
  #idleReasons = new Map();

  constructor(app, store) {
    this.#app = app;
    this.#store = store;
  }

  isOnline(node) {
    return this.#app.now() - node.lastHeartbeatMillis <= OFFLINE_AFTER_MS;
  }

  view(node) {
    return workerView(node, this.#liveTasks(node.nodeId), this.#app.now(), this.#idleReasons.get(node.nodeId) ?? null);
  }

  taskEnded(nodeId, taskId) {
    this.#runningTasks.get(nodeId)?.delete(taskId);
  }

  /** The node whose token the request carries, which must be the node its path names; else 401. */
  authenticate(req, nodeId) {
    const token = req.headers[NODE_TOKEN_HEADER];
    const row = NODE_ID_PATTERN.test(nodeId ?? '') ? this.#store.row(nodeId) : undefined;
    const presented = hashToken(typeof token === 'string' ? token : '');
    // Compare even for an unknown node, so the answer's timing does not tell which node ids exist.
    const stored = row ? row.token_hash : Buffer.alloc(presented.length);
    const matches = timingSafeEqual(presented, stored);
    if (!row || !matches || typeof token !== 'string' || token === '') throw invalidToken();
    return nodeFromRow(row);
  }

  /**
   * Adds a node for a registration (from readRegisterRequest) coming from `address`. Returns its id, its token (the
   * only time the token is known) and whether it starts paused, as the offline node it replaces was.
   */
  register(request, address) {
    const nodeId = `node_${randomBytes(12).toString('base64url')}`;
    const nodeToken = randomBytes(32).toString('base64url');
    const paused = this.#store.transaction(() => {
      const now = this.#app.now();
      const startsPaused = this.#admitRegistration(request.name, address, now);
      this.#store.insert(nodeId, hashToken(nodeToken), request, { paused: startsPaused, peer: address, now });
      return startsPaused;
    });
    return { nodeId, nodeToken, paused };
  }

  /** Takes a heartbeat (from readHeartbeatRequest) of the request's node and returns its directives. */
  heartbeat(req, nodeId, heartbeat) {
    return this.#store.transaction(() => {
      // Read again inside the transaction: a pause may have landed while the body was arriving.
      const node = this.authenticate(req, nodeId);
      const now = this.#app.now();
      this.#store.beat(node.nodeId, heartbeat, now);
      if (heartbeat.idleReason) this.#idleReasons.set(node.nodeId, heartbeat.idleReason);
      else this.#idleReasons.delete(node.nodeId);
      const beaten = { ...node, metrics: heartbeat.metrics, lastHeartbeatMillis: now };
      const directives = this.#heartbeatListeners.flatMap((listener) => listener({ node: beaten, heartbeat, now }) ?? []);
      const { current } = heartbeat;
      let cancelled = false;
      if (current) {
        cancelled = directives.some(
          (d) => d.action === 'cancel-current-task' && d.jobId === current.jobId && d.taskId === current.taskId,
        );
        // A task no module leased to this node (a job since removed, a lease that went elsewhere) is not run.
        if (!cancelled && !this.#taskOwners.some((owns) => owns({ node: beaten, task: current, now }))) {
          directives.push(cancelTask(current));
          cancelled = true;
        }
        if (cancelled) {
          this.taskEnded(node.nodeId, current.taskId);
        } else {
          if (!this.#runningTasks.has(node.nodeId)) this.#runningTasks.set(node.nodeId, new Map());
          this.#runningTasks.get(node.nodeId).set(current.taskId, { ...current, seenAtMs: now });
        }
      }
      let controller = node.paused ? directive('pause-worker') : directive('continue');
      if (cancelled) controller = cancelTask(current);
      return { controller, controllers: directives };
    });
  }

  /** The first task a lease source offers the request's node, or null (always for a paused node). */
  lease(req, nodeId) {
    return this.#store.transaction(() => {
      const node = this.authenticate(req, nodeId);
      if (node.paused) return null;
      const now = this.#app.now();
      for (const source of this.#leaseSources) {
        const leased = source({ node, now });
        if (leased) return leased;
      }
      return null;
    });
  }

  /** Every node the list keeps, in its public form. */
  list() {
    this.#store.transaction(() => this.#prune(this.#app.now()));
    return this.#store.all().map((node) => this.view(node));
  }

  /** Pauses or resumes a node; returns it as it is now, or throws 404 for a node the list does not hold. */
  setPaused(nodeId, paused) {
    return this.#store.transaction(() => {
      const found = NODE_ID_PATTERN.test(nodeId) ? this.#store.node(nodeId) : null;
      if (!found) throw new HttpError(404, 'worker_not_found');
      this.#store.setPaused(found.nodeId, paused);
      return { ...found, paused };
    });
  }

  /** What later modules see as app.services.workers. */
  service() {
    return {
      /** fn({node, now}) -> WorkerTask | null; the first task offered is leased. Not asked for paused nodes. */
      addLeaseSource: (fn) => this.#leaseSources.push(fn),
      /** fn({node, heartbeat, now}) -> directives to send, e.g. cancel-current-task for a task it cancelled. */
      addHeartbeatListener: (fn) => this.#heartbeatListeners.push(fn),
      /** fn({node, task: {jobId, taskId, panoid}, now}) -> true when the task is leased to that node. */
      addTaskOwner: (fn) => this.#taskOwners.push(fn),
      /** fn({nodeId, now}) after a node was removed, inside the same transaction: release what it held. */
      addNodeRemovedListener: (fn) => this.#removedListeners.push(fn),
      authenticate: (req, nodeId) => this.authenticate(req, nodeId),
      getNode: (nodeId) => this.#store.node(nodeId),
      isOnline: (node) => this.isOnline(node),
      taskEnded: (nodeId, taskId) => this.taskEnded(nodeId, taskId),
      view: (node) => this.view(node),
    };
  }

  #liveTasks(nodeId) {
    const tasks = this.#runningTasks.get(nodeId);
    if (!tasks) return [];
    const cutoff = this.#app.now() - RUNNING_TASK_TTL_MS;
    for (const [taskId, task] of tasks) if (task.seenAtMs < cutoff) tasks.delete(taskId);
    if (tasks.size === 0) this.#runningTasks.delete(nodeId);
    return [...tasks.values()].sort((a, b) => b.seenAtMs - a.seenAtMs);
  }

  /** Forgets a node (inside the caller's transaction); its tasks are released by the removal listeners. */
  #removeNode(nodeId, now, why) {
    this.#store.remove(nodeId);
    this.#runningTasks.delete(nodeId);
    this.#idleReasons.delete(nodeId);
    for (const listener of this.#removedListeners) listener({ nodeId, now });
    this.#app.log(`worker ${nodeId} removed: ${why}`);
  }

  /** Drops offline nodes that a newer registration of the same worker replaced, and those offline for a day. */
  #prune(now) {
    const ids = this.#store.superseded(now - OFFLINE_AFTER_MS, now - NODE_RETENTION_MS);
    for (const nodeId of ids) this.#removeNode(nodeId, now, 'offline and replaced, or offline for a day');
  }

  /**
   * Makes room for a registration: the same worker's offline predecessors go (handing it their pause), and when the
   * list is full the node offline longest goes. Returns whether the new node starts paused.
   */
  #admitRegistration(name, peer, now) {
    let paused = false;
    for (const old of this.#store.sameWorkerSilentSince(name, peer, now - OFFLINE_AFTER_MS)) {
      paused ||= old.paused === 1;
      this.#removeNode(old.node_id, now, 'its worker registered again');
    }
    this.#prune(now);
    if (this.#store.count() >= MAX_NODES) {
      const oldest = this.#store.longestSilentSince(now - OFFLINE_AFTER_MS);
      if (!oldest) {
        throw new HttpError(503, 'too_many_workers', { message: `at most ${MAX_NODES} workers can be registered` });
      }
      this.#removeNode(oldest, now, 'the workers list is full');
    }
    return paused;
  }
}
