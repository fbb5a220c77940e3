import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import {
  PROBES_PER_CELL_SIDE,
  crossesItself,
  gridFrame,
  normalizePolygon,
  planArea,
  pointInPolygon,
  segmentsIntersect,
} from '../lib/area/geometry.js';
import { AreaJobStore, migrations as areaMigrations } from '../lib/area/job-store.js';
import { AreaPlanner, MAX_WAITING_PLANS } from '../lib/area/planner.js';
import { migrate, openDatabase } from '../lib/database.js';
import { errorText } from '../lib/error-text.js';
import { callerOf } from '../lib/http.js';
import { bypassesProxy } from '../lib/outbound.js';
import { FAKE_PROXY, FAKE_STREETVIEW, startFake } from './support/fakes.js';
import { peerNamespace } from './support/peers.js';
import { call, callFrom, runService, startInProcess, startService, tempDir } from './support/service.js';

const JOBS = '/v1/area/jobs';
const SHARED_RESULT = path.resolve(
  path.dirname(fileURLToPath(import.meta.url)),
  '../../src/commands/testdata/area_job_result.json',
);
const needsFake = { skip: FAKE_STREETVIEW ? false : 'the fake-streetview program is not built' };

// A right triangle over 0.001-degree cells (10.000..10.005 N, 20.000..20.005 E) whose long side runs just past the
// centres of the diagonal cells i + j = 4: those 15 cells are inside, the cells i + j = 5 are cut by the outline.
const TRIANGLE = [
  { lat: 10, lng: 20 },
  { lat: 10, lng: 20.0052 },
  { lat: 10.0052, lng: 20 },
  { lat: 10, lng: 20 },
];

function areaRequest(overrides = {}) {
  return {
    strategy: null,
    boundsCoordinates: TRIANGLE,
    crawlingDistanceMeters: 25,
    options: { outdoorOnly: true, searchType: 'SVV_TILE_RPC_PHOTO' },
    filters: { date: { from: '', to: '' }, copyright: '', sampleSize: 0 },
    seedPoints: null,
    ...overrides,
  };
}

// The fake's documented lookup world: kind k of cell (row, column); 0 and 11 empty, 5 and 17 failing.
const cellKind = (row, column) => (((7 * row + 13 * column) % 23) + 23) % 23;
const cellOf = ({ lat, lng }) => [Math.floor(lat * 1000), Math.floor(lng * 1000)];

function expectedTrianglePanoramas() {
  const ids = [];
  for (let i = 0; i < 5; i += 1) {
    for (let j = 0; i + j <= 4; j += 1) {
      if (![0, 11, 5, 17].includes(cellKind(10000 + i, 20000 + j))) ids.push(`grid_${10000 + i}_${20000 + j}`);
    }
  }
  return ids.sort();
}

async function startWithFake(t, { fakeArgs = [], env = {}, dataDir } = {}) {
  const fake = await startFake(t, FAKE_STREETVIEW, fakeArgs);
  const service = await startService(t, {
    dataDir,
    env: {
      GARVIK_AREA_LOOKUP_URL_TEMPLATE: fake.settings.GARVIK_AREA_LOOKUP_URL_TEMPLATE,
      GARVIK_PHOTO_META_URL_TEMPLATE: fake.settings.GARVIK_PHOTO_META_URL_TEMPLATE,
      ...env,
    },
  });
  return { fake, service };
}

async function waitForJob(base, jobId, done, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const reply = await call(base, 'GET', `${JOBS}/${jobId}`);
    assert.equal(reply.status, 200);
    if (done(reply.body)) return reply.body;
    if (Date.now() > deadline) throw new Error(`job ${jobId} stuck: ${JSON.stringify(reply.body)}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

const ended = (job) => ['completed', 'completed_with_errors', 'failed', 'cancelled'].includes(job.state);

async function submit(base, request = areaRequest()) {
  const reply = await call(base, 'POST', JOBS, { json: request });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  return reply.body;
}

async function fakeStats(fake) {
  return (await call(fake.url, 'GET', '/fake/stats')).body;
}

function checkCoverage(result) {
  const qa = result.coverageQa;
  assert.equal(qa.schemaVersion, 1);
  let planned = 0;
  for (const cell of qa.cells) {
    assert.equal(cell.checkedProbes + cell.unprocessedProbes, cell.plannedProbes, cell.cellId);
    assert.ok(cell.failedProbes <= cell.checkedProbes, cell.cellId);
    planned += cell.plannedProbes;
  }
  assert.equal(planned, result.totalLocations);
  const recommended = qa.gapClassification.cells.filter((c) => c.retryRecommended);
  assert.equal(qa.gapClassification.summary.retryRecommendedCells, recommended.length);
  for (const cell of recommended) {
    assert.equal(cell.isGap, true);
    assert.ok(cell.bounds.south < cell.bounds.north && cell.bounds.west < cell.bounds.east);
    assert.ok(cell.confidenceScore >= 0 && cell.confidenceScore <= 1);
  }
}

/** The result without what differs between runs: ids, times and paths. */
function stableResult(result) {
  const { jobId, downloadTime, durationMillis, outputPath, files, ...rest } = result;
  return rest;
}

test('a job over a polygon finds the panoramas of the cells inside it, records failed probes and adds up its coverage', needsFake, async (t) => {
  const { fake, service } = await startWithFake(t, { env: { GARVIK_AREA_CONCURRENCY: '4' } });
  const early = await call(service.url, 'GET', `${JOBS}/missing-job/result`);
  assert.equal(early.status, 404);

  const job = await submit(service.url);
  assert.match(job.jobId, /^[A-Za-z0-9_-]+$/);
  assert.equal(job.progress.totalLocations > 0, true);
  const done = await waitForJob(service.url, job.jobId, ended);
  assert.equal(done.state, 'completed_with_errors');

  const reply = await call(service.url, 'GET', `${JOBS}/${job.jobId}/result?view=preview`);
  assert.equal(reply.status, 200);
  const result = reply.body;
  assert.deepEqual(result.uniquePanoIds.slice().sort(), expectedTrianglePanoramas());
  assert.equal(result.successCount, result.successResults.length);
  for (const row of result.successResults) {
    assert.ok(Number.isInteger(row.date.year) && Number.isInteger(row.date.month), row.panoId);
    assert.equal(row.copyright, '© Fake Imagery');
  }
  // Failed probes lie in the cells whose lookups fail, and each failing cell inside produced some.
  assert.ok(result.errorResults.length > 0);
  for (const row of result.errorResults) assert.ok([5, 17].includes(cellKind(...cellOf(row.location))), row.message);
  assert.equal(result.checkedLocations, result.totalLocations);
  checkCoverage(result);
  assert.ok(result.coverageQa.gapClassification.cells.some((c) => c.category === 'probes-failed' && c.retryRecommended));

  const full = await call(service.url, 'GET', `${JOBS}/${job.jobId}/result`);
  assert.deepEqual(full.body, result);
  const saved = JSON.parse(readFileSync(result.files.json, 'utf8'));
  assert.deepEqual(saved, result);
  assert.equal(readFileSync(result.files.panoidsTxt, 'utf8'), `${result.uniquePanoIds.join('\n')}\n`);
  // The panorama metadata is asked once per panorama, not once per probe that found it.
  assert.equal(result.filteredCount > 0, true, 'panoramas outside the outline are left out');
  assert.equal((await fakeStats(fake)).metadata, result.uniquePanoIdCount + result.filteredCount);

  // The C++ retry-candidate export reads this document; its tests check the shared copy.
  if (process.env.GARVIK_UPDATE_SHARED_FIXTURES === '1') {
    const fixed = { jobId: 'area_fixture', downloadTime: 1_800_000_000_000, durationMillis: 1500 };
    writeFileSync(SHARED_RESULT, `${JSON.stringify({ ...fixed, ...stableResult(result) }, null, 2)}\n`);
  }
  const shared = JSON.parse(readFileSync(SHARED_RESULT, 'utf8'));
  assert.deepEqual(stableResult(result), stableResult(shared), 'refresh the shared copy with GARVIK_UPDATE_SHARED_FIXTURES=1');
});

test('a job killed mid-run is interrupted after the restart and resume finishes it without redoing finished probes', needsFake, async (t) => {
  const dataDir = tempDir(t);
  const fake = await startFake(t, FAKE_STREETVIEW, ['--latency-ms', '15']);
  const env = {
    GARVIK_AREA_LOOKUP_URL_TEMPLATE: fake.settings.GARVIK_AREA_LOOKUP_URL_TEMPLATE,
    GARVIK_PHOTO_META_URL_TEMPLATE: fake.settings.GARVIK_PHOTO_META_URL_TEMPLATE,
    GARVIK_AREA_CONCURRENCY: '2',
  };
  const first = await runService({ dataDir, env });
  t.after(() => first.stop('SIGKILL'));
  const job = await submit(first.url);
  await waitForJob(first.url, job.jobId, (j) => j.progress.checkedLocations >= 40);
  await first.stop('SIGKILL');

  const second = await startService(t, { dataDir, env });
  const interrupted = (await call(second.url, 'GET', `${JOBS}/${job.jobId}`)).body;
  assert.equal(interrupted.state, 'interrupted');
  assert.ok(interrupted.progress.checkedLocations >= 40);
  assert.equal((await call(second.url, 'GET', `${JOBS}/${job.jobId}/result`)).status, 409);

  const resumed = await call(second.url, 'POST', `${JOBS}/${job.jobId}/resume`);
  assert.equal(resumed.status, 200);
  const done = await waitForJob(second.url, job.jobId, ended);
  assert.equal(done.state, 'completed_with_errors');
  const result = (await call(second.url, 'GET', `${JOBS}/${job.jobId}/result`)).body;
  assert.deepEqual(result.uniquePanoIds.slice().sort(), expectedTrianglePanoramas());
  checkCoverage(result);
  // Only the probes in flight at the kill (at most one per lane) were asked twice.
  const { lookups } = await fakeStats(fake);
  assert.ok(lookups <= result.totalLocations + 2, `${lookups} lookups for ${result.totalLocations} probes`);
});

test('bad requests are refused with a clear text and queue nothing', async (t) => {
  const service = await startService(t, { env: { GARVIK_AREA_MAX_PROBES: '500' } });
  const cases = [
    ['two points', { boundsCoordinates: TRIANGLE.slice(0, 2) }, 'Area requires at least three coordinates.'],
    ['short distance', { crawlingDistanceMeters: 9.999 }, 'Search density distance must be at least 10 meters.'],
    ['distance as text', { crawlingDistanceMeters: '25' }, 'Search density distance must be at least 10 meters.'],
    ['null distance', { crawlingDistanceMeters: null }, 'Search density distance must be at least 10 meters.'],
    [
      'crossing outline',
      { boundsCoordinates: [{ lat: 0, lng: 0 }, { lat: 0.001, lng: 0.001 }, { lat: 0, lng: 0.001 }, { lat: 0.001, lng: 0 }] },
      'Area polygon must not cross itself.',
    ],
    // The extent is judged before the outline's shape, which takes longer to check.
    [
      'large crossing outline',
      { boundsCoordinates: [{ lat: 0, lng: 0 }, { lat: 1, lng: 1 }, { lat: 0, lng: 1 }, { lat: 1, lng: 0 }] },
      'Area is too large for a probe spacing of 25 meters.',
    ],
    ['too many probes', { crawlingDistanceMeters: 10 }, /more than 500 probes/],
    ['unknown strategy', { strategy: 'spiral' }, /strategy must be one of "grid"/],
    ['bad date', { filters: { date: { from: 'May 2020', to: '' }, copyright: '', sampleSize: 0 } }, /filters\.date\.from/],
    ['relative output folder', { outputDir: 'results' }, 'outputDir must be an absolute path'],
    ['point off Earth', { boundsCoordinates: [{ lat: 91, lng: 0 }, ...TRIANGLE.slice(1)] }, /boundsCoordinates\[0\]/],
  ];
  for (const [label, overrides, message] of cases) {
    const reply = await call(service.url, 'POST', JOBS, { json: areaRequest(overrides) });
    assert.equal(reply.status, 400, label);
    if (message instanceof RegExp) assert.match(reply.body.message, message, label);
    else assert.equal(reply.body.message, message, label);
  }
  assert.deepEqual((await call(service.url, 'GET', JOBS)).body, { jobs: [] });
});

test('the queue runs one job at a time in order; move, update, cancel and resume act as the consoles expect', needsFake, async (t) => {
  // Slow answers keep the first job running while the others wait.
  const { service } = await startWithFake(t, { fakeArgs: ['--latency-ms', '300'], env: { GARVIK_AREA_CONCURRENCY: '1' } });
  const base = service.url;
  const [a, b, c] = [await submit(base), await submit(base), await submit(base)];
  await waitForJob(base, a.jobId, (j) => j.state === 'running');
  const ids = async () => (await call(base, 'GET', JOBS)).body.jobs.map((j) => [j.jobId, j.state, j.queueIndex]);

  assert.equal((await call(base, 'POST', `${JOBS}/${c.jobId}/move`, { json: { toIndex: 0 } })).body.queueIndex, 0);
  assert.equal((await call(base, 'POST', `${JOBS}/${a.jobId}/move`, { json: { toIndex: 99 } })).body.queueIndex, 2);
  assert.deepEqual(await ids(), [
    [c.jobId, 'queued', 0],
    [b.jobId, 'queued', 1],
    [a.jobId, 'running', 2],
  ]);

  const patch = (jobId, request) => call(base, 'PATCH', `${JOBS}/${jobId}`, { json: request });
  const running = await patch(a.jobId, areaRequest());
  assert.equal(running.status, 409);
  const updated = await patch(b.jobId, areaRequest({ crawlingDistanceMeters: 50 }));
  assert.equal(updated.status, 200);
  assert.equal(updated.body.request.crawlingDistanceMeters, 50);
  assert.ok(updated.body.progress.totalLocations < a.progress.totalLocations);
  assert.equal((await patch(b.jobId, areaRequest({ boundsCoordinates: [] }))).status, 400);

  assert.deepEqual((await call(base, 'GET', `${JOBS}/${a.jobId}/result?view=preview`)).body, {
    error: 'result_not_ready',
    state: 'running',
  });
  const cancelled = await call(base, 'POST', `${JOBS}/${a.jobId}/cancel`);
  assert.equal(cancelled.body.state, 'cancelled');
  const partial = (await call(base, 'GET', `${JOBS}/${a.jobId}/result`)).body;
  assert.ok(partial.checkedLocations < partial.totalLocations);
  checkCoverage(partial);
  assert.ok(partial.coverageQa.gapClassification.cells.some((cell) => cell.category === 'unprocessed'));

  // The next job in queue order starts; cancelling a queued one ends it before it runs.
  await waitForJob(base, c.jobId, (j) => j.state === 'running');
  assert.equal((await call(base, 'POST', `${JOBS}/${b.jobId}/cancel`)).body.state, 'cancelled');
  assert.equal((await call(base, 'POST', `${JOBS}/${c.jobId}/cancel`)).body.state, 'cancelled');
  // Cancelling again changes nothing; resume puts a cancelled job back in the queue and it runs.
  assert.equal((await call(base, 'POST', `${JOBS}/${c.jobId}/cancel`)).body.state, 'cancelled');
  assert.equal((await call(base, 'POST', `${JOBS}/${b.jobId}/resume`)).status, 200);
  await waitForJob(base, b.jobId, (j) => j.state !== 'queued');
  assert.equal((await call(base, 'GET', `${JOBS}/unknown_job`)).status, 404);
});

test('a lookup service that times out sends every probe to the error list and the job fails', needsFake, async (t) => {
  const { service } = await startWithFake(t, {
    fakeArgs: ['--latency-ms', '400'],
    env: { GARVIK_AREA_FETCH_TIMEOUT_MS: '100' },
  });
  const small = [{ lat: 10, lng: 20 }, { lat: 10, lng: 20.0004 }, { lat: 10.0004, lng: 20 }];
  const job = await submit(service.url, areaRequest({ boundsCoordinates: small, crawlingDistanceMeters: 20 }));
  const done = await waitForJob(service.url, job.jobId, ended);
  assert.equal(done.state, 'failed');
  const result = (await call(service.url, 'GET', `${JOBS}/${job.jobId}/result`)).body;
  assert.equal(result.errorCount, result.totalLocations);
  assert.ok(result.errorResults.every((row) => row.message === 'location lookup failed: request timed out'));
  // The job says why it failed, and that the controller must be restarted for a changed setting to count.
  const cause = `all ${result.errorCount} probe(s) failed, the first with: location lookup failed: request timed out.`;
  assert.ok(done.message.startsWith(`${cause} The controller keeps the settings it was started with`), done.message);
  assert.match(done.message, /stop it \("Stop controller and workers"\) and resume this job/);
});

test('an error without words of its own is told by what it wraps', () => {
  const refused = (address) => Object.assign(new Error(`connect ECONNREFUSED ${address}`), { code: 'ECONNREFUSED' });
  const everyAddress = Object.assign(new AggregateError([refused('::1:9'), refused('127.0.0.1:9')]), { code: 'ECONNREFUSED' });
  const cases = [
    [everyAddress, 'connect ECONNREFUSED ::1:9; connect ECONNREFUSED 127.0.0.1:9'],
    [new AggregateError([refused('::1:9'), refused('::1:9')]), 'connect ECONNREFUSED ::1:9'],
    [new TypeError('fetch failed', { cause: new Error('bad port') }), 'fetch failed: bad port'],
    [new Error('', { cause: new Error('socket hang up') }), 'socket hang up'],
    [Object.assign(new Error(''), { code: 'ETIMEDOUT' }), 'ETIMEDOUT'],
    [new RangeError(''), 'RangeError'],
    [new Error('plain'), 'plain'],
    [undefined, 'unknown error'],
  ];
  for (const [error, text] of cases) assert.equal(errorText(error), text);
});

test('filters keep the panoramas of a date range and a sample size', needsFake, async (t) => {
  const { service } = await startWithFake(t);
  const run = async (filters) => {
    const job = await submit(service.url, areaRequest({ filters: { date: { from: '', to: '' }, copyright: '', sampleSize: 0, ...filters } }));
    await waitForJob(service.url, job.jobId, ended);
    return (await call(service.url, 'GET', `${JOBS}/${job.jobId}/result`)).body;
  };
  const dated = await run({ date: { from: '2015-01', to: '2018' } });
  const years = dated.successResults.map((row) => row.date.year);
  assert.ok(years.length > 0 && years.every((year) => year >= 2015 && year <= 2018), String(years));
  const sampled = await run({ sampleSize: 3 });
  assert.equal(sampled.uniquePanoIdCount, 3);
  const none = await run({ copyright: 'someone else' });
  assert.equal(none.successCount, 0);
});

test('outside traffic goes through HTTP_PROXY unless NO_PROXY names the host', { skip: FAKE_STREETVIEW && FAKE_PROXY ? false : 'fakes not built' }, async (t) => {
  const proxy = await startFake(t, FAKE_PROXY);
  const { service } = await startWithFake(t, { env: { HTTP_PROXY: proxy.url, NO_PROXY: 'example.invalid' } });
  const small = [{ lat: 10, lng: 20 }, { lat: 10, lng: 20.0004 }, { lat: 10.0004, lng: 20 }];
  const job = await submit(service.url, areaRequest({ boundsCoordinates: small, crawlingDistanceMeters: 20 }));
  const done = await waitForJob(service.url, job.jobId, ended);
  assert.equal(done.state, 'completed');
  const forwarded = Number(/forwarded (\d+) requests/.exec(await proxy.stop())?.[1]);
  assert.ok(forwarded >= done.progress.totalLocations, `${forwarded} forwarded`);
});

test('https lookups ask the proxy for a tunnel, and a refused tunnel fails the probe', { skip: FAKE_PROXY ? false : 'fakes not built' }, async (t) => {
  const proxy = await startFake(t, FAKE_PROXY);
  const service = await startService(t, {
    env: {
      HTTPS_PROXY: proxy.url,
      GARVIK_AREA_LOOKUP_URL_TEMPLATE: 'https://lookup.example.invalid/?location={lat},{lng}',
    },
  });
  const small = [{ lat: 10, lng: 20 }, { lat: 10, lng: 20.0004 }, { lat: 10.0004, lng: 20 }];
  const job = await submit(service.url, areaRequest({ boundsCoordinates: small, crawlingDistanceMeters: 20 }));
  assert.equal((await waitForJob(service.url, job.jobId, ended)).state, 'failed');
  const result = (await call(service.url, 'GET', `${JOBS}/${job.jobId}/result`)).body;
  assert.deepEqual(new Set(result.errorResults.map((row) => row.message)), new Set([
    'location lookup failed: proxy refused the tunnel with 405',
  ]));
});

test('NO_PROXY matching', () => {
  const cases = [
    ['http://api.example.com/x', '', false],
    ['http://api.example.com/x', '*', true],
    ['http://api.example.com/x', 'example.com', true],
    ['http://api.example.com/x', '.example.com', true],
    ['http://example.com/x', '.example.com', false],
    ['http://notexample.com/x', 'example.com', false],
    ['http://127.0.0.1:8080/x', 'localhost, 127.0.0.1', true],
    ['http://127.0.0.1:8080/x', '127.0.0.1:9090', false],
    ['https://api.example.com/x', 'API.EXAMPLE.COM:443', true],
    ['http://[::1]:80/x', '::1', true],
  ];
  for (const [url, noProxy, expected] of cases) assert.equal(bypassesProxy(new URL(url), noProxy), expected, `${url} / ${noProxy}`);
});

test('the plan is deterministic, keeps seed points inside the polygon only, and refuses crossing outlines', async (t) => {
  const seeds = [{ lat: 10.001, lng: 20.001 }, { lat: 11, lng: 21 }, { lat: 10.001, lng: 20.001 }];
  const one = planArea(TRIANGLE, 25, { seedPoints: seeds, maxProbes: 10_000 });
  const two = planArea(TRIANGLE, 25, { seedPoints: seeds, maxProbes: 10_000 });
  assert.deepEqual(one, two);
  assert.equal(one.probes.filter((p) => p.source === 'seed').length, 1);
  assert.equal(one.cells.reduce((sum, cell) => sum + cell.plannedProbes, 0), one.probes.length);
  assert.equal(crossesItself([{ lat: 0, lng: 0 }, { lat: 0, lng: 2 }, { lat: 2, lng: 2 }, { lat: 2, lng: 0 }]), false);
  assert.equal(crossesItself([{ lat: 0, lng: 0 }, { lat: 2, lng: 2 }, { lat: 0, lng: 2 }, { lat: 2, lng: 0 }]), true);

  const service = await startService(t);
  const reply = await call(service.url, 'POST', '/v1/area/tiles/plan', { json: { boundsCoordinates: TRIANGLE } });
  assert.equal(reply.status, 200);
  assert.equal(reply.body.probeSpacingMeters, 463);
  assert.ok(reply.body.cells.length >= 1);
  const again = await call(service.url, 'POST', '/v1/area/tiles/plan', { json: { boundsCoordinates: TRIANGLE } });
  assert.deepEqual(again.body, reply.body);
  const bad = await call(service.url, 'POST', '/v1/area/tiles/plan', { json: { boundsCoordinates: TRIANGLE.slice(0, 2) } });
  assert.equal(bad.status, 400);
});

/** The plan as testing every grid point and every cell against every edge gives it: what jobs were planned by. */
function pointByPointPlan(points, spacing, seedPoints) {
  const ring = normalizePolygon(points);
  const frame = gridFrame(ring, spacing, Infinity);
  const side = PROBES_PER_CELL_SIDE;
  const inRect = (p, r) => p.lat >= r.south && p.lat <= r.north && p.lng >= r.west && p.lng <= r.east;
  const probes = [];
  for (let i = 0; i < frame.rows; i += 1) {
    for (let j = 0; j < frame.columns; j += 1) {
      const point = { lat: frame.bounds.south + (i + 0.5) * frame.dLat, lng: frame.bounds.west + (j + 0.5) * frame.dLng };
      if (pointInPolygon(point, ring)) probes.push(point);
    }
  }
  const seen = new Set();
  for (const seed of seedPoints) {
    if (!seen.has(`${seed.lat},${seed.lng}`) && pointInPolygon(seed, ring)) probes.push(seed);
    seen.add(`${seed.lat},${seed.lng}`);
  }
  const cells = [];
  for (let row = 0; row < Math.ceil(frame.rows / side); row += 1) {
    for (let column = 0; column < Math.ceil(frame.columns / side); column += 1) {
      const r = {
        south: Math.max(-90, frame.bounds.south + row * side * frame.dLat),
        west: Math.max(-180, frame.bounds.west + column * side * frame.dLng),
        north: Math.min(90, frame.bounds.south + (row + 1) * side * frame.dLat),
        east: Math.min(180, frame.bounds.west + (column + 1) * side * frame.dLng),
      };
      const corners = [[r.south, r.west], [r.south, r.east], [r.north, r.east], [r.north, r.west]].map(
        ([lat, lng]) => ({ lat, lng }),
      );
      const touches =
        pointInPolygon({ lat: (r.south + r.north) / 2, lng: (r.west + r.east) / 2 }, ring) ||
        ring.some((p) => inRect(p, r)) ||
        ring.some((a, i) => corners.some((c, k) => segmentsIntersect(a, ring[(i + 1) % ring.length], c, corners[(k + 1) % 4])));
      if (touches) cells.push(`r${row}c${column}`);
    }
  }
  return { probes, cells };
}

test('the scanned plan holds exactly the probes and cells of the point-by-point tests', () => {
  const star = Array.from({ length: 61 }, (_, i) => {
    const r = i % 2 ? 0.01 : 0.003;
    return { lat: 47 + r * Math.sin((i * 2 * Math.PI) / 61), lng: 8 + r * Math.cos((i * 2 * Math.PI) / 61) };
  });
  const comb = [[0, 0], [0, 0.02], [0.002, 0.02], [0.002, 0.0005], [0.01, 0.0005], [0.01, 0]];
  const cases = [
    ['triangle with seeds', TRIANGLE, 25, [{ lat: 10.001, lng: 20.001 }, { lat: 11, lng: 21 }]],
    ['star', star, 40, []],
    ['comb of slivers between probe rows', comb.map(([lat, lng]) => ({ lat: -33 + lat, lng: 151 + lng })), 30, []],
    ['corners on the grid lines', [[0, 0], [0, 0.003], [0.003, 0.003], [0.0015, 0.0015], [0.003, 0]].map(([lat, lng]) => ({ lat, lng })), 11.132, []],
  ];
  for (const [label, points, spacing, seeds] of cases) {
    const plan = planArea(points, spacing, { seedPoints: seeds, maxProbes: 100_000 });
    const expected = pointByPointPlan(points, spacing, seeds);
    assert.deepEqual(plan.probes.map(({ lat, lng }) => ({ lat, lng })), expected.probes, label);
    assert.deepEqual(plan.cells.map((c) => c.cellId), expected.cells, label);
  }
});

test('a 10,000-corner outline is refused by its extent before it is planned, and planning leaves the service free', async (t) => {
  const { url, app } = await startInProcess(t);
  const { planner } = app.services.areaJobs;
  const circle = (radius) =>
    Array.from({ length: 10_000 }, (_, i) => ({
      lat: 47 + radius * Math.sin((i * 2 * Math.PI) / 10_000),
      lng: 8 + radius * Math.cos((i * 2 * Math.PI) / 10_000),
    }));
  for (const path of [JOBS, '/v1/area/tiles/plan']) {
    const huge = await call(url, 'POST', path, { json: areaRequest({ boundsCoordinates: circle(1), crawlingDistanceMeters: 10 }) });
    assert.equal(huge.status, 400);
    assert.equal(huge.body.message, 'Area is too large for a probe spacing of 10 meters.');
  }
  assert.equal(planner.planned, 0, 'no geometry was computed for them');

  // Within the extent limit but over the probe limit: planned on the planner's thread, which /health does not wait for.
  const order = [];
  const large = call(url, 'POST', JOBS, { json: areaRequest({ boundsCoordinates: circle(0.05), crawlingDistanceMeters: 10 }) })
    .then((reply) => order.push('area') && reply);
  await new Promise((resolve) => setImmediate(resolve));
  const health = await call(url, 'GET', '/health');
  order.push('health');
  assert.equal(health.status, 200);
  const refused = await large;
  assert.equal(refused.status, 400);
  assert.match(refused.body.message, /^Area needs more than 100000 probes/);
  assert.deepEqual(order, ['health', 'area']);
  assert.equal(planner.planned, 1);
  assert.deepEqual((await call(url, 'GET', JOBS)).body, { jobs: [] });
});

test('the service clock stamps area job ids, their times and the schema it applied', async (t) => {
  // Nothing listens on port 9 of loopback: the job's probes fail at once, and nothing leaves the machine.
  const { url, app, clock } = await startInProcess(t, { GARVIK_AREA_LOOKUP_URL_TEMPLATE: 'http://127.0.0.1:9/{lat}' });
  const job = await submit(url);
  assert.match(job.jobId, new RegExp(`^area_${clock.now.toString(36)}_[0-9a-f]{12}$`));
  assert.equal(job.createdAtMillis, clock.now);
  const stamps = app.db.prepare('SELECT DISTINCT applied_at_ms FROM schema_migrations').pluck().all();
  assert.deepEqual(stamps, [clock.now]);
});

/** A lookup service that takes every request and never answers: jobs stay running or queued while a test looks. */
async function silentLookup(t) {
  const held = new Set();
  const server = http.createServer((req, res) => held.add(res));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    for (const res of held) res.destroy();
    server.close();
  });
  return { GARVIK_AREA_LOOKUP_URL_TEMPLATE: `http://127.0.0.1:${server.address().port}/{lat},{lng}` };
}

function ring(corners, radius = 0.1) {
  return Array.from({ length: corners }, (_, i) => ({
    lat: 47 + radius * Math.sin((i * 2 * Math.PI) / corners),
    lng: 8 + radius * Math.cos((i * 2 * Math.PI) / corners),
  }));
}

test('the area queue is bounded in jobs and in stored bytes, and every loopback address is one caller, this machine', async (t) => {
  const lookup = await silentLookup(t);
  const [a, b, c] = ['127.0.0.2', '127.0.0.3', '127.0.0.4'];
  const shared = await startInProcess(t, { ...lookup, GARVIK_AREA_MAX_QUEUED_JOBS: '4' });
  assert.equal((await callFrom(a, shared.url, 'POST', JOBS, areaRequest())).status, 200);
  assert.equal((await callFrom(b, shared.url, 'POST', JOBS, areaRequest())).status, 200);
  const greedy = await callFrom(c, shared.url, 'POST', JOBS, areaRequest());
  assert.equal(greedy.status, 503);
  assert.equal(greedy.body.error, 'area_queue_full');
  assert.match(greedy.body.message, /^this peer already has 2 area jobs waiting, its share of the queue/);
  assert.equal(greedy.headers['retry-after'], '60');

  const { url } = await startInProcess(t, { ...lookup, GARVIK_AREA_MAX_QUEUED_JOBS: '4', GARVIK_AREA_PEER_SHARE_PERCENT: '100' });
  const post = (from) => callFrom(from, url, 'POST', JOBS, areaRequest());
  const first = await post(a);
  assert.equal(first.status, 200);
  for (const from of [a, b, c]) assert.equal((await post(from)).status, 200);
  const late = await post(c);
  assert.equal(late.status, 503);
  assert.match(late.body.message, /^the area job queue is full \(4 jobs waiting\)/);
  // An ended job gives its place back, and resuming it needs one again.
  assert.equal((await call(url, 'POST', `${JOBS}/${first.body.jobId}/cancel`)).body.state, 'cancelled');
  assert.equal((await post(c)).status, 200);
  const resumed = await call(url, 'POST', `${JOBS}/${first.body.jobId}/resume`);
  assert.equal(resumed.status, 503);
  assert.equal((await call(url, 'GET', `${JOBS}/${first.body.jobId}`)).body.state, 'cancelled');

  // Bytes: a request larger than a peer's share can never be queued; smaller ones are until the bytes run out.
  const small = await startInProcess(t, { ...lookup, GARVIK_AREA_MAX_QUEUED_BYTES: '65536', GARVIK_AREA_PEER_SHARE_PERCENT: '100' });
  const outline = (corners) => areaRequest({ boundsCoordinates: ring(corners), crawlingDistanceMeters: 150 });
  const huge = await callFrom(a, small.url, 'POST', JOBS, outline(10_000));
  assert.equal(huge.status, 413);
  assert.equal(huge.body.error, 'area_request_too_large');
  const statuses = [];
  for (let i = 0; i < 8; i += 1) statuses.push((await callFrom(a, small.url, 'POST', JOBS, outline(1500))).status);
  assert.ok(statuses.indexOf(503) > 1 && statuses.slice(statuses.indexOf(503)).every((s) => s === 503), statuses.join());
  const held = small.app.db.prepare('SELECT SUM(request_bytes) FROM area_jobs').pluck().get();
  assert.ok(held <= 65536, `${held} bytes held`);
});

test('a caller is a host: an IPv6 peer by its /64, an IPv4-mapped one by its IPv4 address, loopback as this machine', () => {
  const cases = [
    ['127.0.0.1', 'local'],
    ['127.8.9.10', 'local'],
    ['::1', 'local'],
    ['0:0:0:0:0:0:0:1', 'local'],
    ['::ffff:127.0.0.2', 'local'],
    ['192.168.1.20', '192.168.1.20'],
    ['::ffff:192.168.1.20', '192.168.1.20'],
    ['0:0:0:0:0:ffff:c0a8:114', '192.168.1.20'],
    ['2001:db8:0:1::5', '2001:db8:0:1::/64'],
    ['2001:0DB8:0000:0001:ffff:ffff:ffff:ffff', '2001:db8:0:1::/64'],
    ['2001:db8:0:2::5', '2001:db8:0:2::/64'],
    ['2001:db8::1', '2001:db8:0:0::/64'],
    ['fe80::1%eth0', 'fe80:0:0:0::/64'],
    ['64:ff9b::10.0.0.1', '64:ff9b:0:0::/64'],
    [undefined, 'unknown'],
  ];
  for (const [address, caller] of cases) assert.equal(callerOf(address), caller, String(address));
});

test('other machines share three quarters of the queue, each caller within its share, and the rest is this machine\'s', (t) => {
  const db = openDatabase(path.join(tempDir(t), 'controller.sqlite3'));
  t.after(() => db.close());
  migrate(db, 'area-jobs', areaMigrations);
  const refusal = (error) => {
    if (error.status === 413) return 'too large';
    if (/^this peer/.test(error.message)) return 'share';
    if (/^other machines/.test(error.message)) return 'lan';
    if (/kept for this machine; other machines' callers may queue none$/.test(error.message)) return 'none';
    return /^the area job queue is full/.test(error.message) ? 'full' : error.message;
  };
  const KiB = 1024;
  // Five hosts of the LAN that post one job each.
  const five = ['10.0.1.1', '10.0.1.2', '10.0.1.3', '10.0.1.4', '10.0.1.5'];
  // [what, maxQueuedJobs, maxQueuedBytes, steps]: each step posts requests of `bytes` from one caller, once for each
  // outcome expected, or from each of a list of callers once; peers may hold 50 percent of each bound.
  const cases = [
    // 6 jobs for other machines together, 4 for one caller.
    ['8 jobs', 8, 1024 * KiB, [
      ['2001:db8:0:1::/64', KiB, ['ok', 'ok', 'ok', 'ok', 'share']],
      ['10.0.0.2', KiB, ['ok', 'ok', 'lan']],
      ['local', KiB, ['ok', 'ok', 'full']],
    ]],
    // A quarter of these rounds down to no place; this machine still keeps one, and of a bound of one it keeps all.
    ['1 job', 1, 1024 * KiB, [[five, KiB, ['none', 'none', 'none', 'none', 'none']], ['local', KiB, ['ok', 'full']]]],
    ['2 jobs', 2, 1024 * KiB, [[five, KiB, ['ok', 'lan', 'lan', 'lan', 'lan']], ['local', KiB, ['ok', 'full']]]],
    ['3 jobs', 3, 1024 * KiB, [[five, KiB, ['ok', 'ok', 'lan', 'lan', 'lan']], ['local', KiB, ['ok', 'full']]]],
    ['4 jobs', 4, 1024 * KiB, [[five, KiB, ['ok', 'ok', 'ok', 'lan', 'lan']], ['local', KiB, ['ok', 'full']]]],
    // Bytes are shared out the same way: 768 KiB for other machines together, 512 KiB for one caller.
    ['1 MiB', 64, 1024 * KiB, [
      ['10.0.0.3', 600 * KiB, ['too large']],
      ['10.0.0.3', 400 * KiB, ['ok']],
      ['10.0.0.4', 400 * KiB, ['lan']],
      ['local', 400 * KiB, ['ok']],
      ['local', 300 * KiB, ['full']],
    ]],
    // At the smallest byte bound this machine's quarter still takes a request of 16 KiB.
    ['64 KiB', 64, 64 * KiB, [
      ['10.0.0.3', 32 * KiB, ['ok']],
      ['10.0.0.4', 16 * KiB, ['ok']],
      ['10.0.0.5', 1, ['lan']],
      ['local', 16 * KiB, ['ok']],
      ['local', 1, ['full']],
    ]],
  ];
  let n = 0;
  for (const [what, maxQueuedJobs, maxQueuedBytes, steps] of cases) {
    db.prepare('DELETE FROM area_jobs').run();
    const store = new AreaJobStore(db, { maxQueuedJobs, maxQueuedBytes, peerSharePercent: 50 });
    for (const [callers, bytes, expected] of steps) {
      const outcomes = expected.map((_, i) => {
        const caller = Array.isArray(callers) ? callers[i] : callers;
        try {
          store.insert(`job_${(n += 1)}`, caller, { packed: Buffer.alloc(bytes), outputDir: null }, 1, 0);
          return 'ok';
        } catch (error) {
          return refusal(error);
        }
      });
      assert.deepEqual(outcomes, expected, `${what}: ${callers} ${bytes}`);
    }
  }
});

const rootOnly = { skip: process.getuid?.() === 0 ? false : 'making a network namespace of peer hosts needs root' };

test('one host\'s sixty IPv6 addresses hold one caller\'s share, and after it and an IPv4 peer loopback still gets in', rootOnly, async (t) => {
  const namespace = peerNamespace({ ipv4: 1, ipv6: 60 });
  if (!namespace) return t.skip('no network namespace could be made (iproute2 missing?)');
  t.after(() => namespace.remove());
  const lookup = await silentLookup(t);
  const { url, app, server } = await startInProcess(t, lookup);
  // The service listens on loopback; this host's side of the veth pair hands it the peers' connections too.
  const listen = async (host) => {
    const relay = net.createServer((socket) => server.emit('connection', socket));
    await new Promise((resolve) => relay.listen(0, host, resolve));
    t.after(() => relay.close());
    return `http://${host.includes(':') ? `[${host}]` : host}:${relay.address().port}`;
  };
  const text = JSON.stringify(areaRequest());
  const v6 = await namespace.run({ base: await listen(namespace.host6), peers: namespace.peers6, text });
  const v4 = await namespace.run({ base: await listen(namespace.host4), peers: namespace.peers4, text });
  // With the default bounds: 32 jobs for one caller, 48 for other machines together.
  assert.equal(v6.accepted, 32, JSON.stringify(v6.outcomes));
  assert.equal(v4.accepted, 16, JSON.stringify(v4.outcomes));
  for (const flood of [v6, v4]) assert.ok(flood.outcomes.some(([key]) => key === '503 area_queue_full'));
  const local = await call(url, 'POST', JOBS, { json: areaRequest() });
  assert.equal(local.status, 200, JSON.stringify(local.body));
  const callers = app.db.prepare('SELECT peer, COUNT(*) AS jobs FROM area_jobs GROUP BY peer ORDER BY peer').all();
  const v6Caller = `${namespace.host6.split(':').slice(0, 4).map((g) => g.replace(/^0+(?=.)/, '')).join(':')}::/64`;
  assert.deepEqual(callers, [
    { peer: namespace.peers4[0], jobs: 16 },
    { peer: v6Caller, jobs: 32 },
    { peer: 'local', jobs: 1 },
  ].sort((x, y) => (x.peer < y.peer ? -1 : 1)));
});

test('a queue that stands over its bound still resumes and updates the jobs in it, and rows of no caller fill no share', async (t) => {
  const lookup = await silentLookup(t);
  const first = await startInProcess(t, lookup);
  const jobs = [];
  for (let i = 0; i < 7; i += 1) jobs.push((await submit(first.url)).jobId);
  assert.equal((await call(first.url, 'POST', `${JOBS}/${jobs[6]}/cancel`)).body.state, 'cancelled');
  await first.stop();
  // As the upgrade leaves rows stored before callers were recorded; the queue's bound is lowered below what it holds.
  const db = openDatabase(path.join(first.dataDir, 'controller.sqlite3'));
  db.prepare(`UPDATE area_jobs SET peer = ''`).run();
  db.close();
  const { url } = await startInProcess(t, { ...lookup, GARVIK_AREA_MAX_QUEUED_JOBS: '4' }, first);
  assert.equal((await call(url, 'GET', `${JOBS}/${jobs[0]}`)).body.state, 'interrupted');

  const resumed = await call(url, 'POST', `${JOBS}/${jobs[0]}/resume`);
  assert.equal(resumed.status, 200, JSON.stringify(resumed.body));
  assert.notEqual(resumed.body.state, 'interrupted');
  // The restart started the next job; the one after it waits.
  const updated = await call(url, 'PATCH', `${JOBS}/${jobs[2]}`, { json: areaRequest() });
  assert.equal(updated.status, 200, JSON.stringify(updated.body));
  const refused = await call(url, 'POST', JOBS, { json: areaRequest() });
  assert.match(refused.body.message, /^the area job queue is full \(6 jobs waiting\)/);

  // Down to two of those rows: a third of no caller, and then this machine's, each have their place.
  for (const jobId of jobs.slice(2, 6)) await call(url, 'POST', `${JOBS}/${jobId}/cancel`);
  assert.equal((await call(url, 'POST', `${JOBS}/${jobs[6]}/resume`)).status, 200);
  assert.equal((await call(url, 'POST', JOBS, { json: areaRequest() })).status, 200);
  assert.equal((await call(url, 'POST', JOBS, { json: areaRequest() })).status, 503);
});

test('ended jobs are kept only up to GARVIK_AREA_MAX_KEPT_BYTES of the database, the oldest dropped first', async (t) => {
  const lookup = await silentLookup(t);
  const { url, app, clock, dataDir } = await startInProcess(t, {
    ...lookup,
    GARVIK_AREA_MAX_KEPT_BYTES: String(2 * 1024 * 1024),
    GARVIK_AREA_PEER_SHARE_PERCENT: '100',
  });
  const running = await submit(url);
  const failed = JSON.stringify({ outcome: 'failed', message: 'location lookup failed: connect ECONNREFUSED 127.0.0.1:9' });
  const addProbe = app.db.prepare('INSERT INTO area_probes (job_id, probe_index, record_json) VALUES (?, ?, ?)');
  const ids = async () => (await call(url, 'GET', JOBS)).body.jobs.map((job) => job.jobId);
  const ended = [];
  for (let i = 0; i < 16; i += 1) {
    clock.now += 1000;
    const job = await submit(url, areaRequest({ boundsCoordinates: ring(64), crawlingDistanceMeters: 150 }));
    assert.ok(job.progress.totalLocations > 10_000);
    // Checkpointed as a run whose every lookup failed would have left it.
    app.db.transaction(() => {
      for (let p = 0; p < 10_000; p += 1) addProbe.run(job.jobId, p, failed);
    })();
    assert.equal((await call(url, 'POST', `${JOBS}/${job.jobId}/cancel`)).body.state, 'cancelled');
    ended.push(job.jobId);
    // About 2 MB each: only the newest ended job stays beside the running one.
    const deadline = Date.now() + 20_000;
    while ((await ids()).length > 2 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.deepEqual(await ids(), [running.jobId, ended.at(-1)]);
  app.db.pragma('wal_checkpoint(TRUNCATE)');
  const file = path.join(dataDir, 'controller.sqlite3');
  const bytes = statSync(file).size + statSync(`${file}-wal`).size;
  assert.ok(bytes < 8_000_000, `database of ${bytes} bytes`);
  const resultsDir = path.join(dataDir, '.local', 'share', 'Garvik', 'area-jobs');
  assert.deepEqual(readdirSync(resultsDir).filter((name) => name.startsWith('area_')).sort(), [...ended].sort());
});

test('a client refused for a busy planner is told when to come back', async (t) => {
  const planner = new AreaPlanner(path.join(tempDir(t), 'unused.sqlite3'));
  t.after(() => planner.close());
  const limits = { maxProbes: 100_000, strategies: ['grid'] };
  const body = () => Buffer.from(JSON.stringify(areaRequest()));
  const waiting = Array.from({ length: MAX_WAITING_PLANS }, () => planner.request(body(), 'job', limits));
  await assert.rejects(planner.request(body(), 'job', limits), (error) => {
    assert.equal(error.status, 503);
    assert.equal(error.code, 'area_planner_busy');
    assert.ok(Number(error.headers['retry-after']) > 0, JSON.stringify(error.headers));
    return true;
  });
  await Promise.all(waiting);
});

test('an accepted outline is stored once and packed, and every answer gives it back exactly as accepted', async (t) => {
  const lookup = await silentLookup(t);
  const { url, app, dataDir } = await startInProcess(t, lookup);
  const request = areaRequest({ boundsCoordinates: ring(10_000), crawlingDistanceMeters: 150 });
  const sent = JSON.stringify(request);
  const created = await call(url, 'POST', JOBS, { json: request });
  assert.equal(created.status, 200);
  // The checked request: what was sent, in its normal form.
  const accepted = { ...request, outputDir: null };
  assert.deepEqual(created.body.request, accepted);
  const { jobId } = created.body;
  const stored = app.db.prepare('SELECT length(request_json) AS text, length(request_z) AS packed FROM area_jobs WHERE job_id = ?').get(jobId);
  assert.equal(stored.text, 0);
  assert.ok(stored.packed < sent.length / 3, `${stored.packed} bytes stored for ${sent.length} sent`);

  // A job waiting behind the running one, cancelled: its result repeats the request only when it is read.
  const waiting = (await call(url, 'POST', JOBS, { json: request })).body.jobId;
  assert.equal((await call(url, 'POST', `${JOBS}/${waiting}/cancel`)).body.state, 'cancelled');
  const result = await call(url, 'GET', `${JOBS}/${waiting}/result`);
  assert.equal(result.status, 200);
  assert.deepEqual(result.body.input, accepted);
  assert.deepEqual(Object.keys(result.body).slice(0, 4), ['jobId', 'state', 'input', 'coverage']);
  const onDisk = JSON.parse(readFileSync(result.body.outputPath, 'utf8'));
  assert.deepEqual(onDisk.input, accepted);
  assert.ok(result.body.outputPath.startsWith(dataDir));
  const packedResult = app.db.prepare('SELECT length(result_z) FROM area_jobs WHERE job_id = ?').pluck().get(waiting);
  assert.ok(packedResult < stored.packed, 'the stored result does not hold the outline again');

  for (const reply of [await call(url, 'GET', `${JOBS}/${jobId}`), await call(url, 'GET', JOBS)]) {
    const job = reply.body.jobs?.[0] ?? reply.body;
    assert.equal(job.jobId, jobId);
    assert.deepEqual(job.request, accepted);
  }
});

test('a damaged stored request ends the job list, not the service', async (t) => {
  const lookup = await silentLookup(t);
  const { url, app } = await startInProcess(t, lookup);
  for (let i = 0; i < 3; i += 1) assert.equal((await call(url, 'POST', JOBS, { json: areaRequest() })).status, 200);
  // Two damaged rows: the first fails where the list awaits it, the second while it waits its turn.
  app.db.prepare("UPDATE area_jobs SET request_z = x'00ff00ff' WHERE position < 2").run();
  await call(url, 'GET', JOBS).catch(() => undefined);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal((await call(url, 'GET', '/health')).status, 200);
});

test('a job stored before requests were packed keeps its outline and result through the upgrade, and resumes', async (t) => {
  const dataDir = tempDir(t);
  const triangle = areaRequest({ outputDir: null });
  const db = openDatabase(path.join(dataDir, 'controller.sqlite3'));
  migrate(db, 'area-jobs', areaMigrations.slice(0, 1));
  const insert = db.prepare(`INSERT INTO area_jobs (job_id, position, state, stage, message, request_json, total_probes,
    checked_count, created_ms, updated_ms, result_json) VALUES (?, ?, ?, ?, '', ?, 263, ?, 1, 1, ?)`);
  const oldResult = { jobId: 'area_old_done', state: 'completed', input: triangle, successCount: 0 };
  insert.run('area_old_stopped', 0, 'interrupted', 'interrupted', JSON.stringify(triangle), 0, null);
  insert.run('area_old_done', 1, 'completed', 'completed', JSON.stringify(triangle), 263, JSON.stringify(oldResult));
  db.close();

  const { url } = await startInProcess(t, { GARVIK_AREA_LOOKUP_URL_TEMPLATE: 'http://127.0.0.1:9/{lat}' }, { dataDir });
  const jobs = (await call(url, 'GET', JOBS)).body.jobs;
  assert.deepEqual(jobs.map((job) => [job.jobId, job.request]), [['area_old_stopped', triangle], ['area_old_done', triangle]]);
  assert.deepEqual((await call(url, 'GET', `${JOBS}/area_old_done/result`)).body, oldResult);
  assert.equal((await call(url, 'POST', `${JOBS}/area_old_stopped/resume`)).status, 200);
  const done = await waitForJob(url, 'area_old_stopped', ended);
  assert.equal(done.state, 'failed');
  const result = (await call(url, 'GET', `${JOBS}/area_old_stopped/result`)).body;
  assert.deepEqual(result.input, triangle);
  assert.ok(result.totalLocations > 0);
  assert.equal(result.errorCount, result.totalLocations);
});

test('only the newest ended jobs are kept: older ones leave the database a batch at a time and their result files stay', async (t) => {
  const lookup = await silentLookup(t);
  const { url, app, clock, dataDir } = await startInProcess(t, { ...lookup, GARVIK_AREA_MAX_KEPT_JOBS: '2' });
  const running = await submit(url);
  const ended = [];
  for (let i = 0; i < 4; i += 1) {
    clock.now += 1000;
    const job = await submit(url);
    const cancelled = (await call(url, 'POST', `${JOBS}/${job.jobId}/cancel`)).body;
    assert.equal(cancelled.state, 'cancelled');
    ended.push(job.jobId);
  }
  const resultsDir = path.join(dataDir, '.local', 'share', 'Garvik', 'area-jobs');
  const deadline = Date.now() + 10_000;
  let ids;
  do {
    await new Promise((resolve) => setTimeout(resolve, 10));
    ids = (await call(url, 'GET', JOBS)).body.jobs.map((job) => job.jobId);
  } while (ids.length > 3 && Date.now() < deadline);
  assert.deepEqual(ids, [running.jobId, ...ended.slice(2)]);
  assert.deepEqual(readdirSync(resultsDir).filter((name) => name.startsWith('area_')).sort(), ended.sort());

  // Probes go a batch at a time, and a job resumed meanwhile keeps the ones still there.
  const store = new AreaJobStore(app.db, app.config.areaMetadata);
  const [older, newer] = ended.slice(2);
  for (let i = 0; i < 5; i += 1) store.addProbe(older, i, { outcome: 'empty' }, { checked: i + 1, errors: 0, unique: 0, elapsed: 0 }, clock.now);
  assert.equal(store.dropEnded(older, 2), false);
  assert.equal(store.dropEnded(older, 2), false);
  assert.equal(app.db.prepare('SELECT COUNT(*) FROM area_probes WHERE job_id = ?').pluck().get(older), 1);
  store.requeue(store.get(older), clock.now);
  assert.equal(store.dropEnded(older, 2), true);
  assert.equal(store.get(older).state, 'queued');
  assert.equal(store.dropEnded(newer, 2), true);
  assert.equal(store.get(newer), undefined);
});
