import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileNameProblem } from '../lib/file-name-rule.js';
import { sampleFileName, templateProblem } from '../lib/naming-template.js';
import { call, startInProcess } from './support/service.js';

// The cases the engine's tests read too: a drift between the two rules fails both suites.
const shared = JSON.parse(readFileSync(new URL('../../tests/fixtures/file-names.json', import.meta.url), 'utf8'));

test('names are judged as the engine judges them', () => {
  for (const { name, problem } of shared.names) assert.equal(fileNameProblem(name), problem, JSON.stringify(name));
  // A lone surrogate has no UTF-8 form, as bytes that are not UTF-8 are to the engine (the fixture, read by a strict
  // JSON parser there, cannot hold one).
  assert.equal(fileNameProblem('a\ud800.jpg'), 'must be UTF-8');
  assert.match(templateProblem('\udc00{panoid}.jpg'), /but a file name must be UTF-8$/);
});

test('templates are judged by the name the engine renders for the sample panorama', () => {
  for (const c of shared.templates) {
    assert.equal(sampleFileName(c.template), c.renders, c.name);
    assert.equal(templateProblem(c.template), c.refused, c.name);
  }
});

test('a job whose template renders names no upload could take is refused at its creation', async (t) => {
  const { url, dataDir } = await startInProcess(t);
  const payload = (namingTemplate) => ({ provider: 'google', outputMode: 'upload-back', namingTemplate });
  for (const [i, c] of shared.templates.entries()) {
    const options = { outputDir: path.join(dataDir, `out-${i}`), overwrite: false, storageMode: 'upload-back' };
    const google = await call(url, 'POST', '/v1/distributed/jobs', {
      json: { options, panoids: ['pano_a'], payload: payload(c.template) },
    });
    // A Mapillary job's tasks carry their payloads one by one: any of them is judged.
    const task = (panoid, namingTemplate) => ({
      payload: { ...payload(namingTemplate), provider: 'mapillary', panoid },
    });
    const tasks = [task('11', ''), task('12', c.template)];
    const mapillary = await call(url, 'POST', '/v1/distributed/jobs', {
      json: { options: { ...options, outputDir: `${options.outputDir}-m` }, tasks },
    });
    for (const reply of [google, mapillary]) {
      if (c.refused === null) {
        assert.equal(reply.status, 200, `${c.name}: ${JSON.stringify(reply.body)}`);
      } else {
        assert.equal(reply.status, 400, c.name);
        assert.deepEqual(reply.body, { error: 'invalid_naming_template', message: c.refused }, c.name);
      }
    }
  }
  const notText = await call(url, 'POST', '/v1/distributed/jobs', {
    json: {
      options: { outputDir: path.join(dataDir, 'x'), storageMode: 'upload-back' },
      panoids: ['p'],
      payload: payload(null),
    },
  });
  assert.deepEqual(notText.body, { error: 'invalid_request', message: 'payload.namingTemplate must be a string' });
  const created = (await call(url, 'GET', '/v1/distributed/jobs?limit=50')).body.jobs;
  assert.equal(created.length, 2 * shared.templates.filter((c) => c.refused === null).length);
});
