// The README's offline route, walked from an empty home: the fake Street View server and the fake proxy stand in
// for the internet, garvik is started with the settings the fake prints, and the page alone starts the controller
// and a worker of this device, spreads a download over it and collects the metadata of an area.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { manifestLines, shown, typeBounds } from './steps.mjs';

const ACTION_TIMEOUT_MS = 30_000;
const RUN_TIMEOUT_MS = 60_000;

/** Runs one command against `base` as the page would (to stop what a scenario started, whatever happened). */
async function invokeAt(base, cmd, args = {}) {
  const response = await fetch(`${base}/api/invoke`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ cmd, args }),
    signal: AbortSignal.timeout(20_000),
  });
  return response.json().catch(() => ({}));
}

/**
 * From the start page to a running controller and a worker of this device, as the README says: Quick Start, then
 * the Workers view's proxy port, "Random code", "Start controller" and "Start a worker on this device". The
 * controller port is a free one instead of the default 8787, which another program of this machine may hold.
 */
async function startControllerAndWorker(harness, page, base, name) {
  await page.goto(`${base}/`);
  await page.getByRole('button', { name: /Quick Start/ }).click();
  await page.getByRole('heading', { level: 1, name: 'Area' }).waitFor();
  await page.locator('nav a[data-view="workers"]').click();
  await page.getByRole('heading', { level: 1, name: 'Workers' }).waitFor();
  const port = await harness.freePort();
  await page.locator('input[name="controllerPort"]').fill(String(port));
  await page.locator('input[name="proxyPort"]').fill(String(harness.proxyPort));
  await page.locator('input[name="nodeName"]').fill(name);
  await page.getByRole('button', { name: 'Random code' }).click();
  await page.locator('button[data-action="start-controller"]').click();
  await page.locator('[data-testid="controller-state"][data-running="true"]').waitFor({ timeout: ACTION_TIMEOUT_MS });
  await page.locator('button[data-action="start-local-worker"]').click();
  const row = page.locator('[data-testid="workers"] tr[data-node-id]').filter({ hasText: name });
  await row.waitFor({ timeout: ACTION_TIMEOUT_MS });
  return { port, row };
}

export const offlineRouteScenarios = [
  {
    name: 'offline route: a worker whose proxy cannot pass the connectivity check says why in the Workers view and in its log',
    async run(harness) {
      assert.ok(harness.hasStreetView && harness.proxyPort, 'this scenario needs --fake-streetview and --fake-proxy');
      // Every setting of the fake but the connectivity check: the worker then asks the public default through a
      // proxy that reaches loopback only, as it would on a machine without internet.
      const { GARVIK_CONNECTIVITY_CHECK_URL: left, ...env } = harness.fakeSettings;
      assert.ok(left, 'the fake prints the connectivity check among its settings');
      const garvik = await harness.freshGarvik({ env });
      const page = await (await harness.newContext()).newPage();
      try {
        const { row } = await startControllerAndWorker(harness, page, garvik.base, 'Offline Worker');
        const reason = row.locator('[data-testid="idle-reason"]');
        await reason.filter({ hasText: 'has no internet' }).waitFor({ timeout: ACTION_TIMEOUT_MS });
        const text = await reason.textContent();
        assert.match(text, /^Takes no task: download proxy http:\/\/127\.0\.0\.1:\d+ has no internet: the connectivity check https:\/\/\S+ \(GARVIK_CONNECTIVITY_CHECK_URL\) failed through it: /);
        assert.equal(await row.getAttribute('data-state'), 'idle');

        const log = page.locator('[data-testid="worker-processes"] [data-testid="worker-log"]');
        const logPath = (await log.textContent()).replace(/^Output: /, '');
        assert.ok(logPath.startsWith(path.join(garvik.home, '.local/share/Garvik/logs/worker-127.0.0.1-')), logPath);
        const said = readFileSync(logPath, 'utf8');
        assert.match(said, /connected with \d+ concurrent task slot\(s\)/);
        assert.match(said, /connectivity check of download proxy http:\/\/127\.0\.0\.1:\d+: https:\/\/\S+ \(GARVIK_CONNECTIVITY_CHECK_URL\)/);
        assert.match(said, /has no internet - pausing task leasing \(worker keeps the connection\)/);
        await harness.screenshot(page, 'offline-route-worker-without-internet');
      } finally {
        await invokeAt(garvik.base, 'stop_local_service');
      }
    },
  },
  {
    name: 'offline route: with the settings the fake prints, a download spread over the worker of this device and an area collection reach their end',
    async run(harness) {
      assert.ok(harness.hasStreetView && harness.proxyPort, 'this scenario needs --fake-streetview and --fake-proxy');
      const garvik = await harness.freshGarvik({ env: harness.fakeSettings });
      const page = await (await harness.newContext()).newPage();
      try {
        const { row } = await startControllerAndWorker(harness, page, garvik.base, 'Desk');
        await harness.screenshot(page, 'offline-route-workers');

        // Download: a few ids, on the local controller's workers, into the proposed folder.
        await page.locator('nav a[data-view="download"]').click();
        await page.getByRole('heading', { level: 1, name: 'Download' }).waitFor();
        const output = await page.locator('input[name="outputDir"]').inputValue();
        assert.equal(output, path.join(garvik.home, 'Garvik', 'workspace', 'images'));
        const ids = ['OFFLINEROUTE00000000A', 'OFFLINEROUTE00000000B', 'OFFLINEROUTE00000000C'];
        await page.locator('textarea[name="inlinePanoids"]').fill(ids.join('\n'));
        await page.locator('input[name="runTarget"][value="controller"]').check();
        await page.locator('[data-output-status="ready"]').waitFor({ timeout: ACTION_TIMEOUT_MS });
        await page.getByRole('button', { name: 'Start download' }).click();
        await page.locator('.dl-status .dl-state[data-state="completed"]').waitFor({ timeout: RUN_TIMEOUT_MS });
        assert.equal(await page.locator('.dl-status [data-counter="completed"] dd').textContent(), String(ids.length));
        await harness.screenshot(page, 'offline-route-download-completed');
        assert.equal(readdirSync(output).filter((name) => name.endsWith('.jpg')).length, ids.length);
        assert.equal(manifestLines(output).length, ids.length);

        // A worker that works gives no reason (the list shown first may be one from before its first check).
        await page.locator('nav a[data-view="workers"]').click();
        await row.locator('[data-testid="idle-reason"]').waitFor({ state: 'detached', timeout: ACTION_TIMEOUT_MS });

        // Area: typed bounds, "Collect…", the proposed file taken as it stands.
        await page.locator('nav a[data-view="area"]').click();
        await page.getByRole('heading', { level: 1, name: 'Area' }).waitFor();
        await typeBounds(page, [['west', '8.5'], ['south', '47.1'], ['east', '8.502'], ['north', '47.102']]);
        await page.getByRole('button', { name: 'Collect…' }).click();
        const prompt = page.locator('.path-prompt input');
        await prompt.waitFor();
        const target = await prompt.inputValue();
        await page.keyboard.press('Enter');
        const written = page.getByTestId('quick-result');
        await shown(page, written, RUN_TIMEOUT_MS);
        await harness.screenshot(page, 'offline-route-area-collected');
        const count = Number((await written.textContent()).match(/\d+/)?.[0]);
        assert.ok(count > 0, await written.textContent());
        assert.ok((await written.textContent()).includes(target), `${await written.textContent()} names ${target}`);
        assert.ok(readFileSync(target, 'utf8').length > 2);
      } finally {
        await invokeAt(garvik.base, 'stop_local_service');
      }
    },
  },
];
