// A job's body read where it arrives and on a thread of its own must give one job, or one refusal.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { INLINE_BODY_BYTES, readJobBody } from '../lib/distributed-job-body.js';

const options = { outputDir: '/out', storageMode: 'upload-back', name: ' run ' };
const payload = { provider: 'google', namingTemplate: '{panoid}', image: { zoom: 2 } };
const mapillaryTask = (panoid, provider = 'mapillary') => ({
  payload: { provider, panoid, mapillary: { id: panoid, é: '→' } },
});

/** The job read from `body` (JSON text), or the refusal's status, code and message. */
async function outcome(text) {
  try {
    const { tasks, ...job } = await readJobBody(Buffer.from(text));
    return { ...job, tasks: [...tasks.entries()], count: tasks.count };
  } catch (error) {
    return { refused: [error.status, error.code, error.message] };
  }
}

test('a large body read on its own thread gives the job, or the refusal, that one read where it arrives does', async () => {
  const cases = [
    ['google, repeats', { options, panoids: ['b', 'a', 'b', 'ü→𝄞', 'c'], payload }],
    ['mapillary, own payloads', { options, tasks: ['1', '2', '1'].map((id) => mapillaryTask(id)) }],
    ['a blank panoid last', { options, panoids: ['a', 'b', ''], payload }],
    ['providers mixed', { options, tasks: [mapillaryTask('1'), mapillaryTask('2', 'google')] }],
    ['a bad naming template', { options, panoids: ['a'], payload: { ...payload, namingTemplate: '../{panoid}' } }],
    ['no options', { panoids: ['a'], payload }],
    ['not an object', ['a']],
  ];
  const texts = cases.map(([label, body]) => [label, JSON.stringify(body)]);
  texts.push(['not JSON', '{"options": nope, "panoids": []}']);
  for (const [label, text] of texts) {
    const inline = await outcome(text);
    // Blanks after the value leave it as it was, and take the body past the size read where it arrives.
    const threaded = await outcome(text + ' '.repeat(INLINE_BODY_BYTES));
    assert.deepEqual(threaded, inline, label);
  }
  assert.equal((await outcome(texts[0][1])).count, 4);
  assert.deepEqual((await outcome(texts[2][1])).refused.slice(0, 2), [400, 'invalid_request']);
});

test('a body nested 200,000 levels deep is refused as JSON, where it arrives and on its own thread alike', async () => {
  const deep = 200_000;
  const head = `{"options":${JSON.stringify(options)},`;
  const cases = [
    // Arrays: small enough to be read where it arrives.
    ['arrays in a payload', `${head}"panoids":["a"],"payload":{"x":${'['.repeat(deep)}${']'.repeat(deep)}}}`],
    // Objects: past the size read where it arrives, so read on the thread.
    ['objects in a task', `${head}"tasks":[{"payload":${'{"a":'.repeat(deep)}1${'}'.repeat(deep)}}]}`],
  ];
  const message = 'request body nests arrays and objects deeper than 512 levels';
  for (const [label, text] of cases) {
    assert.deepEqual(await outcome(text), { refused: [400, 'invalid_json', message] }, label);
  }
  assert.ok(Buffer.byteLength(cases[0][1]) <= INLINE_BODY_BYTES && Buffer.byteLength(cases[1][1]) > INLINE_BODY_BYTES);
  // The deepest a body may nest is still read.
  const x = JSON.parse(`${'['.repeat(510)}${']'.repeat(510)}`);
  const deepest = { options, panoids: ['a'], payload: { ...payload, x } };
  assert.equal((await outcome(JSON.stringify(deepest))).count, 1);
});
