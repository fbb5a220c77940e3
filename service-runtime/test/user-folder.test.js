import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs, { mkdirSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { MANIFEST_COLUMNS, manifestLine } from '../lib/distributed-storage.js';
import { FolderManifest } from '../lib/folder-manifest.js';
import { folderFullText } from '../lib/job-records.js';
import { nameHash } from '../lib/name-claims.js';
import {
  NotRegularFile,
  appendWhole,
  commitTemp,
  createTemp,
  holdFolder,
  openForRead,
  remove,
  tempNameFor,
  testHooks,
  writeAll,
} from '../lib/user-folder.js';
import {
  call,
  heartbeat,
  jpeg,
  limitedNode,
  leaseTask,
  manifestRow,
  nodeCall,
  putBackDatabase,
  registerNode,
  startInProcess,
  startService,
  taskResult,
  tempDir,
} from './support/service.js';
import { EDQUOT, ENOSPC, systemError } from './support/system-errors.js';

const CODE = 'TEST-CODE';
const JOBS = '/v1/distributed/jobs';
const HEADER = `${MANIFEST_COLUMNS.join(',')}\n`;
// Every request is bounded: a service stuck on a file fails the case instead of stopping the tests. The bound leaves
// room for a large manifest read on a busy machine.
const quick = () => ({ signal: AbortSignal.timeout(20_000) });
const mkfifo = (file) => assert.equal(spawnSync('mkfifo', [file]).status, 0, `mkfifo ${file}`);

const unusableText = (folder, place) => {
  const [kind, what] = {
    '.garvik': ['plain folder', 'job records and name claims'],
    '.garvik/tasks': ['plain folder', 'checkpoints'],
    'download_manifest.csv': ['regular file', 'record of downloads'],
    '.garvik/claims': ['plain folder', 'name claims'],
    '.garvik/folder.lock': ['regular file', 'lock'],
  }[place];
  return `${folder}/${place} is not a ${kind}; Garvik keeps this folder's ${what} there: move it away, or choose another output folder`;
};

const createJob = (url, outputDir, panoids) =>
  call(url, 'POST', JOBS, {
    json: {
      options: { outputDir, overwrite: false, storageMode: 'upload-back' },
      panoids,
      payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: '', image: { zoom: 3 } },
    },
    headers: { 'x-garvik-pairing-code': CODE },
    ...quick(),
  });

const upload = (url, node, taskId, name, body) =>
  call(url, 'PUT', `/v1/distributed/workers/${node.nodeId}/tasks/${taskId}/artifacts/${name}`, {
    body,
    headers: { 'x-garvik-node-token': node.nodeToken },
    ...quick(),
  });

const postResult = (url, node, taskId, row) =>
  call(url, 'POST', node.endpoints.result.replace('{taskId}', taskId), {
    json: taskResult(row),
    headers: { 'x-garvik-node-token': node.nodeToken },
    ...quick(),
  });

/** Runs the job's one task: the image uploaded at `name`, its row posted. Returns the upload's reply and the job. */
async function runTask(url, node, jobId, name = 'same.jpg') {
  // A table of slow cases outlasts a heartbeat: the node says it is there before it asks for work.
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const task = await leaseTask(url, node);
  assert.equal(task?.jobId, jobId, 'the job\'s task is handed out');
  const { panoid } = task.payload;
  const uploaded = await upload(url, node, task.taskId, name, jpeg(panoid));
  assert.equal((await postResult(url, node, task.taskId, manifestRow(panoid, name))).status, 200);
  return { uploaded, job: (await call(url, 'GET', `${JOBS}/${jobId}`, quick())).body };
}

/**
 * Everything under `folder`, each file with its content (a large one by its digest), links with where they lead:
 * what must not change.
 */
function contents(folder) {
  const seen = {};
  for (const entry of readdirSync(folder, { recursive: true })) {
    const file = path.join(folder, entry);
    const stat = fs.lstatSync(file);
    if (stat.isSymbolicLink()) seen[entry] = `-> ${fs.readlinkSync(file)}`;
    else if (stat.isFile()) {
      const bytes = readFileSync(file);
      seen[entry] = bytes.length > 4096 ? createHash('sha256').update(bytes).digest('hex') : bytes.toString('utf8');
    }
    else seen[entry] = stat.isDirectory() ? 'folder' : 'other';
  }
  return seen;
}

const rowsOf = (file) => readFileSync(file, 'utf8').split('\n').filter((line) => line !== '');

/**
 * Asserts that what a case planted at `place` of the folder is still there, of its kind, and that no temporary of the
 * service's own is left beside it.
 */
function assertLeftAlone(outputDir, place, kind) {
  const stat = fs.lstatSync(path.join(outputDir, place));
  const kinds = { 'a FIFO': stat.isFIFO(), 'the wrong kind': stat.isDirectory() };
  assert.ok(kinds[kind] ?? stat.isSymbolicLink(), `${kind} is still at ${place}`);
  assert.deepEqual(readdirSync(outputDir).filter((name) => name.endsWith('.part') && name !== place), [],
    'no temporary is left');
}

// What a hostile folder may hold at one of its records' places. `outside` is a folder beside the output folder, which
// must stay as it was; `folderPlace` tells a place that must be a folder, for which a file is the wrong kind.
const KINDS = [
  ['a FIFO', (file) => mkfifo(file)],
  [
    'a link to outside',
    (file, outside, folderPlace) => {
      const target = path.join(outside, 'target');
      if (folderPlace) mkdirSync(target);
      else writeFileSync(target, HEADER);
      symlinkSync(target, file);
    },
  ],
  ['a link to /dev/zero', (file) => symlinkSync('/dev/zero', file)],
  ['a dangling link', (file, outside) => symlinkSync(path.join(outside, 'nowhere'), file)],
  ['the wrong kind', (file, outside, folderPlace) => (folderPlace ? writeFileSync(file, 'notes') : mkdirSync(file))],
];

// A manifest linked to a large file: a sparse one, so that only its first bytes are real.
const SPARSE_BYTES = 32 * 1024 * 1024;
const linkToSparse = (head) => (file, outside) => {
  const target = path.join(outside, 'large');
  writeFileSync(target, head);
  fs.truncateSync(target, SPARSE_BYTES);
  symlinkSync(target, file);
};
const LARGE_KINDS = [
  ['a link to a large file without a header', linkToSparse('')],
  ['a link to a large file after a header', linkToSparse(HEADER)],
];

test('a hostile file at any place of the folder\'s records is refused by name, followed nowhere, and waited on never', { timeout: 120_000 }, async (t) => {
  const service = await startService(t, { env: { GARVIK_WORKER_PAIRING_CODE: CODE } });
  const { url, dataDir } = service;
  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const refused = (place) => async ({ reply, outputDir }) => {
    assert.deepEqual([reply.status, reply.body], [409, { error: 'output_folder_unusable', message: unusableText(outputDir, place) }]);
  };
  const places = [
    {
      place: 'download_manifest.csv',
      kinds: LARGE_KINDS,
      expect: {
        // Its header is read before anything is taken in.
        'a link to a large file without a header': async ({ reply, outputDir }) => {
          const manifest = path.join(outputDir, 'download_manifest.csv');
          assert.deepEqual([reply.status, reply.body], [409, {
            error: 'output_folder_unusable',
            message: `${manifest} cannot be read as a manifest (its first line, the header, is damaged or names a ` +
              'column twice); Garvik keeps this folder\'s record of downloads there: move it away, or choose another ' +
              'output folder',
          }]);
          assert.ok(fs.lstatSync(manifest).isSymbolicLink());
        },
        // Taken in whole, the row goes after it, and the job's end rewrites it as a local run's end does: the
        // holes, which no reader takes for a row, go.
        'a link to a large file after a header': async ({ reply, outputDir }) => {
          const { job } = await runTask(url, node, reply.body.jobId);
          assert.equal(job.state, 'completed');
          const manifest = path.join(outputDir, 'download_manifest.csv');
          assert.ok(fs.lstatSync(manifest).isFile());
          assert.deepEqual(rowsOf(manifest), [HEADER.trim(), manifestLine(manifestRow('pb', 'same.jpg'))]);
        },
        'a FIFO': refused('download_manifest.csv'),
        'a link to /dev/zero': refused('download_manifest.csv'),
        'the wrong kind': refused('download_manifest.csv'),
        // A link is replaced by a plain file holding what it led to, as the engine does, and the row goes there.
        'a link to outside': async ({ reply, outputDir }) => {
          const { job } = await runTask(url, node, reply.body.jobId);
          assert.equal(job.state, 'completed');
          const manifest = path.join(outputDir, 'download_manifest.csv');
          assert.ok(fs.lstatSync(manifest).isFile());
          assert.deepEqual(rowsOf(manifest), [HEADER.trim(), manifestLine(manifestRow('pb', 'same.jpg'))]);
        },
        'a dangling link': async ({ reply, outputDir }) => {
          assert.equal((await runTask(url, node, reply.body.jobId)).job.state, 'completed');
          assert.deepEqual(rowsOf(path.join(outputDir, 'download_manifest.csv')).length, 2);
        },
      },
    },
    {
      // Planted at the name the manifest's rewrite (a name taken over: pa's file is gone, pb writes it) once used: it
      // is someone else's, and stays as it was; the rewrite takes a name of its own.
      place: '.download_manifest.csv.part',
      before: async (outputDir) => {
        const first = await createJob(url, outputDir, ['pa']);
        assert.equal((await runTask(url, node, first.body.jobId)).job.state, 'completed');
        fs.rmSync(path.join(outputDir, 'same.jpg'));
      },
      expect: Object.fromEntries(KINDS.map(([kind]) => [kind, async ({ reply, outputDir }) => {
        const { uploaded, job } = await runTask(url, node, reply.body.jobId);
        assert.deepEqual(uploaded.body, { artifact: { path: path.join(outputDir, 'same.jpg') } });
        assert.equal(job.state, 'completed');
        assert.deepEqual(rowsOf(path.join(outputDir, 'download_manifest.csv')),
          [HEADER.trim(), manifestLine(manifestRow('pb', 'same.jpg'))]);
        assertLeftAlone(outputDir, '.download_manifest.csv.part', kind);
      }])),
    },
    {
      // ... and where the copy of a linked manifest was made.
      place: '.download_manifest.csv.part',
      name: '.download_manifest.csv.part, the manifest a link',
      before: async (outputDir) => {
        writeFileSync(path.join(outputDir, '..', 'linked.csv'), HEADER);
        symlinkSync(path.join(outputDir, '..', 'linked.csv'), path.join(outputDir, 'download_manifest.csv'));
      },
      expect: Object.fromEntries(KINDS.map(([kind]) => [kind, async ({ reply, outputDir }) => {
        assert.equal((await runTask(url, node, reply.body.jobId)).job.state, 'completed');
        const manifest = path.join(outputDir, 'download_manifest.csv');
        assert.ok(fs.lstatSync(manifest).isFile());
        assert.deepEqual(rowsOf(manifest), [HEADER.trim(), manifestLine(manifestRow('pb', 'same.jpg'))]);
        assertLeftAlone(outputDir, '.download_manifest.csv.part', kind);
      }])),
    },
    { place: '.garvik/claims', folderPlace: true },
    { place: '.garvik/tasks', folderPlace: true },
    { place: '.garvik/folder.lock' },
  ];
  for (const { place, name = place, folderPlace = false, before, kinds = [], expect = {} } of places) {
    for (const [kind, make] of [...KINDS, ...kinds]) {
      const label = `${name}, ${kind}`;
      const caseDir = path.join(dataDir, label.replace(/\W+/g, '-'));
      const outputDir = path.join(caseDir, 'out');
      const outside = path.join(caseDir, 'outside');
      mkdirSync(path.join(outputDir, '.garvik'), { recursive: true });
      mkdirSync(outside);
      await before?.(outputDir);
      make(path.join(outputDir, place), outside, folderPlace);
      const outsideBefore = contents(outside);
      const reply = await createJob(url, outputDir, ['pb']);
      try {
        await (expect[kind] ?? refused(place))({ reply, outputDir });
      } catch (error) {
        throw new Error(`${label}: ${error.message}`, { cause: error });
      }
      assert.deepEqual(contents(outside), outsideBefore, `${label}: nothing is written outside the folder`);
      assert.equal((await call(url, 'GET', '/health', quick())).status, 200, `${label}: the service answers`);
    }
  }
});

test('a manifest whose header no reader can take gets no job, since rows written under it could never be read back', { timeout: 60_000 }, async (t) => {
  const { url, dataDir } = await startService(t, { env: { GARVIK_WORKER_PAIRING_CODE: CODE } });
  const cases = [
    ['a header with an unterminated quote', 'panoid,"status,filename\npa,success,same.jpg\n', true],
    ['a header naming a column twice', 'panoid,status,filename,panoid\npa,success,same.jpg,pa\n', true],
    ['an empty file', '', false],
    ['a byte order mark and blank lines', '\ufeff\r\n\n', false],
    ['a whole header', HEADER, false],
    // Past the first bytes read of a manifest: the header is read on to its end.
    ['a header of 8 KiB naming a column at its end twice', `panoid,status,filename,${'x'.repeat(8192)},panoid\n`, true],
    ['a header whose quoted first name holds a line break, 8 KiB on', `"pa\nnoid",status,${'x'.repeat(8192)}\n`, false],
  ];
  for (const [label, text, refusedHere] of cases) {
    const outputDir = path.join(dataDir, label.replace(/\W+/g, '-'));
    mkdirSync(outputDir, { recursive: true });
    const manifest = path.join(outputDir, 'download_manifest.csv');
    writeFileSync(manifest, text);
    const reply = await createJob(url, outputDir, ['pb']);
    if (refusedHere) {
      assert.deepEqual([reply.status, reply.body], [409, {
        error: 'output_folder_unusable',
        message: `${manifest} cannot be read as a manifest (its first line, the header, is damaged or names a column ` +
          'twice); Garvik keeps this folder\'s record of downloads there: move it away, or choose another output folder',
      }], label);
      assert.equal(fs.readFileSync(manifest, 'utf8'), text, label);
    } else {
      assert.equal(reply.status, 200, `${label}: ${JSON.stringify(reply.body)}`);
    }
  }
});

// What a hostile folder may hold at the name of an image or a depth map a job writes. `outside` is a folder beside
// the output folder, which must stay as it was.
const FILE_KINDS = [
  ['a FIFO', (file) => mkfifo(file)],
  ['a socket', (file) => {
    const listen = "require('node:net').createServer().listen(process.argv[1], () => process.exit(0))";
    assert.equal(spawnSync(process.execPath, ['-e', listen, file]).status, 0, `a socket at ${file}`);
  }],
  ['a folder', (file) => mkdirSync(path.join(file, 'inside'), { recursive: true })],
  ['a dangling link', (file, outside) => symlinkSync(path.join(outside, 'nowhere'), file)],
  ['a link to an image outside', (file, outside) => {
    writeFileSync(path.join(outside, 'image.jpg'), jpeg('outside'));
    symlinkSync(path.join(outside, 'image.jpg'), file);
  }],
  ['a link to /dev/zero', (file) => symlinkSync('/dev/zero', file)],
  // An image's first bytes, then holes: larger than any upload may be, so no image a job keeps.
  ['a large sparse file', (file) => {
    writeFileSync(file, jpeg('huge'));
    fs.truncateSync(file, 3 * 1024 ** 3);
  }],
];

test('a hostile file at an image\'s or a depth map\'s name is replaced or refused, never read, followed or waited on', { timeout: 120_000 }, async (t) => {
  const { url, dataDir } = await startService(t, { env: { GARVIK_WORKER_PAIRING_CODE: CODE } });
  const node = await registerNode(url);
  const files = {
    'same.jpg': jpeg('pb'),
    'same.depthmap.png': Buffer.from('\x89PNG\r\n\x1a\n depth'),
    'same.depthmap.json': '{}',
  };
  for (const place of ['same.jpg', 'same.depthmap.png']) {
    for (const [kind, make] of FILE_KINDS) {
      const label = `${place}, ${kind}`;
      const caseDir = path.join(dataDir, label.replace(/\W+/g, '-'));
      const [outputDir, outside] = [path.join(caseDir, 'out'), path.join(caseDir, 'outside')];
      mkdirSync(outputDir, { recursive: true });
      mkdirSync(outside);
      make(path.join(outputDir, place), outside);
      const outsideBefore = contents(outside);
      const created = await createJob(url, outputDir, ['pb']);
      await nodeCall(url, node, 'heartbeat', heartbeat());
      const task = await leaseTask(url, node);
      const replies = {};
      for (const [name, body] of Object.entries(files)) {
        replies[name] = await upload(url, node, task.taskId, name, body);
      }
      if (kind === 'a folder') {
        // A folder is nobody's file to replace: the upload is refused, and the folder stays with what it holds.
        assert.deepEqual([replies[place].status, replies[place].body.error], [409, 'artifact_path_conflict'], label);
        assert.deepEqual(readdirSync(path.join(outputDir, place)), ['inside'], label);
        await call(url, 'POST', `${JOBS}/${created.body.jobId}/cancel`, { headers: { 'x-garvik-pairing-code': CODE } });
      } else {
        for (const [name, reply] of Object.entries(replies)) {
          assert.deepEqual(reply.body, { artifact: { path: path.join(outputDir, name) } }, `${label}: ${name}`);
        }
        const row = manifestRow('pb', 'same.jpg', { depthMapStatus: 'saved', depthMapPath: 'same.depthmap.png' });
        assert.equal((await postResult(url, node, task.taskId, row)).status, 200, label);
        const job = (await call(url, 'GET', `${JOBS}/${created.body.jobId}`, quick())).body;
        assert.equal(job.state, 'completed', label);
        for (const [name, body] of Object.entries(files)) {
          assert.ok(fs.lstatSync(path.join(outputDir, name)).isFile(), `${label}: ${name} is a plain file`);
          assert.deepEqual(readFileSync(path.join(outputDir, name)), Buffer.from(body), `${label}: ${name} as sent`);
        }
        assert.deepEqual(rowsOf(path.join(outputDir, 'download_manifest.csv')), [HEADER.trim(), manifestLine(row)]);
      }
      assert.deepEqual(contents(outside), outsideBefore, `${label}: nothing outside the folder changes`);
      assert.equal((await call(url, 'GET', '/health', quick())).status, 200, `${label}: the service answers`);
    }
  }
});

/** A job of one panorama in `<data>/out`, a node ready to lease it, and an empty folder `<data>/outside`. */
async function oneTaskJobBesideAnOutsideFolder(t) {
  const { url, dataDir } = await startService(t, { env: { GARVIK_WORKER_PAIRING_CODE: CODE } });
  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  const outputDir = path.join(dataDir, 'out');
  const outside = path.join(dataDir, 'outside');
  mkdirSync(outside);
  const created = await createJob(url, outputDir, ['pa']);
  assert.equal(created.status, 200);
  return { url, node, outputDir, outside, jobId: created.body.jobId };
}

test('a claims folder that turns into a link during a job fails its panorama with the reason, and writes nothing there', { timeout: 60_000 }, async (t) => {
  const { url, node, outputDir, outside, jobId } = await oneTaskJobBesideAnOutsideFolder(t);
  fs.rmSync(path.join(outputDir, '.garvik', 'claims'), { recursive: true });
  symlinkSync(outside, path.join(outputDir, '.garvik', 'claims'));

  const { uploaded, job } = await runTask(url, node, jobId);
  const text = unusableText(outputDir, '.garvik/claims');
  assert.deepEqual(uploaded.body, { artifact: { path: path.join(outputDir, 'same.jpg'), refused: text } });
  assert.equal(job.state, 'failed');
  assert.deepEqual(job.failures.map((f) => [f.panoid, f.error, f.attempts]), [['pa', text, 1]]);
  assert.deepEqual(readdirSync(outside), []);
  assert.ok(!fs.existsSync(path.join(outputDir, 'same.jpg')));
});

test('a manifest that turns into a link during a job is taken in only once its header reads', { timeout: 60_000 }, async (t) => {
  const { url, node, outputDir, outside, jobId } = await oneTaskJobBesideAnOutsideFolder(t);
  const manifest = path.join(outputDir, 'download_manifest.csv');
  linkToSparse('')(manifest, outside);
  const outsideBefore = contents(outside);

  const { job } = await runTask(url, node, jobId);
  const text = `${manifest} cannot be read as a manifest (its first line, the header, is damaged or names a column ` +
    'twice); Garvik keeps this folder\'s record of downloads there: move it away, or choose another output folder';
  assert.deepEqual([job.state, job.progress.leased, job.failures], ['running', 1, []], 'the row waits');
  assert.ok(job.waiting.includes(text), `the job says why: ${job.waiting}`);
  assert.ok(fs.lstatSync(manifest).isSymbolicLink(), 'nothing is taken in');
  assert.deepEqual(readdirSync(outputDir).filter((f) => f.endsWith('.part')), [], 'no temporary is left');
  assert.deepEqual(contents(outside), outsideBefore);
});

test('a link swapped in for a folder between its check and its open leads no write outside the output folder', async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const node = await registerNode(url);
  await nodeCall(url, node, 'heartbeat', heartbeat());
  t.after(() => {
    testHooks.beforeOpen = null;
  });
  const refusedHere = (place) => (outputDir) => [200, {
    artifact: { path: path.join(outputDir, 'same.jpg'), refused: unusableText(outputDir, place) },
  }];
  const cases = [
    { place: '.garvik', reply: refusedHere('.garvik') },
    { place: '.garvik/claims', reply: refusedHere('.garvik/claims') },
    {
      place: 'sub',
      name: 'sub/same.jpg',
      reply: (outputDir) => [409, { error: 'artifact_path_conflict', message: `${outputDir}/sub is not a plain folder` }],
    },
  ];
  for (const { place, name = 'same.jpg', reply } of cases) {
    const outputDir = path.join(dataDir, place.replace(/\W+/g, '-'), 'out');
    // What the link leads to looks like the folder it stands for.
    const outside = path.join(dataDir, place.replace(/\W+/g, '-'), 'outside');
    mkdirSync(path.join(outside, 'claims'), { recursive: true });
    mkdirSync(path.join(outputDir, 'sub'), { recursive: true });
    const created = await createJob(url, outputDir, ['pa']);
    assert.equal(created.status, 200, JSON.stringify(created.body));
    const task = await leaseTask(url, node);
    const swapAt = path.join(outputDir, place);
    let swaps = 0;
    testHooks.beforeOpen = (file) => {
      if (file !== swapAt || swaps++ > 0) return;
      fs.renameSync(file, `${file}.moved`);
      symlinkSync(outside, file);
    };
    const uploaded = await upload(url, node, task.taskId, encodeURIComponent(name), jpeg('pa'));
    testHooks.beforeOpen = null;
    assert.equal(swaps > 0, true, `${place}: the door reached the place`);
    assert.deepEqual([uploaded.status, uploaded.body], reply(outputDir), place);
    assert.deepEqual(contents(outside), { claims: 'folder' }, `${place}: nothing is written outside the folder`);
  }
});

/** Runs `script` (an ES module's text) in a node of its own under a file size limit of `blocks` 512-byte blocks. */
function runLimited(t, script, blocks) {
  const [program, args] = limitedNode(['--input-type=module', '-e', script], { fileSizeBlocks: blocks });
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const bound = setTimeout(() => child.kill('SIGKILL'), 30_000);
  t.after(() => clearTimeout(bound));
  let out = '';
  let err = '';
  child.stdout.on('data', (chunk) => {
    out += chunk;
  });
  child.stderr.on('data', (chunk) => {
    err += chunk;
  });
  return new Promise((resolve) => child.on('exit', (code) => resolve({ code, out, err })));
}

test('on a full disk an append is cut back to its last whole line and fails with the OS\'s words', { timeout: 60_000 }, async (t) => {
  const outputDir = path.join(tempDir(t), 'out');
  const storage = new URL('../lib/distributed-storage.js', import.meta.url).href;
  // Appends rows of changing lengths until the disk is full, then that row once more: every row is whole, or not there.
  const script = `
    import { appendManifestLines, manifestLine } from ${JSON.stringify(storage)};
    import { holdFolder } from ${JSON.stringify(new URL('../lib/user-folder.js', import.meta.url).href)};
    import { manifestRow } from ${JSON.stringify(new URL('./support/service.js', import.meta.url).href)};
    const failures = [];
    const folder = holdFolder(${JSON.stringify(outputDir)}, { create: true });
    for (let i = 0; failures.length < 2 && i < 10000;) {
      try {
        appendManifestLines(folder, [manifestLine(manifestRow('p'.repeat(i % 50 + 1) + i, 'x.jpg'))]);
        i += 1;
      } catch (error) {
        failures.push([error.code, error.message]);
      }
    }
    console.log(JSON.stringify(failures));
  `;
  const { code, out, err } = await runLimited(t, script, 8);
  assert.equal(code, 0, err);
  const manifest = path.join(outputDir, 'download_manifest.csv');
  const failure = ['EFBIG', `file too large writing ${manifest}`];
  assert.deepEqual(JSON.parse(out), [failure, failure]);
  const bytes = readFileSync(manifest);
  assert.ok(bytes.length <= 8 * 512 && bytes.length > 3 * 1024, `${bytes.length} bytes`);
  assert.equal(bytes.at(-1), 0x0a, 'the file ends with a whole line');
  const [header, ...rows] = bytes.toString('utf8').trimEnd().split('\n');
  assert.equal(`${header}\n`, HEADER);
  rows.forEach((row, i) => assert.equal(row, manifestLine(manifestRow('p'.repeat(i % 50 + 1) + i, 'x.jpg')), `row ${i}`));
});

test('on a full disk an upload fails cleanly and a row waits until there is room', { timeout: 60_000 }, async (t) => {
  const dataDir = tempDir(t);
  const outputDir = path.join(dataDir, 'out');
  const manifest = path.join(outputDir, 'download_manifest.csv');
  const blocks = 1024;
  // A manifest that leaves too little room for one more row.
  mkdirSync(outputDir);
  const oldRow = (i, error = '') => `${manifestLine(manifestRow(`old${i}`, `old${i}.jpg`, { error }))}\n`;
  let text = HEADER;
  let i = 0;
  for (; blocks * 512 - text.length >= 200; i += 1) text += oldRow(i);
  // The last one is as long as leaves 20 bytes.
  text += oldRow(i, 'x'.repeat(blocks * 512 - 20 - text.length - oldRow(i).length));
  writeFileSync(manifest, text);
  const env = { GARVIK_WORKER_PAIRING_CODE: CODE };
  const first = await startService(t, { dataDir, env, fileSizeBlocks: blocks });
  const node = await registerNode(first.url);
  await nodeCall(first.url, node, 'heartbeat', heartbeat());
  const created = await createJob(first.url, outputDir, ['pa']);
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const task = await leaseTask(first.url, node);

  const big = await upload(first.url, node, task.taskId, 'pa.jpg', Buffer.concat([jpeg('pa'), Buffer.alloc(blocks * 512)]));
  assert.deepEqual([big.status, big.body],
    [507, { error: 'insufficient_storage', message: `file too large writing ${path.join(outputDir, 'pa.jpg')}` }]);
  assert.deepEqual(readdirSync(outputDir).sort(), ['.garvik', 'download_manifest.csv'], 'no image, no temporary');

  assert.equal((await upload(first.url, node, task.taskId, 'pa.jpg', jpeg('pa'))).status, 200);
  assert.equal((await postResult(first.url, node, task.taskId, manifestRow('pa', 'pa.jpg'))).status, 200);
  assert.equal(readFileSync(manifest, 'utf8'), text, 'the row that found no room left the manifest as it was');
  assert.equal((await call(first.url, 'GET', '/health', quick())).status, 200);
  await first.stop();

  // With room again the row comes, once, and the job's end puts it before the earlier rows, as a local run's does.
  await startService(t, { dataDir, env });
  assert.equal(readFileSync(manifest, 'utf8'), `${HEADER}${manifestLine(manifestRow('pa', 'pa.jpg'))}\n${text.slice(HEADER.length)}`);
});

test('the door opens only regular files, follows a link only where asked, and keeps a record whole when its commit fails', (t) => {
  const dir = tempDir(t);
  const at = (name) => path.join(dir, name);
  writeFileSync(at('plain'), 'plain\n');
  mkfifo(at('fifo'));
  mkdirSync(at('folder'));
  symlinkSync(at('plain'), at('link'));
  symlinkSync('/dev/zero', at('zero'));
  symlinkSync(at('nowhere'), at('dangling'));
  const opened = (name, follow) => {
    try {
      const fd = openForRead(dir, name, { follow });
      if (fd === null) return null;
      fs.closeSync(fd);
      return 'opened';
    } catch (error) {
      assert.ok(error instanceof NotRegularFile, `${name}: ${error.message}`);
      return error.what;
    }
  };
  const cases = [
    ['plain', 'opened', 'opened'],
    ['fifo', 'is not a regular file', 'is not a regular file'],
    ['folder', 'is a folder', 'is a folder'],
    ['link', 'opened', 'is a symbolic link'],
    ['zero', 'is not a regular file', 'is a symbolic link'],
    ['dangling', null, 'is a symbolic link'],
    ['absent', null, null],
  ];
  for (const [name, followed, unfollowed] of cases) {
    assert.deepEqual([opened(name, true), opened(name, false)], [followed, unfollowed], name);
  }

  // What stands at a temporary's name is never taken for one of ours: it stays, and the temporary gets another name.
  // A commit that cannot rename leaves the target as it was.
  mkfifo(at('.record.part'));
  assert.throws(() => createTemp(dir, '.record.part'), { code: 'EEXIST' });
  assert.ok(fs.lstatSync(at('.record.part')).isFIFO());
  const temp = createTemp(dir, tempNameFor('record'));
  writeAll(temp.fd, Buffer.from('new\n'), 0, at('record'));
  mkdirSync(path.join(at('record'), 'inside'), { recursive: true });
  assert.throws(() => commitTemp(temp, 'record'), (error) => error.message.endsWith(`replacing ${at('record')}`));
  assert.ok(!fs.existsSync(at(temp.name)), 'the temporary is removed');
  assert.deepEqual(readdirSync(at('record')), ['inside']);

  // An append to a FIFO is refused before anything is written, and never waits for a reader.
  assert.throws(() => appendWhole(dir, 'fifo', Buffer.from('row\n')), NotRegularFile);
});

test('a name that is not UTF-8 is listed, opened and removed by its bytes, and a name of bytes stays in its folder', (t) => {
  const dir = tempDir(t);
  // "café" and "été.jpg" in Latin-1, as a folder copied from an older system names them: no text opens them.
  const [cafe, ete] = ['caf\xe9', '\xe9t\xe9.jpg'].map((name) => Buffer.from(name, 'latin1'));
  const inside = Buffer.concat([Buffer.from(`${dir}/`), cafe]);
  mkdirSync(inside);
  writeFileSync(Buffer.concat([inside, Buffer.from('/'), ete]), 'image');
  const listed = (folder) => {
    const listing = folder.listing();
    try {
      const entries = [];
      for (let entry = listing.next(); entry !== null; entry = listing.next()) entries.push([entry.name, entry.kind]);
      return entries;
    } finally {
      listing.close();
    }
  };
  const folder = holdFolder(dir);
  try {
    assert.deepEqual(listed(folder), [[cafe, 'folder']]);
    const sub = folder.sub(cafe);
    try {
      assert.deepEqual(listed(sub), [[ete, 'file']]);
      const fd = openForRead(sub, ete, { follow: false });
      try {
        assert.equal(fs.readFileSync(fd, 'utf8'), 'image');
      } finally {
        fs.closeSync(fd);
      }
    } finally {
      sub.close();
    }
    for (const name of ['', '.', '..', 'a/b', '../x']) {
      assert.throws(() => folder.at(Buffer.from(name)), /is not a name of a folder/, JSON.stringify(name));
    }
    remove(folder, cafe);
    assert.deepEqual(readdirSync(dir), []);
  } finally {
    folder.close();
  }
});

test('a claim cut short by a full disk or a used-up quota is removed, and its job waits for room, then takes the upload again', { timeout: 120_000 }, async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const node = await registerNode(url);
  // How the disk refuses the claim's write, as Node gives it: with a name, or with the number alone (a used-up quota).
  const cases = [
    { label: 'a full disk', refusal: () => systemError(ENOSPC, 'write', { sync: true }), words: 'no space left on device' },
    { label: 'a used-up quota', refusal: () => systemError(EDQUOT, 'write', { sync: true }), words: 'disk quota exceeded' },
  ];
  for (const [i, { label, refusal, words }] of cases.entries()) {
    const outputDir = path.join(dataDir, `out-${i}`);
    const created = await createJob(url, outputDir, ['pa', 'pb']);
    assert.equal(created.status, 200, label);
    await nodeCall(url, node, 'heartbeat', heartbeat());
    const task = await leaseTask(url, node);
    // Claims are the upload's only synchronous writes: the first takes three bytes, the next finds no room, and so
    // does every look for room after it.
    const writeSync = fs.writeSync;
    let writes = 0;
    const full = t.mock.method(fs, 'writeSync', (fd, buffer, offset, length, position) => {
      writes += 1;
      if (writes === 1) return writeSync(fd, buffer, offset, Math.min(length, 3), position);
      throw refusal();
    });
    const claim = path.join(outputDir, '.garvik', 'claims', `${nameHash('same.jpg')}.claim`);
    const refused = await upload(url, node, task.taskId, 'same.jpg', jpeg(task.payload.panoid));
    const text = folderFullText(outputDir, { message: words });
    assert.deepEqual([refused.status, refused.body, refused.headers.get('retry-after')],
      [503, { error: 'output_folder_full', message: text, retryAfterSeconds: 10 }, '10'], label);
    assert.equal(writes, 2, label);
    assert.ok(!fs.existsSync(claim), `${label}: no claim is left cut short`);
    assert.ok(!fs.existsSync(path.join(outputDir, 'same.jpg')), label);
    const job = async () => (await call(url, 'GET', `${JOBS}/${created.body.jobId}`)).body;
    assert.equal((await job()).waiting, text, label);

    // A look meanwhile asks for room, finds none, and the job still waits for room, handing nothing out.
    for (let round = 0; writes === 2 && (await job()).waiting !== undefined; round += 1) {
      assert.ok(round < 150, `${label}: a look for room`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.deepEqual([(await job()).waiting, (await nodeCall(url, node, 'lease', {})).body.task], [text, null], label);
    full.mock.restore();

    // The next look finds room, and the job goes on.
    for (let round = 0; (await job()).waiting !== undefined; round += 1) {
      assert.ok(round < 150, `${label}: the job goes on once there is room`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal((await upload(url, node, task.taskId, 'same.jpg', jpeg(task.payload.panoid))).status, 200, label);
    assert.equal(readFileSync(claim, 'utf8'), `${task.payload.panoid}\nsame.jpg\n`, label);
    const cancelled = await call(url, 'POST', `${JOBS}/${created.body.jobId}/cancel`, { headers: { 'x-garvik-pairing-code': CODE }, ...quick() });
    assert.equal(cancelled.status, 200, label);
  }
});

/** The one temporary of `name` in `folder` (its path), as a publish of it is about to move it. */
const temporaryOf = (folder, name) =>
  path.join(folder, readdirSync(folder).find((f) => f.startsWith(`.${name}.`) && f.endsWith('.part')));

/** Puts a link to `outside` at the temporary's name, the temporary itself moved aside: another file, not the one written. */
function swapTemporary(temp, outside) {
  fs.renameSync(temp, `${temp}.moved`);
  symlinkSync(outside, temp);
}

test('an upload whose temporary another file takes the place of publishes nothing and keeps the earlier file, a kill in its undo too', async (t) => {
  let service = await startInProcess(t);
  const { dataDir, clock } = service;
  const node = await registerNode(service.url);
  t.after(() => {
    testHooks.publishing = null;
  });
  const outside = path.join(dataDir, 'outside.jpg');
  writeFileSync(outside, 'not the upload\n');
  // `earlier`: what stands at the name before (an image stays without overwrite, so a page of text is replaced then);
  // each stage of the publish may do something to the folder: `before` the move, once it `landed`, in its `undo`;
  // `kill`: the service is killed in the undo, before the earlier file is back, and started again.
  const cases = [
    { label: 'overwrite off, a new name', overwrite: false },
    { label: 'overwrite off, over a file that holds no image', overwrite: false, earlier: 'notes\n' },
    { label: 'overwrite on, over an earlier image', overwrite: true, earlier: jpeg('earlier') },
    {
      label: 'overwrite on, the target emptied before the undo',
      overwrite: true,
      earlier: jpeg('earlier'),
      landed: (target) => fs.unlinkSync(target),
    },
    {
      label: 'overwrite on, the target taken again before the earlier file is back',
      overwrite: true,
      earlier: jpeg('earlier'),
      undo: (target) => writeFileSync(target, 'third\n'),
      third: 'third\n',
    },
    { label: 'overwrite on, a kill before the earlier file is back', overwrite: true, earlier: jpeg('earlier'), kill: true },
    {
      label: 'overwrite on, the target taken again, then a kill before the earlier file is back',
      overwrite: true,
      earlier: jpeg('earlier'),
      undo: (target) => writeFileSync(target, 'third\n'),
      third: 'third\n',
      kill: true,
    },
  ];
  const keeps = (dir) => readdirSync(dir).filter((f) => f.endsWith('.garvik-keep'));
  for (const { label, overwrite, earlier, landed, undo, third, kill } of cases) {
    const { url } = service;
    const outputDir = path.join(dataDir, label.replace(/\W+/g, '-'));
    mkdirSync(outputDir);
    const target = path.join(outputDir, 'pa.jpg');
    if (earlier) writeFileSync(target, earlier);
    const created = await call(url, 'POST', JOBS, {
      json: {
        options: { outputDir, overwrite, storageMode: 'upload-back' },
        panoids: ['pa'],
        payload: { provider: 'google', outputMode: 'upload-back', namingTemplate: '', image: { zoom: 3 } },
      },
      headers: { 'x-garvik-pairing-code': CODE },
      ...quick(),
    });
    assert.equal(created.status, 200, JSON.stringify(created.body));
    await nodeCall(url, node, 'heartbeat', heartbeat());
    const task = await leaseTask(url, node);
    let temp = null;
    let snapshot = null;
    testHooks.publishing = (stage, at) => {
      if (at !== target) return;
      if (stage === 'before') {
        temp = temporaryOf(outputDir, 'pa.jpg');
        swapTemporary(temp, outside);
      }
      if (stage === 'landed') landed?.(target);
      if (stage === 'undo') undo?.(target);
      if (stage === 'undo' && kill) {
        snapshot = service.app.db.serialize();
        throw new Error('killed in the undo');
      }
    };
    const refused = await upload(url, node, task.taskId, 'pa.jpg', jpeg('pa'));
    testHooks.publishing = null;
    assert.ok(temp, `${label}: the publish was reached`);
    if (kill) {
      // The next start finds the publish's temporary on record and cleans up after it: the earlier file's keep is its
      // only name, and goes back to it, or stays under a keep of its own where the name was taken.
      await service.stop();
      putBackDatabase(dataDir, snapshot);
      service = await startInProcess(t, {}, { dataDir, clock });
      if (third) {
        assert.equal(readFileSync(target, 'utf8'), third, label);
        assert.deepEqual(keeps(outputDir).map((f) => readFileSync(path.join(outputDir, f))), [earlier], label);
      } else {
        assert.deepEqual([readFileSync(target), keeps(outputDir)], [earlier, []], `${label}: the earlier file is back`);
      }
      continue;
    }
    const keptAt = /kept at (.*); send the upload again$/.exec(refused.body.message ?? '')?.[1];
    const kept = third ? `; the earlier pa.jpg could not be put back and was kept at ${keptAt}` : '';
    assert.deepEqual([refused.status, refused.body], [409, {
      error: 'artifact_replaced',
      message: `${target} was not written: its temporary ${temp} was replaced by another file before it took its ` +
        `place${kept}; send the upload again`,
    }], label);
    assert.equal(readFileSync(outside, 'utf8'), 'not the upload\n', `${label}: the file outside is untouched`);
    if (third) {
      assert.equal(readFileSync(target, 'utf8'), third, label);
      assert.deepEqual(readFileSync(keptAt), earlier, `${label}: the earlier file is left where it could be kept`);
    } else if (earlier) {
      assert.ok(fs.lstatSync(target).isFile(), `${label}: the earlier file is back at its name`);
      assert.deepEqual(readFileSync(target), Buffer.from(earlier), label);
    } else {
      assert.equal(fs.lstatSync(target, { throwIfNoEntry: false }), undefined, `${label}: nothing is published`);
    }
    // Sent again, the upload goes through.
    const again = await upload(url, node, task.taskId, 'pa.jpg', jpeg('pa'));
    assert.equal(again.status, 200, `${label}: ${JSON.stringify(again.body)}`);
    assert.deepEqual(readFileSync(target), jpeg('pa'), label);
  }
});

test('a manifest rewrite whose temporary another file takes the place of leaves the manifest as it was', async (t) => {
  const dir = tempDir(t);
  const outputDir = path.join(dir, 'out');
  mkdirSync(outputDir);
  const manifest = path.join(outputDir, 'download_manifest.csv');
  const before = `${HEADER}${manifestLine(manifestRow('old', 'same.jpg'))}\n`;
  writeFileSync(manifest, before);
  const outside = path.join(dir, 'outside.csv');
  writeFileSync(outside, 'outside\n');
  const folder = holdFolder(outputDir);
  t.after(() => {
    testHooks.publishing = null;
    folder.close();
  });
  const records = new FolderManifest(folder);
  await records.load();
  // A row of another panorama at the same name: the manifest is rewritten without the old one's row.
  const line = manifestLine(manifestRow('new', 'same.jpg'));
  assert.ok(records.takesOver(line));
  let temp = null;
  testHooks.publishing = (stage, at) => {
    if (stage !== 'before' || at !== manifest) return;
    temp = temporaryOf(outputDir, 'download_manifest.csv');
    swapTemporary(temp, outside);
  };
  const refused = await records.write([line]).then(() => null, (error) => error);
  testHooks.publishing = null;
  assert.equal(refused?.message, `${manifest} was not written: its temporary ${temp} was replaced by another file ` +
    'before it took its place');
  assert.ok(fs.lstatSync(manifest).isFile());
  assert.equal(readFileSync(manifest, 'utf8'), before, 'the manifest is as it was');
  assert.equal(readFileSync(outside, 'utf8'), 'outside\n');

  await records.write([line]);
  assert.equal(readFileSync(manifest, 'utf8'), `${HEADER}${line}\n`);
});
