import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { DatabaseError, migrate, openDatabase } from '../lib/database.js';
import { tempDir } from './support/service.js';

test('migrations apply once, in order, and a schema from a newer service is refused', (t) => {
  const file = path.join(tempDir(t), 'nested', 'state.sqlite3');
  const v1 = { version: 1, sql: 'CREATE TABLE things (id INTEGER PRIMARY KEY, label TEXT)' };
  const v2 = { version: 2, up: (db) => db.exec("INSERT INTO things (label) VALUES ('seeded')") };

  let db = openDatabase(file);
  assert.equal(db.pragma('journal_mode', { simple: true }), 'wal');
  migrate(db, 'things', [v2, v1]);
  migrate(db, 'things', [v1, v2]);
  assert.equal(db.prepare('SELECT COUNT(*) AS n FROM things').get().n, 1, 'each migration ran once');
  db.close();

  db = openDatabase(file);
  t.after(() => db.close());
  assert.throws(() => migrate(db, 'things', [v1]), DatabaseError);

  // A failing migration leaves neither its changes nor its bookkeeping row behind.
  const broken = { version: 3, sql: "INSERT INTO things (label) VALUES ('half'); INSERT INTO nowhere VALUES (1)" };
  assert.throws(() => migrate(db, 'things', [v1, v2, broken]));
  assert.equal(db.prepare('SELECT COUNT(*) AS n FROM things').get().n, 1);
  migrate(db, 'things', [v1, v2]);
});
