// What a distributed job finds already in its output folder before a worker gets any of its tasks: the cases of
// tests/fixtures/existing-outputs.json, which the engine's suite plays through its own scan.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { MANIFEST_COLUMNS, manifestLine } from '../lib/distributed-storage.js';
import { nameHeldError } from '../lib/distributed-job-runner.js';
import { scanExistingOutputs } from '../lib/existing-outputs.js';
import { FolderLooks } from '../lib/folder-looks.js';
import { FolderManifest } from '../lib/folder-manifest.js';
import { readManifestBytes } from '../lib/manifest-csv.js';
import { CLAIMS_FOLDER, nameHash } from '../lib/name-claims.js';
import { holdFolder, testHooks } from '../lib/user-folder.js';
import {
  call,
  endedJob,
  heartbeat,
  jpeg,
  leaseEvery,
  manifestRow,
  nodeCall,
  registerNode,
  startInProcess,
  taskResult,
  tempDir,
} from './support/service.js';

const fixture = JSON.parse(readFileSync(new URL('../../tests/fixtures/existing-outputs.json', import.meta.url), 'utf8'));
const CONTENT = {
  jpeg: Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x20, 0x6a, 0x70, 0x65, 0x67]),
  png: Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'),
  empty: Buffer.alloc(0),
  text: Buffer.from('hello'),
};

/** A path of a case's byteFiles as its bytes: each \xNN the byte NN, every other character its UTF-8. */
function bytesOf(escaped) {
  const parts = escaped.split(/\\x([0-9A-Fa-f]{2})/);
  assert.ok(parts.every((part, i) => i % 2 === 1 || !part.includes('\\')), `a stray '\\' in ${escaped}`);
  return Buffer.concat(parts.map((part, i) => Buffer.from(part, i % 2 === 1 ? 'hex' : 'utf8')));
}

/** The folder a case describes, below `dir`: its output folder's path. */
function layOut(dir, test) {
  const out = path.join(dir, 'out');
  // By bytes: a name that is not UTF-8 has no text to be made by.
  const put = (file, kind) => {
    const bytes = Buffer.from(file);
    mkdirSync(bytes.subarray(0, bytes.lastIndexOf('/')), { recursive: true });
    writeFileSync(bytes, CONTENT[kind]);
  };
  mkdirSync(out, { recursive: true });
  for (const [name, kind] of Object.entries(test.files ?? {})) put(path.join(out, name), kind);
  for (const [name, kind] of Object.entries(test.byteFiles ?? {})) put(Buffer.concat([Buffer.from(`${out}/`), bytesOf(name)]), kind);
  for (const [name, kind] of Object.entries(test.outside ?? {})) put(path.join(dir, name), kind);
  for (const [name, target] of Object.entries(test.links ?? {})) symlinkSync(target, path.join(out, name));
  if (test.manifest !== undefined) writeFileSync(path.join(out, 'download_manifest.csv'), spelled(test, test.manifest));
  return out;
}

/** A manifest or line of a case as its bytes: an escaped case's spelled as byteFiles paths are. */
const spelled = (test, text) => (test.escaped ? bytesOf(text) : Buffer.from(text));

/** Each present panorama of a case with its line's bytes. */
const presentBytes = (test) => Object.fromEntries(Object.entries(test.present).map(([id, line]) => [id, spelled(test, line)]));

/** Each of the case's ids found present with the line recorded for it. */
async function scanned(out, test) {
  const folder = holdFolder(out);
  try {
    const manifest = new FolderManifest(folder);
    await manifest.load();
    const found = await scanExistingOutputs(folder, {
      manifest,
      template: test.template,
      wanted: test.ids.map((id, i) => [id, i]),
      looks: FolderLooks.inline(),
    });
    const lines = {};
    try {
      for await (const rows of found.rows(2)) {
        for (const { tag, panoid, line } of rows) {
          assert.equal(test.ids[Number(tag)], panoid);
          lines[panoid] = Buffer.from(line);
        }
      }
    } finally {
      found.close();
    }
    return lines;
  } finally {
    folder.close();
  }
}

test('a job finds present what a local run finds present, with the same rows, on every shared case', async (t) => {
  assert.ok(fixture.cases.length > 0);
  for (const [i, test] of fixture.cases.entries()) {
    const out = layOut(path.join(tempDir(t), String(i)), test);
    assert.deepEqual(await scanned(out, test), presentBytes(test), test.name);
  }
});

// The same cases through a job on workers: what the scan finds is recorded before any task is handed out, each name
// claimed as a local run claims it, and the rows reach the manifest byte for byte; only the rest goes to a worker.
// Looked at on the service's thread and on threads of their own (as server.js runs them), names of bytes crossing.
const keepsEveryCase = (threadedLooks) => async (t) => {
  const { url } = await startInProcess(t, {}, { threadedLooks });
  const node = await registerNode(url);
  for (const [i, test] of fixture.cases.entries()) {
    const out = layOut(path.join(tempDir(t), String(i)), test);
    const created = await call(url, 'POST', '/v1/distributed/jobs', {
      json: {
        options: { outputDir: out, overwrite: false, storageMode: 'upload-back' },
        panoids: test.ids,
        payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: test.template, image: {} },
      },
      headers: { 'x-garvik-pairing-code': 'TEST-CODE' },
    });
    assert.equal(created.status, 200, `${test.name}: ${JSON.stringify(created.body)}`);
    const { jobId } = created.body;
    await nodeCall(url, node, 'heartbeat', heartbeat());
    const tasks = await leaseEvery(url, node, jobId);
    const absent = test.ids.filter((id) => test.present[id] === undefined);
    assert.deepEqual(tasks.map((task) => task.payload.panoid).sort(), absent.sort(), test.name);
    const token = { 'x-garvik-node-token': node.nodeToken };
    for (const { taskId, payload: { panoid } } of tasks) {
      const row = manifestRow(panoid, '', { status: 'no_streetview', stage: 'metadata', failure_stage: 'metadata' });
      const posted = await call(url, 'POST', node.endpoints.result.replace('{taskId}', taskId),
        { json: taskResult(row, 'failed'), headers: token });
      assert.equal(posted.status, 200, test.name);
    }
    const job = await endedJob(url, jobId);
    assert.equal(job.progress.skippedExisting, Object.keys(test.present).length, test.name);
    const manifest = readFileSync(path.join(out, 'download_manifest.csv'));
    for (const [id, line] of Object.entries(presentBytes(test))) {
      assert.ok(manifest.includes(Buffer.concat([line, Buffer.from('\n')])), `${test.name}: the row of ${id}`);
    }
  }
};
test('a job on workers keeps every present panorama of every shared case, byte for byte, and hands out only the rest',
  keepsEveryCase(false));
test('the same, its folder looked at on threads of their own', keepsEveryCase(true));

// A name the system will not let be claimed just now (here an I/O error creating its claim) is one panorama's problem:
// it goes to a worker as any other, the log says so, and every other panorama present is kept all the same.
test('a present image whose name cannot be claimed is left to the workers, and stops the keeping of no other', async (t) => {
  const { url, logs } = await startInProcess(t);
  const node = await registerNode(url);
  const outputDir = path.join(tempDir(t), 'out');
  mkdirSync(outputDir);
  const ids = ['Present001', 'Present002', 'Present003'];
  for (const id of ids) writeFileSync(path.join(outputDir, `${id}.jpg`), jpeg(id));
  // The claim file is looked into first, then created: the create fails.
  const claim = path.join(outputDir, CLAIMS_FOLDER, `${nameHash('Present002.jpg')}.claim`);
  let opened = 0;
  testHooks.beforeOpen = (shown) => {
    if (shown === claim && ++opened === 2) throw Object.assign(new Error('EIO: i/o error, open'), { code: 'EIO' });
  };
  t.after(() => { testHooks.beforeOpen = null; });
  const created = await call(url, 'POST', '/v1/distributed/jobs', {
    json: {
      options: { outputDir, overwrite: false, storageMode: 'upload-back' },
      panoids: ids,
      payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: '{panoid}.jpg', image: {} },
    },
    headers: { 'x-garvik-pairing-code': 'TEST-CODE' },
  });
  const { jobId } = created.body;
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const tasks = await leaseEvery(url, node, jobId);
  assert.deepEqual(tasks.map((task) => task.payload.panoid), ['Present002']);
  assert.equal(opened, 2);
  const { body } = await call(url, 'GET', `/v1/distributed/jobs/${jobId}`);
  assert.equal(body.progress.skippedExisting, 2);
  assert.ok(logs.some((line) => line.includes('left to the workers') && /Present002\.jpg.*EIO/.test(line)),
    logs.join('\n'));
});

const TEMPLATE = '{lat},{lon}_{year}-{month}_{panoid}_d{heading}_z{zoom}.jpg';
const nameOf = (panoid) => `1.00000000,2.00000000_2024-07_${panoid}_d90_z3.jpg`;
const HEADER = `${MANIFEST_COLUMNS.join(',')}\n`;

// A sub-folder named in Latin-1, as a folder copied from an older system is: "café" with é the one byte E9. The engine
// records a file in it with a U+FFFD in the byte's place.
const LATIN1_FOLDER = Buffer.from('caf\xe9', 'latin1');
const LATIN1_RECORDED = 'caf\ufffd';

/**
 * The folder a local run left, and what happened to it since: P1..P5 downloaded (a row and a file each), P3's file
 * removed since, P6's image there without a row (a manifest lost) in a sub-folder named in Latin-1, P8's name
 * recorded as Q's image (a file another panorama holds), P7 never fetched.
 */
function earlierRun(outputDir) {
  mkdirSync(outputDir, { recursive: true });
  const rows = ['P1', 'P2', 'P3', 'P4', 'P5'].map((panoid) => manifestRow(panoid, nameOf(panoid), { zoom: '3' }));
  rows.push(manifestRow('Q', nameOf('P8')));
  writeFileSync(path.join(outputDir, 'download_manifest.csv'), `${HEADER}${rows.map((row) => `${manifestLine(row)}\n`).join('')}`);
  for (const panoid of ['P1', 'P2', 'P4', 'P5']) writeFileSync(path.join(outputDir, nameOf(panoid)), jpeg(panoid));
  const latin1 = Buffer.concat([Buffer.from(`${outputDir}/`), LATIN1_FOLDER]);
  mkdirSync(latin1);
  writeFileSync(Buffer.concat([latin1, Buffer.from(`/${nameOf('P6')}`)]), jpeg('P6'));
  writeFileSync(path.join(outputDir, nameOf('P8')), jpeg('Q'));
}

/** The manifest's rows as [panoid, status, filename] (or the `fields` asked), in file order. */
function manifestTriples(outputDir, fields = ['panoid', 'status', 'filename']) {
  const rows = [];
  let at = null;
  readManifestBytes(readFileSync(path.join(outputDir, 'download_manifest.csv')), {
    header: (columns) => {
      at = fields.map((column) => columns.get(column));
    },
    record: (record) => rows.push(at.map((i) => record.looseText(i))),
  });
  return rows;
}

test('a rerun on workers fetches only what a local rerun fetches, and records the rest as it does', async (t) => {
  const ids = ['P1', 'P2', 'P3', 'P4', 'P5', 'P6', 'P7', 'P8'];
  // kept: recorded exists. P8's file is Q's: refused as a local run refuses it, with or without a download. In the
  // automatic size mode a name needs its panorama's metadata, so the workers decide (and the files they find at the
  // names they render stay, as before: P6's, away from its name, is not one of them, as in a local run).
  const present = ['P1', 'P2', 'P4', 'P5', 'P6'];
  const cases = [
    { what: 'without overwrite', leased: ['P3', 'P7'], kept: present },
    { what: 'with overwrite', overwrite: true, leased: ids, kept: [] },
    { what: 'in the automatic size mode', image: { sourceSizeMode: 'auto' }, leased: ids, kept: present.slice(0, -1) },
    { what: 'with a template of its own', template: 'x/{panoid}.jpg', leased: ['P3', 'P7'], kept: present },
  ];
  const { url } = await startInProcess(t);
  const node = await registerNode(url);
  for (const { what, overwrite = false, image = {}, template = TEMPLATE, leased, kept } of cases) {
    const outputDir = path.join(tempDir(t), 'out');
    earlierRun(outputDir);
    const created = await call(url, 'POST', '/v1/distributed/jobs', {
      json: {
        options: { outputDir, overwrite, storageMode: 'upload-back' },
        panoids: ids,
        payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: template, image },
      },
      headers: { 'x-garvik-pairing-code': 'TEST-CODE' },
    });
    assert.equal(created.status, 200, `${what}: ${JSON.stringify(created.body)}`);
    const { jobId } = created.body;
    await nodeCall(url, node, 'heartbeat', heartbeat());
    const tasks = await leaseEvery(url, node, jobId);
    assert.deepEqual(tasks.map((task) => task.payload.panoid), leased, what);
    const token = { 'x-garvik-node-token': node.nodeToken };
    for (const { taskId, payload: { panoid } } of tasks) {
      const name = nameOf(panoid);
      const uploaded = await call(url, 'PUT', `/v1/distributed/workers/${node.nodeId}/tasks/${taskId}/artifacts/${encodeURIComponent(name)}`,
        { body: jpeg(panoid), headers: token });
      assert.equal(uploaded.status, 200, what);
      const posted = await call(url, 'POST', node.endpoints.result.replace('{taskId}', taskId),
        { json: taskResult(manifestRow(panoid, name)), headers: token });
      assert.equal(posted.status, 200, what);
    }
    const job = await endedJob(url, jobId);
    assert.equal(job.progress.skippedExisting, kept.length, what);
    assert.deepEqual(job.failures.map((f) => [f.panoid, f.error]), [['P8', nameHeldError(nameOf('P8'), 'Q', false)]], what);
    // One row a panorama, as a local run's end leaves it; the earlier row of Q stays with its file.
    const triples = manifestTriples(outputDir);
    assert.deepEqual(triples.map(([panoid]) => panoid).sort(), [...ids, 'Q'].sort(), what);
    for (const [panoid, status, filename] of triples) {
      if (panoid === 'Q' || panoid === 'P8') continue;
      const name = kept.includes(panoid) && panoid === 'P6' ? `${LATIN1_RECORDED}/${nameOf(panoid)}` : nameOf(panoid);
      assert.deepEqual([status, filename], [kept.includes(panoid) ? 'exists' : 'success', name], `${what}: ${panoid}`);
    }
    // Byte for byte what the engine writes, and claimed by those bytes, as the engine claims the name it records: a
    // text read back would show a U+FFFD for the byte E9 too.
    const recorded = `${LATIN1_RECORDED}/${nameOf('P6')}`;
    const manifest = readFileSync(path.join(outputDir, 'download_manifest.csv'));
    assert.equal(manifest.includes(Buffer.from(`"${recorded}"`)), kept.includes('P6'), what);
    if (kept.includes('P6')) {
      const claim = readFileSync(path.join(outputDir, CLAIMS_FOLDER, `${nameHash(recorded)}.claim`));
      assert.deepEqual(claim, Buffer.from(`P6\n${recorded}\n`), what);
    }
  }
});

test('a file at an upload\'s name is kept as present only where the engine keeps it, and replaced otherwise', async (t) => {
  const { template, metadata, name, files } = fixture.atName;
  assert.ok(files.length > 0);
  const { url } = await startInProcess(t);
  const node = await registerNode(url);
  const token = { 'x-garvik-node-token': node.nodeToken };
  const { panoid, width, height } = metadata;
  // What a worker sends: the panorama downloaded, of its size.
  const download = jpeg(panoid, { width, height });
  for (const { what, hex, sizeMode = 'manual', kept } of files) {
    const outputDir = path.join(tempDir(t), 'out');
    const file = path.join(outputDir, name);
    const before = Buffer.from(hex, 'hex');
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, before);
    const created = await call(url, 'POST', '/v1/distributed/jobs', {
      json: {
        options: { outputDir, overwrite: false, storageMode: 'upload-back' },
        panoids: [panoid],
        payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: template, image: { sourceSizeMode: sizeMode } },
      },
      headers: { 'x-garvik-pairing-code': 'TEST-CODE' },
    });
    assert.equal(created.status, 200, `${what}: ${JSON.stringify(created.body)}`);
    await nodeCall(url, node, 'heartbeat', heartbeat());
    const [task] = await leaseEvery(url, node, created.body.jobId);
    const uploaded = await call(url, 'PUT', `/v1/distributed/workers/${node.nodeId}/tasks/${task.taskId}/artifacts/${encodeURIComponent(name)}`,
      { body: download, headers: token });
    assert.equal(uploaded.status, 200, what);
    const row = manifestRow(panoid, name, { width: String(width), height: String(height) });
    const posted = await call(url, 'POST', node.endpoints.result.replace('{taskId}', task.taskId), { json: taskResult(row), headers: token });
    assert.equal(posted.status, 200, what);
    await endedJob(url, created.body.jobId);
    // The row of an image kept states the size its header does, as the engine's does.
    const [[status, size]] = manifestTriples(outputDir, ['status', 'width', 'height']).map(([s, w, h]) => [s, `${w}x${h}`]);
    assert.deepEqual([status, size, readFileSync(file)],
      [kept ? 'exists' : 'success', kept ?? `${width}x${height}`, kept ? before : download], what);
  }
});
