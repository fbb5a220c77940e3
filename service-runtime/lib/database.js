// The service's one SQLite database. Each module brings its own numbered migrations; they are applied in order,
// each in a transaction together with its bookkeeping row, so a kill at any moment leaves either the old schema or
// the new one.

import fs from 'node:fs';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import Database from 'better-sqlite3';

export class DatabaseError extends Error {}

export function openDatabase(file) {
  let db;
  try {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    db = new Database(file, { fileMustExist: false });
    db.pragma('journal_mode = WAL');
    // In WAL mode NORMAL keeps every committed transaction through a crash or kill of this process (only a power
    // cut may lose the last few, never the file's consistency) at a hundredth of FULL's cost per commit, which
    // matters when every worker lane's heartbeat is a commit on the one event-loop thread.
    db.pragma('synchronous = NORMAL');
    db.pragma('foreign_keys = ON');
    db.pragma('busy_timeout = 5000');
    db.exec(`CREATE TABLE IF NOT EXISTS schema_migrations (
      module TEXT NOT NULL,
      version INTEGER NOT NULL,
      applied_at_ms INTEGER NOT NULL,
      PRIMARY KEY (module, version)
    )`);
  } catch (error) {
    db?.close();
    throw new DatabaseError(`cannot open database ${file}: ${error.message}`);
  }
  return db;
}

// How often the checkpoints' thread copies what the log holds into the database file.
const CHECKPOINT_EVERY_MS = 100;
// The log starts again from its beginning only once a checkpoint caught up with it before the service's next commit,
// which a service that commits all the time may not leave room for: past this many pages the commit that reaches it
// checkpoints itself, as SQLite does by default at a thousand; the thread has copied all but the last of them by then.
const LOG_BOUND_PAGES = 16_384;
// How long a stop waits for that thread to finish the checkpoint it is in before it ends it.
const CHECKPOINTS_STOP_MS = 5_000;

/**
 * Moves the checkpoints of `db` (opened by openDatabase from `file`) to a thread of their own: in WAL mode with
 * synchronous NORMAL, a checkpoint is the only step of a commit that syncs to the disk, and SQLite runs it inside the
 * commit that fills its log, on the event loop's thread (here only past LOG_BOUND_PAGES). Another connection
 * checkpoints just as safely (a kill at any moment leaves the log and the file consistent), without taking any lock a
 * commit of the service waits for. Resolves once the thread runs, with stop(), which resolves once it ended; `db` may
 * then be closed (which then checkpoints what is left, as the last connection).
 */
export async function checkpointElsewhere(db, file, { everyMs = CHECKPOINT_EVERY_MS } = {}) {
  const worker = new Worker(new URL('./database-checkpoints.js', import.meta.url), { workerData: { file, everyMs } });
  const ended = new Promise((resolve) => worker.once('exit', resolve));
  await new Promise((resolve, reject) => {
    worker.once('online', resolve);
    worker.once('error', reject);
  });
  db.pragma(`wal_autocheckpoint = ${LOG_BOUND_PAGES}`);
  worker.unref();
  let stopped = null;
  return {
    stop() {
      stopped ??= (async () => {
        worker.postMessage('stop');
        const limit = setTimeout(() => worker.terminate(), CHECKPOINTS_STOP_MS);
        await ended;
        clearTimeout(limit);
      })();
      return stopped;
    },
  };
}

/**
 * Brings `module`'s tables up to its newest migration. `migrations` is an array of { version, sql } or
 * { version, up(db) } with versions counting up from 1; versions already applied are skipped. A database that a
 * newer service has migrated further is refused rather than guessed at. `now` stamps what is applied.
 */
export function migrate(db, module, migrations, now = Date.now) {
  const applied = new Set(
    db.prepare('SELECT version FROM schema_migrations WHERE module = ?').all(module).map((row) => row.version),
  );
  const known = new Set(migrations.map((m) => m.version));
  for (const version of applied) {
    if (!known.has(version)) {
      throw new DatabaseError(`database holds ${module} schema version ${version}, which this service does not know`);
    }
  }
  const record = db.prepare('INSERT INTO schema_migrations (module, version, applied_at_ms) VALUES (?, ?, ?)');
  let changed = false;
  for (const migration of [...migrations].sort((a, b) => a.version - b.version)) {
    if (applied.has(migration.version)) continue;
    db.transaction(() => {
      if (migration.sql) db.exec(migration.sql);
      if (migration.up) migration.up(db);
      record.run(module, migration.version, now());
    })();
    changed = true;
  }
  // Each migration rewrites the schema's pages again: the log of them goes into the database file at once rather
  // than lingering, hundreds of kilobytes, until the first checkpoint.
  if (changed) db.pragma('wal_checkpoint(TRUNCATE)');
}
