// The manifest is read by the rule both languages share (the cases in tests/fixtures/manifest-reading.json), however
// the file arrives in pieces; the newest row at a name holds it; a rewrite keeps every byte of the rows it does not
// drop.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { MANIFEST_COLUMNS, manifestLine } from '../lib/distributed-storage.js';
import { FolderManifest } from '../lib/folder-manifest.js';
import { ManifestReader } from '../lib/manifest-csv.js';
import { nameHash, normalizeName } from '../lib/name-claims.js';
import { holdFolder } from '../lib/user-folder.js';
import { call, heartbeat, leaseTask, manifestRow, nodeCall, registerNode, startInProcess, tempDir } from './support/service.js';

/** The manifest of the folder `dir`, read through the folder held open for the test. */
function manifestIn(t, dir) {
  const folder = holdFolder(dir);
  t.after(() => folder.close());
  return new FolderManifest(folder);
}

const FIXTURE = new URL('../../tests/fixtures/manifest-reading.json', import.meta.url);
const fixture = JSON.parse(readFileSync(FIXTURE, 'utf8'));

/** A case's manifest as bytes: text, hex, or generated pieces. */
function bytesOf(manifest, hex) {
  if (hex !== undefined) return Buffer.from(hex, 'hex');
  if (typeof manifest === 'string') return Buffer.from(manifest);
  const textOf = (piece) =>
    (typeof piece === 'string' ? piece : `${piece.before}${piece.repeat.repeat(piece.times)}${piece.after}`);
  return Buffer.concat(manifest.map((piece) => Buffer.from(textOf(piece))));
}

const cases = [...fixture.cases, ...fixture.generatedCases]
  .map((c) => ({ ...c, bytes: bytesOf(c.manifest, c.manifestHex) }));

/** A value of the fixture (text, or {hex} for other bytes) as the bytes it stands for, in hex. */
const bytesHex = (value) => (typeof value === 'string' ? Buffer.from(value).toString('hex') : value.hex);

/**
 * Reads `bytes` pushed in pieces of `size`; returns the rows (panoid, status, filename), each record's own bytes, and
 * every byte handed on.
 */
function readInPieces(bytes, size) {
  const rows = [];
  const raws = [];
  const seen = [];
  let at;
  const reader = new ManifestReader({
    header: (columns, record) => {
      at = ['panoid', 'status', 'filename'].map((name) => columns.get(name));
      seen.push(Buffer.from(record.raw));
    },
    record: (record) => {
      rows.push(at.map((i) => record.field(i).toString('hex')));
      raws.push(Buffer.from(record.raw).toString('hex'));
      seen.push(Buffer.from(record.raw));
    },
    other: (piece) => seen.push(Buffer.from(piece)),
  });
  for (let from = 0; from < bytes.length; from += size) reader.push(bytes.subarray(from, from + size));
  reader.end();
  return { rows, raws, seen: Buffer.concat(seen) };
}

test('every shared case reads to its rows and holders, whatever pieces the file arrives in', async (t) => {
  for (const c of cases) {
    const sizes = c.bytes.length > 4096 ? [c.bytes.length, 65_536, 4093] : [c.bytes.length || 1, 1, 2, 3, 7];
    const whole = readInPieces(c.bytes, c.bytes.length || 1);
    for (const size of sizes) {
      const { rows, raws, seen } = readInPieces(c.bytes, size);
      assert.deepEqual(rows, c.rows.map((row) => row.map(bytesHex)), `${c.name} (pieces of ${size})`);
      // A rewrite that leaves a record out drops exactly these bytes: its line end goes with it, wherever a piece ends.
      assert.deepEqual(raws, whole.raws, `${c.name}: each record's own bytes (pieces of ${size})`);
      assert.ok(seen.equals(c.bytes), `${c.name}: every byte is handed on once, in order (pieces of ${size})`);
    }
    const dir = tempDir(t);
    writeFileSync(path.join(dir, 'download_manifest.csv'), c.bytes);
    const manifest = manifestIn(t, dir);
    await manifest.load();
    for (const [name, holder] of Object.entries(c.holders)) {
      assert.equal(manifest.holder(name) ?? null, holder, `${c.name}: the holder of ${name}`);
    }
    // A name that is not UTF-8 is held by its bytes (a Buffer), which the table's names cannot spell.
    const listed = Object.fromEntries([...manifest.holders()].filter(([name]) => typeof name === 'string'));
    const expected = Object.fromEntries(Object.entries(c.holders).filter(([, holder]) => holder !== null)
      .map(([name, holder]) => [normalizeName(name), holder]));
    assert.deepEqual(listed, expected, `${c.name}: the names held`);
    if (c.rewritten === undefined) continue;
    // What stands before the first row this service writes there: the file as it was under the manifest's own
    // header, else the file rewritten under it.
    await manifest.write([]);
    const file = readFileSync(path.join(dir, 'download_manifest.csv'));
    const rewritten = c.rewritten === null ? c.bytes
      : Buffer.concat(c.rewritten.map((line) => Buffer.from(`${bytesHex(line)}0a`, 'hex')));
    assert.equal(file.toString('hex'), rewritten.toString('hex'), `${c.name}: rewritten under the manifest's header`);
  }
});

/**
 * A sink that keeps, once a header is known (read, or `columns` given), each row's fields that say who holds a name
 * and every byte handed on; and where in the file the header ended.
 */
function afterHeader(columns = null) {
  const got = { columns, headerEnds: 0, rows: [], seen: [] };
  got.sink = {
    header: (named, record) => {
      got.columns = named;
      got.headerEnds += record.raw.length;
    },
    record: (record) => {
      const at = ['panoid', 'status', 'filename'].map((column) => got.columns.get(column));
      got.rows.push(at.map((i) => (i === undefined ? null : record.field(i).toString('hex'))));
      got.seen.push(Buffer.from(record.raw));
    },
    other: (piece) => {
      if (got.columns === null) got.headerEnds += piece.length;
      else got.seen.push(Buffer.from(piece));
    },
  };
  return got;
}

test('rows read under a header known beforehand read as they do after that header in the file', () => {
  let compared = 0;
  for (const { name, bytes } of cases) {
    const file = afterHeader();
    const whole = new ManifestReader(file.sink);
    whole.push(bytes);
    whole.end();
    if (file.columns === null) continue;
    const known = afterHeader(file.columns);
    const alone = new ManifestReader(known.sink, file.columns);
    alone.push(bytes.subarray(file.headerEnds));
    alone.end();
    assert.deepEqual(known.rows, file.rows, name);
    assert.equal(Buffer.concat(known.seen).toString('hex'), Buffer.concat(file.seen).toString('hex'), name);
    compared += 1;
  }
  assert.ok(compared > 5, `${compared} cases with a readable header`);
});

test('a takeover rewrites the manifest without the rows it drops and every other byte as it was', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'download_manifest.csv');
  const line = (panoid, name) => Buffer.from(`${manifestLine(manifestRow(panoid, name))}\r\n`);
  const kept = [
    Buffer.from([0xef, 0xbb, 0xbf]),
    Buffer.from(`${MANIFEST_COLUMNS.join(',')}\r\n`),
    line('pa', 'a.jpg'),
    // A name saved in GBK by a spreadsheet, a damaged line, a blank line and a lone CR: none of them is touched.
    Buffer.concat([line('pg', 'x.jpg').subarray(0, 20), Buffer.from([0xb2, 0xe2]), Buffer.from('"half\r\n')]),
    line('pb', 'b.jpg'),
    Buffer.from('\r\n'),
  ];
  const dropped = line('old', 'same.jpg');
  // The newest row at same.jpg is new's own, kept; old's older one is what it takes over.
  kept.push(line('new', './same.jpg'));
  const last = Buffer.from(`${manifestLine(manifestRow('pc', 'c.jpg'))}\r`);
  writeFileSync(file, Buffer.concat([...kept.slice(0, 3), dropped, ...kept.slice(3), last]));

  const manifest = manifestIn(t, dir);
  await manifest.load();
  assert.equal(manifest.holder('./same.jpg'), 'new');
  const taker = manifestLine(manifestRow('new', 'same.jpg'));
  assert.ok(manifest.takesOver(taker), 'old\'s row still names the file');
  assert.ok(!manifest.takesOver(manifestLine(manifestRow('pa', 'a.jpg'))), 'a row of the holder takes nothing over');
  await manifest.write([taker]);
  assert.ok(!manifest.takesOver(taker));

  assert.deepEqual(readFileSync(file), Buffer.concat([...kept, last, Buffer.from(`${taker}\n`)]));
  assert.equal(manifest.holder('same.jpg'), 'new');
  assert.deepEqual(readdirSync(dir), ['download_manifest.csv'], 'no temporary is left');
  // Read again from the file, the index says the same.
  const again = manifestIn(t, dir);
  await again.load();
  assert.deepEqual(Object.fromEntries(again.holders()), Object.fromEntries(manifest.holders()));
});

test('a takeover drops a CRLF row whole when its CR is the last byte of a piece read', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'download_manifest.csv');
  const line = (panoid, name, error = '') => Buffer.from(`${manifestLine(manifestRow(panoid, name, { error }))}\r\n`);
  const dropped = line('old', 'same.jpg');
  // The manifest is read 64 KiB at a time: the rows before the dropped one are sized so that its CR ends a piece.
  const crAt = 64 * 1024 - 1;
  const before = [Buffer.from(`${MANIFEST_COLUMNS.join(',')}\r\n`)];
  let size = before[0].length;
  for (let i = 0; size + 2 * dropped.length < crAt - dropped.length; i += 1) {
    before.push(line(`f${i}`, `f${i}.jpg`));
    size += before[before.length - 1].length;
  }
  const gap = crAt + 2 - dropped.length - size;
  const filler = line('pad', 'pad.jpg');
  before.push(line('pad', 'pad.jpg', 'x'.repeat(gap - filler.length)));
  const after = [line('new', 'same.jpg'), line('pz', 'z.jpg')];
  writeFileSync(file, Buffer.concat([...before, dropped, ...after]));
  assert.equal(Buffer.concat([...before, dropped])[crAt], 0x0d);

  const manifest = manifestIn(t, dir);
  await manifest.load();
  const taker = manifestLine(manifestRow('new', 'same.jpg'));
  assert.ok(manifest.takesOver(taker));
  await manifest.write([taker]);
  assert.deepEqual(readFileSync(file), Buffer.concat([...before, ...after, Buffer.from(`${taker}\n`)]));
});

test('the newest row at a name holds it when its claim is lost: the older holder\'s job, overwrite on, replaces nothing', async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const outputDir = path.join(dataDir, 'out');
  mkdirSync(outputDir);
  // Merged by hand, or written before names were claimed: pl's row, then pm's at the same file, which holds pm's image.
  const image = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x70, 0x6d]);
  writeFileSync(path.join(outputDir, 'same.jpg'), image);
  const rows = [['pl', 'same.jpg'], ['pm', './same.jpg']].map(([p, name]) => `${manifestLine(manifestRow(p, name))}\n`);
  writeFileSync(path.join(outputDir, 'download_manifest.csv'), `${MANIFEST_COLUMNS.join(',')}\n${rows.join('')}`);
  const job = await call(url, 'POST', '/v1/distributed/jobs', {
    json: {
      options: { outputDir, overwrite: true, storageMode: 'upload-back' },
      panoids: ['pl'],
      payload: { provider: 'google' },
    },
    headers: { 'x-garvik-pairing-code': 'TEST-CODE' },
  });
  assert.equal(job.status, 200, JSON.stringify(job.body));
  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const task = await leaseTask(url, node);
  const artifact = `/v1/distributed/workers/${node.nodeId}/tasks/${task.taskId}/artifacts/same.jpg`;
  const uploaded = await call(url, 'PUT', artifact, {
    body: Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x70, 0x6c]),
    headers: { 'x-garvik-node-token': node.nodeToken },
  });
  assert.match(uploaded.body.artifact.refused, /^same\.jpg already holds panorama pm of an earlier run/);
  assert.deepEqual(readFileSync(path.join(outputDir, 'same.jpg')), image);
  const claim = path.join(outputDir, '.garvik', 'claims', `${nameHash('same.jpg')}.claim`);
  assert.equal(readFileSync(claim, 'utf8'), 'pm\nsame.jpg\n');
});
