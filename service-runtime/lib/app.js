// Puts the service together: the database, the pairing guard, the router and every module under lib/modules.
//
// Modules are loaded in file-name order (hence the number prefixes): a module whose tables refer to another's sorts
// after it. A module exports `name`, optionally `migrations` (see database.js) and `register(app)`, in which it adds
// its routes and may publish a service object under app.services[name] for later modules.

import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { migrate } from './database.js';
import { FolderLooks } from './folder-looks.js';
import { HttpError, Router, readJsonObject, sendJson } from './http.js';
import { PairingGuard } from './pairing.js';
import { checkDescriptorPaths } from './user-folder.js';

const LIB_DIR = path.dirname(fileURLToPath(import.meta.url));
const MODULES_DIR = path.join(LIB_DIR, 'modules');

function sourceFiles(folder) {
  return fs
    .readdirSync(folder, { withFileTypes: true })
    .flatMap((entry) => {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) return sourceFiles(full);
      return entry.name.endsWith('.js') ? [full] : [];
    })
    .sort();
}

/** A build identifier derived from the service's own sources, so two different builds never share one. */
function computeBuildId() {
  const hash = createHash('sha256');
  for (const file of [path.join(LIB_DIR, '..', 'server.js'), ...sourceFiles(LIB_DIR)]) {
    hash.update(path.relative(LIB_DIR, file)).update('\0').update(fs.readFileSync(file)).update('\0');
  }
  return hash.digest('hex').slice(0, 12);
}

/**
 * The request target's path, exactly as sent (no dot-segment resolution, so a path means what it says or
 * matches nothing), and its query.
 */
function splitTarget(target = '/') {
  const at = target.indexOf('?');
  const pathname = at < 0 ? target : target.slice(0, at);
  return { pathname, query: new URLSearchParams(at < 0 ? '' : target.slice(at + 1)) };
}

/**
 * Bounds what clients can hold: a connection that sends and receives nothing for idleTimeoutMs is closed, unless a
 * request of it is being answered (a handler may take a while before its first byte); past maxConnections the
 * connection idle the longest makes room for the new one, which is answered 503 when every connection is busy.
 */
function limitConnections(server, config) {
  const open = new Set();
  // Which connection has been idle the longest is a matter of order, not of time: a counter tells it without a clock.
  let activity = 0;
  const busy = (socket) => socket.garvikExchange !== undefined;
  server.on('connection', (socket) => {
    socket.garvikIdleOrder = ++activity;
    open.add(socket);
    socket.once('close', () => open.delete(socket));
    if (open.size > config.maxConnections) {
      let oldest = null;
      for (const other of open) {
        if (other === socket || busy(other)) continue;
        if (!oldest || other.garvikIdleOrder < oldest.garvikIdleOrder) oldest = other;
      }
      if (oldest) {
        oldest.destroy();
      } else {
        socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
        socket.destroySoon();
      }
    }
  });
  server.on('request', (req, res) => {
    const { socket } = req;
    const exchange = { req, res };
    socket.garvikExchange = exchange;
    res.once('close', () => {
      if (socket.garvikExchange === exchange) socket.garvikExchange = undefined;
      socket.garvikIdleOrder = ++activity;
    });
  });
  server.setTimeout(config.idleTimeoutMs, (socket) => {
    const exchange = socket.garvikExchange;
    // A request read whole whose answer has not begun is being worked on; anything else silent this long is stuck.
    if (exchange && exchange.req.complete && !exchange.res.headersSent) return;
    socket.destroy();
  });
}

async function loadModules() {
  const files = fs.readdirSync(MODULES_DIR).filter((name) => name.endsWith('.js')).sort();
  const modules = [];
  for (const file of files) {
    const module = await import(pathToFileURL(path.join(MODULES_DIR, file)).href);
    if (typeof module.name !== 'string' || typeof module.register !== 'function') {
      throw new Error(`service module ${file} must export name and register(app)`);
    }
    modules.push(module);
  }
  return modules;
}

/**
 * Builds the service over an open database. `log` takes one line; it must never be handed a pairing code or a token.
 * `now` is the clock every module reads. `folderLooks` runs the looks at output folders (folder-looks.js): on the
 * calling thread unless given.
 */
export async function createApp({ config, db, log = () => {}, now = Date.now, folderLooks = FolderLooks.inline() }) {
  // Every file of a user's folder is reached through the paths of open descriptors: without them nothing is safe.
  checkDescriptorPaths();
  const router = new Router();
  const startHooks = [];
  const closeHooks = [];
  const app = {
    config,
    db,
    log,
    now,
    folderLooks,
    startedAtMillis: now(),
    buildId: computeBuildId(),
    pairing: new PairingGuard(config.pairingCode, { now }),
    services: {},
    route: (method, pattern, handler) => router.add(method, pattern, handler),
    readJsonObject: (req, options) => readJsonObject(req, config.maxJsonBodyBytes, options),
    onStart: (hook) => startHooks.push(hook),
    onClose: (hook) => closeHooks.push(hook),
  };

  for (const module of await loadModules()) {
    if (module.migrations) migrate(db, module.name, module.migrations, now);
    module.register(app);
  }

  async function handle(req, res) {
    const { pathname, query } = splitTarget(req.url);
    const { handler, params } = router.resolve(req.method ?? 'GET', pathname);
    const ctx = { app, req, res, params, query, peer: req.socket.remoteAddress };
    const value = await handler(ctx);
    if (!res.headersSent && value !== undefined) sendJson(res, 200, value);
  }

  const server = http.createServer(
    {
      headersTimeout: config.headersTimeoutMs,
      // How often unfinished heads are looked at: a tenth of their time-out, so one ends close to it.
      connectionsCheckingInterval: Math.max(50, Math.min(1000, Math.floor(config.headersTimeoutMs / 10))),
    },
    (req, res) => {
      handle(req, res).catch((error) => {
        if (!(error instanceof HttpError)) {
          log(`request ${req.method} ${JSON.stringify(splitTarget(req.url).pathname)} failed: ${error.stack ?? error}`);
        }
        if (res.headersSent) {
          res.destroy();
          return;
        }
        const refusal = error instanceof HttpError ? error : new HttpError(500, 'internal_error');
        // An unread body would otherwise be drained before the connection could serve its next request.
        const headers = req.complete ? refusal.headers : { ...refusal.headers, connection: 'close' };
        sendJson(res, refusal.status, { error: refusal.code, ...refusal.extra }, headers);
      });
    },
  );
  // Worker lanes beat every few seconds over a kept connection; outlive that so they rarely race a close.
  server.keepAliveTimeout = Math.min(30_000, config.idleTimeoutMs);
  limitConnections(server, config);

  return {
    app,
    server,
    /** Listens and runs the modules' start hooks; resolves with the bound address. */
    async listen(port = config.port, host = config.host) {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.off('error', reject);
          resolve();
        });
      });
      for (const hook of startHooks) await hook();
      return server.address();
    },
    async close() {
      for (const hook of closeHooks.reverse()) await hook();
      await new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
    },
  };
}
