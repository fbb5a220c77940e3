#!/usr/bin/env node
// Browser tests of the web front end against the real garvik program.
//
//   node web/tests/browser/run.mjs <path-to-garvik> [--dist-dir <folder>] [--artifacts <folder>]
//                                  [--fake-streetview <path-to-fake-streetview>] [--fake-graph-api <fake_graph_api.py>]
//                                  [--fake-proxy <path-to-fake-proxy>]
//
// garvik runs on a free loopback port with a throwaway home and XDG folders; Debian's Chromium runs headless with
// a fresh profile. With --fake-streetview, garvik downloads from that fake Street View server (started here on
// loopback, with a little latency so that a run lasts long enough to be cancelled). With --fake-graph-api as well,
// the metadata program and the Mapillary downloads talk to the fake Graph API (HTTPS on loopback) instead. With
// --fake-proxy, a forward proxy to loopback targets runs too: the download proxy of the workers that a scenario
// starts. Every request that would leave this machine (map tiles, any outside address) is answered inside
// the browser, so nothing but loopback traffic is sent. Screenshots of each page land in the artifacts folder.

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { deflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { GRAPH_IMAGES, GRAPH_TOKEN } from './graphFixture.mjs';
import { scenarios } from './scenarios.mjs';

const CHROMIUM = process.env.GARVIK_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  // WebGL through the software renderer, so that the panorama viewer draws without a GPU.
  '--use-angle=swiftshader',
  '--enable-unsafe-swiftshader',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const SCENARIO_TIMEOUT_MS = 120_000;
// A bound so a stuck run ends by itself, not a measure of speed: about twice what the whole run takes on a busy
// machine of two processors.
const WHOLE_RUN_TIMEOUT_MS = 1_200_000;
const SERVER_START_TIMEOUT_MS = 20_000;
const FAKE_LATENCY_MS = 40;
const FAKE_EXIT_AFTER_SECONDS = Math.ceil(WHOLE_RUN_TIMEOUT_MS / 1000) + 60;

function parseArgs(argv) {
  const options = {
    garvik: null,
    distDir: null,
    artifacts: path.resolve('build/web-browser-tests'),
    fakeStreetView: null,
    fakeGraphApi: null,
    fakeProxy: null,
  };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--dist-dir') options.distDir = path.resolve(argv[++i]);
    else if (argv[i] === '--fake-streetview') options.fakeStreetView = path.resolve(argv[++i]);
    else if (argv[i] === '--fake-graph-api') options.fakeGraphApi = path.resolve(argv[++i]);
    else if (argv[i] === '--fake-proxy') options.fakeProxy = path.resolve(argv[++i]);
    else if (argv[i] === '--artifacts') options.artifacts = path.resolve(argv[++i]);
    else options.garvik = path.resolve(argv[i]);
  }
  if (!options.garvik) {
    console.error('usage: run.mjs <path-to-garvik> [--dist-dir <folder>] [--artifacts <folder>] [--fake-streetview <path>] [--fake-graph-api <path>] [--fake-proxy <path>]');
    process.exit(2);
  }
  return options;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Starts one of the fake servers and waits until `parse` finds what it announces on its standard output (it answers
 * undefined until then); answers the process and what `parse` found. `stdin` 'pipe' keeps its input open.
 */
async function startAnnouncing(label, program, args, parse, { stdin = 'ignore' } = {}) {
  const child = spawn(program, args, { stdio: [stdin, 'pipe', 'pipe'] });
  const output = [];
  child.stderr.on('data', (chunk) => output.push(chunk.toString()));
  const found = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${label} did not start:\n${text}${output.join('')}`)), SERVER_START_TIMEOUT_MS);
    child.once('exit', (code) => reject(new Error(`${label} exited (${code}):\n${text}${output.join('')}`)));
    child.stdout.on('data', (chunk) => {
      text += chunk.toString();
      const value = parse(text);
      if (value !== undefined) {
        clearTimeout(timer);
        resolve(value);
      }
    });
  });
  return { child, found };
}

/**
 * The settings the fake Street View server prints, as a user exports them: the engine's two templates, the
 * controller service's location lookup and the connectivity check that workers ask through their proxy.
 */
const FAKE_STREETVIEW_SETTINGS = [
  'GARVIK_PHOTO_META_URL_TEMPLATE',
  'GARVIK_TILE_URL_TEMPLATE',
  'GARVIK_AREA_LOOKUP_URL_TEMPLATE',
  'GARVIK_CONNECTIVITY_CHECK_URL',
];

/** Starts the fake Street View server; answers the process and the environment that points garvik at it. */
async function startFakeStreetView(program) {
  const args = ['--latency-ms', String(FAKE_LATENCY_MS), '--exit-after', String(FAKE_EXIT_AFTER_SECONDS)];
  const { child, found: env } = await startAnnouncing('fake-streetview', program, args, (text) => {
    const found = Object.fromEntries(
      text
        .split('\n')
        .map((line) => line.match(/^(GARVIK_[A-Z_]+)=(.+)$/))
        .filter(Boolean)
        .map((match) => [match[1], match[2]]),
    );
    return FAKE_STREETVIEW_SETTINGS.every((name) => found[name]) ? found : undefined;
  });
  return { child, env };
}

/** Starts the fake forward proxy; answers the process and its port. */
async function startFakeProxy(program) {
  const { child, found: port } = await startAnnouncing('fake-proxy', program, ['--exit-after', String(FAKE_EXIT_AFTER_SECONDS)], (text) => {
    const match = text.match(/^listening on http:\/\/127\.0\.0\.1:(\d+)/m);
    return match ? Number(match[1]) : undefined;
  });
  return { child, port };
}

/**
 * Starts the fake Graph API with GRAPH_IMAGES, whose thumbnails are a tile of the fake Street View server; answers
 * the process and the environment that points garvik and the metadata program at it.
 */
async function startFakeGraphApi(script, folder, streetViewEnv) {
  mkdirSync(folder, { recursive: true });
  const thumb = path.join(folder, 'thumb.jpg');
  const tileUrl = streetViewEnv.GARVIK_TILE_URL_TEMPLATE.replace('{panoid}', 'THUMB0000000000000000A')
    .replace('{zoom}', '1')
    .replace('{x}', '0')
    .replace('{y}', '0');
  const tile = await fetch(tileUrl, { signal: AbortSignal.timeout(10_000) });
  if (!tile.ok) throw new Error(`fake-streetview tile: ${tile.status}`);
  writeFileSync(thumb, Buffer.from(await tile.arrayBuffer()));
  const images = Object.fromEntries(
    GRAPH_IMAGES.map(({ id, lon, lat }) => [
      id,
      {
        id,
        geometry: { type: 'Point', coordinates: [lon, lat] },
        is_pano: false,
        captured_at: 1620000000000 + Number(id.slice(-1)) * 86_400_000,
        thumb_1024_url: '{base}/thumbs/t',
        thumb_2048_url: '{base}/thumbs/t',
        thumb_original_url: '{base}/thumbs/t',
      },
    ]),
  );
  const config = path.join(folder, 'config.json');
  writeFileSync(config, JSON.stringify({ token: GRAPH_TOKEN, images, thumbs: { t: thumb } }));
  const args = [script, '--config', config, '--dir', folder, '--max-seconds', String(FAKE_EXIT_AFTER_SECONDS)];
  const { child, found: started } = await startAnnouncing(
    'fake Graph API',
    'python3',
    args,
    (text) => {
      const line = text.split('\n').find((entry) => entry.startsWith('{'));
      return line ? JSON.parse(line) : undefined;
    },
    { stdin: 'pipe' },
  );
  return {
    child,
    env: { GARVIK_MAPILLARY_GRAPH_URL: started.url, GARVIK_CA_FILE: started.ca, NO_PROXY: '127.0.0.1,localhost' },
  };
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const gone = await Promise.race([exited.then(() => true), sleep(3000).then(() => false)]);
  if (!gone) {
    child.kill('SIGKILL');
    await exited;
  }
}

async function startGarvik(options, home, extraEnv = {}) {
  const port = await freePort();
  const env = {
    ...process.env,
    ...extraEnv,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
  };
  for (const key of ['MAPILLARY_ACCESS_TOKEN', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY']) {
    delete env[key];
  }
  const args = ['--port', String(port), '--bind', '127.0.0.1'];
  if (options.distDir) args.push('--dist-dir', options.distDir);
  const child = spawn(options.garvik, args, { cwd: home, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = [];
  child.stdout.on('data', (chunk) => output.push(chunk.toString()));
  child.stderr.on('data', (chunk) => output.push(chunk.toString()));
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = { code, signal };
  });

  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + SERVER_START_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (exited) throw new Error(`garvik exited early (${JSON.stringify(exited)}):\n${output.join('')}`);
    try {
      const response = await fetch(`${base}/?window=start`, { signal: AbortSignal.timeout(1000) });
      if (response.ok) return { child, base, output };
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  child.kill('SIGKILL');
  throw new Error(`garvik did not answer within ${SERVER_START_TIMEOUT_MS} ms:\n${output.join('')}`);
}

async function stopGarvik(server) {
  await stopChild(server.child);
}

function isLoopback(hostname) {
  return hostname === 'localhost' || hostname === '[::1]' || hostname === '::1' || /^127\./.test(hostname);
}

// A 1 x 1 light grey PNG: what a map tile request gets instead of the public tile service.
const TILE_PNG = onePixelPng(0xea);

function onePixelPng(grey) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc32 = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const typed = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(typed));
    return Buffer.concat([length, typed, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(1, 0);
  header.writeUInt32BE(1, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.from([0, grey]))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** Shared by every scenario: the contexts opened, the invoke requests seen and the outside requests answered. */
class Harness {
  constructor(browser, base, artifacts, home, hasStreetView, programDir, hasGraphApi, proxyPort, startServer, fakeSettings) {
    this.browser = browser;
    /** Starts another garvik, as the one under test is started, with the given home (and settings, when given). */
    this.startServer = startServer;
    /** The settings the fake Street View server printed (NAME: value), or an empty object without it. */
    this.fakeSettings = fakeSettings;
    /** What a scenario started beyond its browser contexts, stopped once it ends. */
    this.cleanups = [];
    /** The port of the fake forward proxy, or null without one. */
    this.proxyPort = proxyPort;
    /** The folder of the garvik program under test, where its sibling programs (garvik-worker) are. */
    this.programDir = programDir;
    this.base = base;
    this.artifacts = artifacts;
    /** garvik's home folder: downloads of the scenarios go below it. */
    this.home = home;
    /** Whether garvik downloads from the fake Street View server. */
    this.hasStreetView = hasStreetView;
    /** Whether the metadata program and Mapillary downloads talk to the fake Graph API. */
    this.hasGraphApi = hasGraphApi;
    this.invokeRequests = [];
    /** What waits for an invoke request still to come (sentRequest): each is handed every request recorded. */
    this.requestWaiters = new Set();
    this.invokeViolations = [];
    /** Commands the server refused, with their replies: shown when a scenario fails. */
    this.invokeFailures = [];
    this.outsideRequests = [];
    this.contexts = [];
  }

  async newContext(options = {}) {
    const context = await this.browser.newContext({ viewport: { width: 1280, height: 860 }, ...options });
    this.contexts.push(context);
    await context.route('**/*', async (route) => {
      const url = new URL(route.request().url());
      // A request that a page's reload has already ended cannot be passed on; nothing waits for it any more.
      if (url.protocol === 'data:' || isLoopback(url.hostname)) return route.continue().catch(() => undefined);
      this.outsideRequests.push(url.href);
      if (/(^|\.)tile\.openstreetmap\.org$/.test(url.hostname) || /\/\d+\/\d+\/\d+\.png$/.test(url.pathname)) {
        return route.fulfill({ status: 200, contentType: 'image/png', body: TILE_PNG });
      }
      return route.fulfill({ status: 404, contentType: 'text/plain', body: 'answered by the browser test' });
    });
    context.on('response', async (response) => {
      if (new URL(response.url()).pathname !== '/api/invoke' || response.ok()) return;
      const cmd = (() => {
        try {
          return JSON.parse(response.request().postData() ?? '{}').cmd;
        } catch {
          return '?';
        }
      })();
      this.invokeFailures.push(`${cmd}: ${response.status()} ${await response.text().catch(() => '')}`);
    });
    context.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname !== '/api/invoke') return;
      const problem = checkInvokeRequest(request);
      if (problem) this.invokeViolations.push(`${problem}: ${request.postData()}`);
      else {
        const body = JSON.parse(request.postData());
        this.invokeRequests.push(body);
        for (const waiter of this.requestWaiters) waiter(body);
      }
    });
    return context;
  }

  /**
   * A fresh context that has been through the start page before, as a returning visitor. `storage` is what its
   * localStorage holds when its first page loads; `base` is the garvik it visits (the one under test unless a
   * scenario started another); the other `options` go to the browser context (a viewport, say).
   */
  async enteredContext(storage = {}, { base = this.base, ...options } = {}) {
    const context = await this.newContext(options);
    await context.addCookies([{ name: 'garvik_web_entered', value: '1', url: base }]);
    if (Object.keys(storage).length > 0) {
      await context.addInitScript((entries) => {
        // Only before the page's own first write: a reload must see what the page stored, not these again.
        if (sessionStorage.getItem('browser-test-seeded')) return;
        sessionStorage.setItem('browser-test-seeded', '1');
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      }, storage);
    }
    return context;
  }

  /** A page on one view of the main application, in a context made as by enteredContext. */
  async openView(view, title, { storage = {}, base = this.base, ...options } = {}) {
    const context = await this.enteredContext(storage, { base, ...options });
    const page = await context.newPage();
    await page.goto(`${base}/#/${view}`);
    await page.getByRole('heading', { level: 1, name: title }).waitFor();
    return page;
  }

  /**
   * The first invoke request from index `since` of invokeRequests on that `matches`, once a page has sent it, waited
   * for at most `timeout` ms. A request a page sends after some other answer is awaited like anything else it shows:
   * what the page shows first says nothing of whether the request has gone out yet.
   */
  sentRequest(matches, { since = 0, timeout = 30_000 } = {}) {
    const found = this.invokeRequests.slice(since).find(matches);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const stop = () => {
        clearTimeout(bound);
        this.requestWaiters.delete(waiter);
      };
      const waiter = (body) => {
        if (!matches(body)) return;
        stop();
        resolve(body);
      };
      const bound = setTimeout(() => {
        stop();
        const sent = this.invokeRequests.slice(since).map((body) => body.cmd);
        reject(new Error(`no such request within ${timeout} ms; sent meanwhile: ${JSON.stringify(sent)}`));
      }, timeout);
      this.requestWaiters.add(waiter);
    });
  }

  /** A loopback port nobody listens on right now (for a controller a scenario starts). */
  freePort() {
    return freePort();
  }

  /**
   * Runs one command as the page would, outside any page (to clean up what a failed scenario left running), at the
   * garvik under test or at `base` (one a scenario started).
   */
  async invoke(cmd, args = {}, { base = this.base } = {}) {
    const response = await fetch(`${base}/api/invoke`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ cmd, args }),
      signal: AbortSignal.timeout(20_000),
    });
    const body = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(body.error ?? `${cmd} answered ${response.status}`);
    return body.value;
  }

  /**
   * A second garvik with a home of its own that nothing has touched yet, as a newcomer starts it (the shared one
   * carries what earlier scenarios left). `env`, when given, replaces the settings of the fakes it is started with.
   * It is stopped and its home removed when the scenario ends.
   */
  async freshGarvik({ env } = {}) {
    const home = mkdtempSync(path.join(os.tmpdir(), 'garvik-newcomer-'));
    let server;
    try {
      server = await this.startServer(home, env);
    } catch (error) {
      rmSync(home, { recursive: true, force: true });
      throw error;
    }
    this.cleanups.push(async () => {
      await stopGarvik(server);
      rmSync(home, { recursive: true, force: true });
    });
    return { base: server.base, home };
  }

  async runCleanups() {
    for (const cleanup of this.cleanups.splice(0).reverse()) await cleanup().catch(() => undefined);
  }

  async screenshot(page, name) {
    await page.screenshot({ path: path.join(this.artifacts, `${name}.png`), fullPage: true });
  }

  /** A screenshot of every page still open, named after `name`: where a failed scenario stopped. */
  async screenshotOpenPages(name) {
    const pages = this.contexts.flatMap((context) => context.pages());
    for (const [i, page] of pages.entries()) {
      await this.screenshot(page, pages.length > 1 ? `${name}-${i + 1}` : name).catch(() => undefined);
    }
  }

  async closeContexts() {
    for (const context of this.contexts.splice(0)) await context.close().catch(() => undefined);
  }
}

function checkInvokeRequest(request) {
  if (request.method() !== 'POST') return `method ${request.method()}`;
  const type = request.headers()['content-type'];
  if (type !== 'application/json') return `content-type ${type}`;
  let body;
  try {
    body = JSON.parse(request.postData() ?? '');
  } catch {
    return 'body is not JSON';
  }
  if (typeof body !== 'object' || body === null || Array.isArray(body)) return 'body is not an object';
  const keys = Object.keys(body).sort().join(',');
  if (keys !== 'args,cmd') return `body keys ${keys}`;
  if (typeof body.cmd !== 'string' || body.cmd === '') return 'cmd is not a text';
  if (typeof body.args !== 'object' || body.args === null || Array.isArray(body.args)) return 'args is not an object';
  return null;
}

function withTimeout(promise, ms, label) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${label} took longer than ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  mkdirSync(options.artifacts, { recursive: true });
  const home = mkdtempSync(path.join(os.tmpdir(), 'garvik-browser-'));
  const watchdog = setTimeout(() => {
    console.error(`browser tests: whole run exceeded ${WHOLE_RUN_TIMEOUT_MS} ms`);
    process.exit(1);
  }, WHOLE_RUN_TIMEOUT_MS);

  let server = null;
  let fake = null;
  let graph = null;
  let proxy = null;
  let browser = null;
  let passed = 0;
  let failed = 0;
  try {
    if (options.fakeStreetView) fake = await startFakeStreetView(options.fakeStreetView);
    if (options.fakeGraphApi && fake) graph = await startFakeGraphApi(options.fakeGraphApi, path.join(home, '.fake-graph'), fake.env);
    if (options.fakeProxy) proxy = await startFakeProxy(options.fakeProxy);
    const garvikEnv = { ...fake?.env, ...graph?.env };
    server = await startGarvik(options, home, garvikEnv);
    // Playwright starts the browser with a new empty profile folder of its own and removes it afterwards.
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, timeout: 30_000 });
    const harness = new Harness(
      browser,
      server.base,
      options.artifacts,
      home,
      fake !== null,
      path.dirname(options.garvik),
      graph !== null,
      proxy?.port ?? null,
      (otherHome, env) => startGarvik(options, otherHome, env ?? garvikEnv),
      { ...fake?.env },
    );
    // GARVIK_BROWSER_ONLY=<text> runs only the scenarios whose name contains it (while working on one).
    const only = process.env.GARVIK_BROWSER_ONLY;
    for (const scenario of scenarios.filter((entry) => !only || entry.name.includes(only))) {
      const started = Date.now();
      harness.invokeFailures = [];
      try {
        await withTimeout(scenario.run(harness), SCENARIO_TIMEOUT_MS, scenario.name);
        passed += 1;
        console.log(`ok   ${scenario.name} (${Date.now() - started} ms)`);
      } catch (error) {
        failed += 1;
        console.log(`FAIL ${scenario.name}\n     ${String(error?.stack ?? error).split('\n').join('\n     ')}`);
        for (const failure of harness.invokeFailures.slice(-5)) console.log(`     refused: ${failure}`);
        await harness.screenshotOpenPages(`failed-${scenario.name.toLowerCase().replace(/[^a-z0-9]+/g, '-').slice(0, 60)}`);
      } finally {
        await harness.closeContexts();
        await harness.runCleanups();
      }
    }
    if (harness.outsideRequests.length > 0) {
      console.log(`answered ${harness.outsideRequests.length} outside request(s) in the browser`);
    }
  } catch (error) {
    failed += 1;
    console.log(`FAIL setup\n     ${String(error?.stack ?? error)}`);
  } finally {
    await browser?.close().catch(() => undefined);
    if (server) await stopGarvik(server);
    if (fake) await stopChild(fake.child);
    if (proxy) await stopChild(proxy.child);
    if (graph) {
      // The fake stops when its standard input ends.
      graph.child.stdin.end();
      await stopChild(graph.child);
    }
    if (failed > 0 && server) console.log(`garvik output:\n${server.output.join('')}`);
    rmSync(home, { recursive: true, force: true });
    clearTimeout(watchdog);
  }
  console.log(`screenshots: ${options.artifacts}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed > 0 ? 1 : 0);
}

await main();
