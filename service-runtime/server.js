// The Garvik controller service: node server.js, configured by PORT and the GARVIK_* variables.
//
// A file size limit (ulimit -f, a service manager's limit) never ends it without a word: Node ignores SIGXFSZ from
// its start, so a write past the limit fails with EFBIG ("file too large"), which every write into a user's folder
// handles as a full disk. No listener is installed for it: one would only replace that ignoring with a handler.

import { createApp } from './lib/app.js';
import { loadConfig } from './lib/config.js';
import { checkpointElsewhere, openDatabase } from './lib/database.js';
import { FolderLooks } from './lib/folder-looks.js';

function log(line) {
  process.stderr.write(`garvik controller: ${line}\n`);
}

function fail(message) {
  log(message);
  process.exit(1);
}

async function main() {
  let config;
  try {
    config = loadConfig();
  } catch (error) {
    fail(error.message);
  }
  let db;
  try {
    db = openDatabase(config.databaseFile);
  } catch (error) {
    fail(error.message);
  }
  // Without its threads the looks at output folders run on the event loop's, as they did.
  const folderLooks = await FolderLooks.threaded({ log }).catch((error) => {
    log(`looks at output folders run on the service's own thread: ${error.message}`);
    return FolderLooks.inline();
  });
  let service;
  try {
    service = await createApp({ config, db, log, folderLooks });
  } catch (error) {
    fail(`cannot start: ${error.message}`);
  }
  // Without that thread the database checkpoints as it did, within its commits.
  const checkpoints = await checkpointElsewhere(db, config.databaseFile).catch((error) => {
    log(`database checkpoints stay within commits: ${error.message}`);
    return null;
  });
  let address;
  try {
    address = await service.listen();
  } catch (error) {
    fail(`cannot listen on ${config.host}:${config.port}: ${error.message}`);
  }
  const host = address.family === 'IPv6' ? `[${address.address}]` : address.address;
  process.stdout.write(`Garvik controller listening on http://${host}:${address.port}\n`);

  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    service
      .close()
      .then(() => Promise.all([checkpoints?.stop(), folderLooks.close()]))
      .catch((error) => log(`shutdown: ${error.message}`))
      .finally(() => {
        db.close();
        process.exit(0);
      });
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

await main();
