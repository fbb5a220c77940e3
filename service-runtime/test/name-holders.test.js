// Who holds a file name after a sequence of events, played through a distributed job by a scripted worker node. The
// engine's suite plays the same scenarios (tests/fixtures/name-holders.json) through its own code: a scenario that one
// side ends otherwise is that side's fault.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { FolderManifest } from '../lib/folder-manifest.js';
import { VOID, claimsFolder, nameHash, normalizeName, parseClaim } from '../lib/name-claims.js';
import { isFinishedJob } from '../lib/states.js';
import { holdFolder } from '../lib/user-folder.js';
import {
  call,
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

/** The manifest of the folder `dir`, read through the folder held open for the test. */
function manifestIn(t, dir) {
  const folder = holdFolder(dir);
  t.after(() => folder.close());
  return new FolderManifest(folder);
}

const fixture = JSON.parse(readFileSync(new URL('../../tests/fixtures/name-holders.json', import.meta.url), 'utf8'));

const JOBS = '/v1/distributed/jobs';
const image = (panoid) => jpeg(`image of ${panoid}`);
const claimFile = (outputDir, name) => path.join(claimsFolder(outputDir), `${nameHash(normalizeName(name))}.claim`);

/** The folder as a scenario has it before any job. */
function lay(outputDir, { manifest, files = {}, claims = {}, seeded = false } = {}) {
  mkdirSync(claimsFolder(outputDir), { recursive: true });
  if (manifest !== undefined) writeFileSync(path.join(outputDir, 'download_manifest.csv'), manifest);
  for (const [name, panoid] of Object.entries(files)) writeFileSync(path.join(outputDir, name), image(panoid));
  for (const [name, text] of Object.entries(claims)) writeFileSync(claimFile(outputDir, name), text);
  if (seeded) writeFileSync(path.join(claimsFolder(outputDir), '.seeded'), '');
}

/** A service, a node and the way to restart them on the same data. */
async function controller(t) {
  let service = await startInProcess(t, {}, { dataDir: tempDir(t) });
  const node = await registerNode(service.url);
  const ask = (method, pathname, options) => call(service.url, method, pathname, options);
  const beat = () => nodeCall(service.url, node, 'heartbeat', heartbeat());
  await beat();
  return {
    node,
    ask,
    beat,
    get url() {
      return service.url;
    },
    get clock() {
      return service.clock;
    },
    async restart() {
      await service.stop();
      service = await startInProcess(t, {}, { dataDir: service.dataDir, clock: service.clock });
      await beat();
    },
  };
}

/** Leases every task of the job the node can have now: panoid -> task. */
async function leaseAll(c, jobId, tasks) {
  for (const task of await leaseEvery(c.url, c.node, jobId)) tasks.set(task.payload.panoid, task);
}

async function runJob(c, outputDir, steps, label) {
  const panoids = [...new Set(steps.filter(([kind]) => kind === 'place').map(([, panoid]) => panoid))];
  const created = await c.ask('POST', JOBS, {
    json: { options: { outputDir, overwrite: false, storageMode: 'upload-back' }, panoids, payload: { provider: 'google' } },
    headers: { 'x-garvik-pairing-code': 'TEST-CODE' },
  });
  assert.equal(created.status, 200, `${label}: ${JSON.stringify(created.body)}`);
  const tasks = new Map();
  const names = new Map();
  await leaseAll(c, created.body.jobId, tasks);
  for (const [kind, ...args] of steps) {
    if (kind === 'place') {
      const [panoid, name, outcome] = args;
      if (!tasks.has(panoid)) {
        // Its image was there before the job at a name of its own: the service kept it without a worker, as a local
        // run keeps it.
        assert.equal(outcome, 'placed', `${label}: ${panoid} was kept from before the job`);
        continue;
      }
      const { taskId } = tasks.get(panoid);
      const reply = await c.ask('PUT', `/v1/distributed/workers/${c.node.nodeId}/tasks/${taskId}/artifacts/${name}`, {
        body: image(panoid),
        headers: { 'x-garvik-node-token': c.node.nodeToken },
      });
      assert.equal(reply.status, 200, `${label}: ${JSON.stringify(reply.body)}`);
      const { refused } = reply.body.artifact;
      const got = refused === undefined ? 'placed' : `held by ${/holds panorama (\S+) /.exec(refused)?.[1] ?? refused}`;
      assert.equal(got, outcome, `${label}: ${panoid} places ${name}`);
      names.set(panoid, name);
    } else if (kind === 'lose') {
      rmSync(claimFile(outputDir, args[0]));
    } else if (kind === 'damage') {
      writeFileSync(claimFile(outputDir, args[0]), '');
    } else if (kind === 'removeFile') {
      rmSync(path.join(outputDir, args[0]));
    } else if (kind === 'retry') {
      c.clock.now += 31_000;
      await c.beat();
      await leaseAll(c, created.body.jobId, tasks);
    } else if (kind === 'restart') {
      await c.restart();
    } else {
      assert.fail(`${label}: no step ${kind}`);
    }
  }
  // Every panorama reports the row of its name; one refused is written as failed.
  for (const [panoid, { taskId }] of tasks) {
    const posted = await call(c.url, 'POST', c.node.endpoints.result.replace('{taskId}', taskId), {
      json: taskResult(manifestRow(panoid, names.get(panoid))),
      headers: { 'x-garvik-node-token': c.node.nodeToken },
    });
    assert.equal(posted.status, 200, `${label}: ${JSON.stringify(posted.body)}`);
  }
  const job = (await c.ask('GET', `${JOBS}/${created.body.jobId}`)).body;
  assert.ok(isFinishedJob(job.state), `${label}: the job ended (${job.state})`);
}

/** Whose image the file at `name` holds, of the scenario's panoramas; null when there is none. */
function fileHolder(outputDir, name, panoids) {
  const file = path.join(outputDir, name);
  if (!existsSync(file)) return null;
  const bytes = readFileSync(file);
  return panoids.find((panoid) => bytes.equals(image(panoid))) ?? 'someone else';
}

test('every shared scenario ends with the name held as the table says', { timeout: 120_000 }, async (t) => {
  const c = await controller(t);
  for (const [i, scenario] of fixture.scenarios.entries()) {
    const label = scenario.name;
    const outputDir = path.join(tempDir(t), `folder-${i}`);
    lay(outputDir, scenario.before);
    for (const steps of scenario.jobs) await runJob(c, outputDir, steps, label);
    const manifest = manifestIn(t, outputDir);
    await manifest.load();
    const panoids = [
      ...Object.values(scenario.before?.files ?? {}),
      ...scenario.jobs.flat().filter(([kind]) => kind === 'place').map(([, panoid]) => panoid),
    ];
    for (const [name, expected] of Object.entries(scenario.after)) {
      const claimed = existsSync(claimFile(outputDir, name)) ? parseClaim(readFileSync(claimFile(outputDir, name))) : null;
      const held = {
        claim: claimed === null || claimed === VOID ? null : claimed.panoid,
        file: fileHolder(outputDir, name, panoids),
        row: manifest.holder(name) ?? null,
      };
      assert.deepEqual(held, expected, `${label}: ${name}`);
    }
  }
});
