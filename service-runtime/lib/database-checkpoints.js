// The service database's checkpoints, on a thread of their own (see database.js checkpointElsewhere): copying the
// log's pages into the database file and syncing both waits on the disk, which a busy disk makes last seconds, and
// on the event loop's thread every request would wait with it.

import { parentPort, workerData } from 'node:worker_threads';
import Database from 'better-sqlite3';

const { file, everyMs } = workerData;
const db = new Database(file, { fileMustExist: true });
let timer = null;
let stopping = false;
// How soon a checkpoint that left part of the log behind (the service wrote meanwhile) runs again.
const CATCH_UP_MS = 10;

// One at a time; soon again while the log grew faster than it was copied, so that it catches up and the service's
// next commit can start the log from its beginning again.
function checkpoint() {
  timer = null;
  if (stopping) return;
  let behind = false;
  try {
    const [{ log, checkpointed }] = db.pragma('wal_checkpoint(PASSIVE)');
    behind = checkpointed >= 0 && checkpointed < log;
  } catch {
    // Busy or failed: the next one tries again.
  }
  timer = setTimeout(checkpoint, behind ? CATCH_UP_MS : everyMs);
}

parentPort.on('message', () => {
  stopping = true;
  clearTimeout(timer);
  db.close();
  parentPort.close();
});
checkpoint();
