// The Workers view through its own lifecycle, as a newcomer met it: a controller the Area view had already started
// with another code, a form that must keep what the user set across a stop and other tabs, a worker whose process
// was stopped, a run followed while its controller is stopped and started again, and a run whose end waits at its
// controller, reloaded while the page was asking about it.

import assert from 'node:assert/strict';
import path from 'node:path';
import { mkdirSync } from 'node:fs';
import { chooseOutputFolder, goTo, ids, manifestLines, startControllerAndWorker, waitForState } from './steps.mjs';

const CONTROLLER_TIMEOUT_MS = 30_000;
const RUN_TIMEOUT_MS = 60_000;
const DEFAULT_CODE = 'BRISKO-TEN-LOAM';
const WORKER_SETUP_KEY = 'garvik.workerSetup.v1';

/** The stored worker setup a user left on this machine: a controller port of this scenario and the fake proxy. */
function seededSetup(harness, port, name) {
  return { [WORKER_SETUP_KEY]: JSON.stringify({ controllerPort: port, proxyPort: harness.proxyPort, nodeName: name, maxWorkers: 1 }) };
}

const processRow = (page, name) => page.locator('[data-testid="worker-processes"] li').filter({ hasText: name });
const workerRow = (page, name) => page.locator('[data-testid="workers"] tr[data-node-id]').filter({ hasText: name });

async function controllerRunning(page) {
  await page.locator('[data-testid="controller-state"][data-running="true"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
}

/** The values of the setup form's fields, by name. */
async function formValues(page) {
  const names = ['controllerPort', 'pairingCode', 'proxyPort', 'nodeName', 'maxWorkers'];
  return Object.fromEntries(await Promise.all(names.map(async (name) => [name, await page.locator(`input[name="${name}"]`).inputValue()])));
}

export const workerLifecycleScenarios = [
  {
    name: 'a controller the Area view started with the default code: the Workers view says so beside a new code, starts no worker it would refuse, and restarts it with the new code',
    async run(harness) {
      assert.ok(harness.hasStreetView && harness.proxyPort, 'this scenario needs --fake-streetview and --fake-proxy');
      const port = await harness.freePort();
      const storage = { ...seededSetup(harness, port, 'Lifecycle Worker'), 'garvik.launchMode': 'project' };
      const page = await harness.openView('area', 'Area', { storage });
      try {
        // The Area view of a project starts the local controller for its collections, with the form's code.
        await goTo(page, 'workers', 'Workers');
        await controllerRunning(page);
        const started = harness.invokeRequests.find((body) => body.cmd === 'start_controller_node' && body.args.controllerPort === port);
        assert.equal(started?.args.pairingCode, DEFAULT_CODE);
        await page.getByTestId('public-code').filter({ hasText: 'well-known default pairing code' }).waitFor();
        assert.equal(await page.getByTestId('pairing-mismatch').count(), 0, 'the code it runs with is the form code');
        await harness.screenshot(page, 'lifecycle-default-code');

        await page.getByRole('button', { name: 'Random code' }).click();
        const code = await page.locator('input[name="pairingCode"]').inputValue();
        assert.match(code, /^GARVIK-[A-Za-z0-9_-]{4}-[A-Za-z0-9_-]{4}$/);
        const mismatch = page.getByTestId('pairing-mismatch');
        await mismatch.filter({ hasText: `The controller running on port ${port} was started with another pairing code` }).waitFor();
        // No join command carries a code the controller refuses.
        assert.equal(await page.getByTestId('join-command').count(), 0);
        await page.getByTestId('public-code').waitFor({ state: 'detached' });
        // The page asked whether the controller takes the code; nothing told it the controller's own.
        const checks = harness.invokeRequests.filter((body) => body.cmd === 'check_controller_pairing');
        assert.ok(checks.some((body) => body.args.pairingCode === code && body.args.serverUrl === `http://127.0.0.1:${port}`));
        await harness.screenshot(page, 'lifecycle-code-mismatch');

        // "Start controller" adopts the running one: its refusal stays as the toast, the notice says what mends it.
        await page.locator('button[data-action="start-controller"]').click();
        await page.locator('.toast').filter({ hasText: 'Controller rejected this connection: invalid_pairing_code' }).waitFor();
        await mismatch.waitFor();
        const mark = harness.invokeRequests.length;
        await page.locator('button[data-action="start-local-worker"]').click();
        await page.waitForResponse((r) => r.url().endsWith('/api/invoke') && r.request().postData()?.includes('get_node_runtime_status'));
        assert.equal(harness.invokeRequests.slice(mark).filter((body) => body.cmd === 'start_worker_node').length, 0);

        await mismatch.getByRole('button', { name: 'Restart controller with this code' }).click();
        // It says first which code the controller will run with: the one running may be another tab's.
        await mismatch.getByTestId('restart-confirm').filter({ hasText: `The controller will run with the pairing code ${code}.` }).waitFor();
        await mismatch.getByRole('button', { name: 'Stop it and restart with this code' }).click();
        await mismatch.waitFor({ state: 'detached', timeout: CONTROLLER_TIMEOUT_MS });
        await controllerRunning(page);
        // The refusal of the old code is old news once the controller takes the form's.
        await page.locator('.toast--error').filter({ hasText: 'invalid_pairing_code' }).waitFor({ state: 'detached' });
        const restarted = harness.invokeRequests.slice(mark).filter((body) => body.cmd === 'start_controller_node');
        assert.equal(restarted.at(-1)?.args.pairingCode, code);
        await page.locator('button[data-action="start-local-worker"]').click();
        await workerRow(page, 'Lifecycle Worker').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await harness.screenshot(page, 'lifecycle-restarted-with-code');
      } finally {
        await harness.invoke('stop_local_service').catch(() => undefined);
      }
    },
  },

  {
    name: 'the worker setup outlives a stop, a reload and an older tab; a tab without the code says it has the default one',
    async run(harness) {
      assert.ok(harness.proxyPort, 'this scenario needs --fake-proxy');
      const port = await harness.freePort();
      const page = await harness.openView('workers', 'Workers');
      // A second tab of the same browser, opened before the user sets anything.
      const older = await page.context().newPage();
      await older.goto(`${harness.base}/#/workers`);
      await older.getByRole('heading', { level: 1, name: 'Workers' }).waitFor();
      try {
        await page.locator('input[name="controllerPort"]').fill(String(port));
        await page.getByRole('button', { name: 'Random code' }).click();
        await page.locator('input[name="proxyPort"]').fill(String(harness.proxyPort));
        await page.locator('input[name="nodeName"]').fill('Kept Worker');
        const set = await formValues(page);
        await page.locator('button[data-action="start-controller"]').click();
        await controllerRunning(page);
        await page.locator('button[data-action="stop-local"]').click();
        await page.locator('[data-testid="controller-state"][data-running="false"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        assert.deepEqual(await formValues(page), set);

        // The older tab shows what this one set as soon as it is written, so its own edit keeps it.
        await older.waitForFunction(() => document.querySelector('input[name="nodeName"]')?.value === 'Kept Worker');
        await older.locator('input[name="maxWorkers"]').fill('3');
        await page.reload();
        await page.getByRole('heading', { level: 1, name: 'Workers' }).waitFor();
        assert.deepEqual(await formValues(page), { ...set, maxWorkers: '3' });

        // The code lives in each tab's session: the older tab never had it, and says in place that its code is the
        // well-known default before anything is started with it.
        assert.equal(await older.locator('input[name="pairingCode"]').inputValue(), DEFAULT_CODE);
        await older.getByTestId('public-code').waitFor();
        await page.locator('button[data-action="start-controller"]').click();
        await controllerRunning(page);
        await older.getByTestId('pairing-mismatch').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await harness.screenshot(older, 'lifecycle-older-tab');
      } finally {
        await harness.invoke('stop_local_service').catch(() => undefined);
      }
    },
  },

  {
    name: 'a worker whose process was stopped goes offline within its heartbeat window and no run counts on it',
    async run(harness) {
      assert.ok(harness.hasStreetView && harness.proxyPort, 'this scenario needs --fake-streetview and --fake-proxy');
      const port = await harness.freePort();
      const page = await harness.openView('workers', 'Workers', { storage: seededSetup(harness, port, 'Stopped Worker') });
      try {
        await page.getByRole('button', { name: 'Random code' }).click();
        await page.locator('button[data-action="start-controller"]').click();
        await controllerRunning(page);
        await page.locator('button[data-action="start-local-worker"]').click();
        const row = workerRow(page, 'Stopped Worker');
        await row.and(page.locator('[data-state="idle"]')).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });

        await processRow(page, 'Stopped Worker').getByRole('button', { name: 'Stop' }).click();
        await processRow(page, 'Stopped Worker').waitFor({ state: 'detached' });
        // This device shows the worker it stopped offline at once; workers of earlier runs on this machine may be
        // listed too, and none of them is online either.
        await row.and(page.locator('[data-state="offline"]')).waitFor();
        await page.getByText(/^0 online of \d+$/).waitFor();
        await harness.screenshot(page, 'lifecycle-worker-offline');
        // The controller learns it when 30 s pass without a heartbeat.
        const serverUrl = `http://127.0.0.1:${port}`;
        const deadline = Date.now() + 45_000;
        while ((await harness.invoke('get_distributed_workers', { serverUrl })).workers.some((worker) => worker.online)) {
          assert.ok(Date.now() < deadline, 'the controller still counts a worker online 45 s after its process stopped');
          await new Promise((resolve) => setTimeout(resolve, 500));
        }

        // A run for the local controller is refused before it is sent, rather than waiting at 0 for a worker.
        await goTo(page, 'download', 'Download');
        await page.locator('textarea[name="inlinePanoids"]').fill(ids('LIFECYCLEOFF', 3).join('\n'));
        await chooseOutputFolder(page, path.join(harness.home, 'downloads', 'lifecycle-offline'));
        await page.locator('input[name="runTarget"][value="controller"]').check();
        await page.locator('[data-result="preflight"]').filter({ hasText: '3 to download' }).waitFor();
        const mark = harness.invokeRequests.length;
        await page.getByRole('button', { name: 'Start download' }).click();
        await page.locator('.toast').first().waitFor();
        assert.equal(await page.locator('.dl-status .dl-state[data-state="running"]').count(), 0);
        assert.ok(harness.invokeRequests.slice(mark).every((body) => body.cmd !== 'get_distributed_job'));
      } finally {
        await harness.invoke('stop_local_service').catch(() => undefined);
      }
    },
  },

  {
    name: 'a run followed while its controller is stopped and started again is followed again to its end; Activity lists it meanwhile, a fresh browser too',
    async run(harness) {
      assert.ok(harness.hasStreetView && harness.proxyPort, 'this scenario needs --fake-streetview and --fake-proxy');
      const port = await harness.freePort();
      const page = await harness.openView('workers', 'Workers', { storage: seededSetup(harness, port, 'Restart Worker') });
      try {
        await page.getByRole('button', { name: 'Random code' }).click();
        const code = await page.locator('input[name="pairingCode"]').inputValue();
        await page.locator('button[data-action="start-controller"]').click();
        await controllerRunning(page);
        await page.locator('button[data-action="start-local-worker"]').click();
        const row = workerRow(page, 'Restart Worker');
        await row.waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        // Paused, the worker takes nothing: the run waits at 0 while its controller goes away and comes back.
        await row.locator('button[data-action="pause"]').click();
        await row.and(page.locator('[data-state="paused"]')).waitFor();

        await goTo(page, 'download', 'Download');
        await page.locator('input[name="zoom"]').fill('1');
        const all = ids('LIFECYCLERESTART', 6);
        await page.locator('textarea[name="inlinePanoids"]').fill(all.join('\n'));
        const output = path.join(harness.home, 'downloads', 'lifecycle-restart');
        await chooseOutputFolder(page, output);
        await page.locator('input[name="runTarget"][value="controller"]').check();
        await page.locator('input[name="taskName"]').fill('Restarted controller run');
        await page.locator('[data-result="preflight"]').filter({ hasText: '6 to download' }).waitFor();
        await page.getByRole('button', { name: 'Start download' }).click();
        await page.locator('.dl-status .dl-state[data-state="queued"], .dl-status .dl-state[data-state="running"]').first().waitFor();
        const jobId = await page.locator('.dl-status').getAttribute('data-job-id');

        // Activity lists the run it follows, though no image has come in yet.
        await goTo(page, 'activity', 'Activity');
        await page.locator(`.act-run[data-run="${jobId}"][data-state="queued"], .act-run[data-run="${jobId}"][data-state="running"]`).first().waitFor();
        assert.equal(await page.getByText('No download runs yet').count(), 0);
        // So does a browser that never saw the run, once it knows the controller's port.
        const fresh = await harness.openView('activity', 'Activity', { storage: seededSetup(harness, port, 'Other Browser') });
        await fresh.locator(`.act-run[data-run="${jobId}"]`).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await harness.screenshot(fresh, 'lifecycle-fresh-browser-activity');
        await fresh.context().close();

        await goTo(page, 'download', 'Download');
        await harness.invoke('stop_controller_node', { controllerPort: port });
        await waitForState(page, 'interrupted', CONTROLLER_TIMEOUT_MS);
        await harness.screenshot(page, 'lifecycle-run-interrupted');
        await harness.invoke('start_controller_node', { pairingCode: code, controllerPort: port, proxyPort: harness.proxyPort });
        await page.locator(`.dl-status[data-job-id="${jobId}"] .dl-state:not([data-state="interrupted"])`).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });

        await goTo(page, 'workers', 'Workers');
        await row.locator('button[data-action="resume"]').click({ timeout: CONTROLLER_TIMEOUT_MS });
        await goTo(page, 'download', 'Download');
        await waitForState(page, 'completed', RUN_TIMEOUT_MS);
        assert.equal(await page.locator('.dl-status [data-counter="completed"] dd').textContent(), '6');
        assert.equal(manifestLines(output).length, 6);
        await harness.screenshot(page, 'lifecycle-run-followed-again');
      } finally {
        await harness.invoke('stop_local_service').catch(() => undefined);
      }
    },
  },
  {
    name: 'a run on workers whose end waits (a folder at failed_panoids.txt), reloaded while a read of it was under way, is shown again with why it waits, in every view; Cancel from the Download view gives the end up',
    async run(harness) {
      assert.ok(harness.hasStreetView && harness.proxyPort, 'this scenario needs --fake-streetview and --fake-proxy');
      // A garvik of its own: the cancelled job stays in its controller's records, which later scenarios do not share.
      const { base, home } = await harness.freshGarvik();
      const page = await harness.openView('workers', 'Workers', { base });
      try {
        await startControllerAndWorker(harness, page, { name: 'Waiting End Worker', maxWorkers: 2, pairingCode: 'BROWSER-WAIT-1' });
        await goTo(page, 'download', 'Download');
        await page.locator('input[name="zoom"]').fill('1');
        // Two ids without imagery: the end has a failed list to write, where a folder stands.
        const all = [...ids('LIFECYCLEWAIT', 8), ...ids('missingWAIT', 2)];
        await page.locator('textarea[name="inlinePanoids"]').fill(all.join('\n'));
        const output = path.join(home, 'downloads', 'lifecycle-wait');
        mkdirSync(path.join(output, 'failed_panoids.txt'), { recursive: true });
        await chooseOutputFolder(page, output);
        await page.locator('input[name="runTarget"][value="controller"]').check();
        await page.locator('[data-result="preflight"]').filter({ hasText: '10 to download' }).waitFor();
        await page.getByRole('button', { name: 'Start download' }).click();
        const waits = page.locator('[data-testid="run-waiting"]').filter({ hasText: 'failed_panoids.txt is a folder' });
        await waits.waitFor({ timeout: RUN_TIMEOUT_MS });
        const jobId = await page.locator('.dl-status').getAttribute('data-job-id');
        assert.match(await page.locator('.dl-status .dl-state').textContent(), /^Running · Waiting/);

        // The reload comes while the page waits for an answer about the run: the browser cuts that read short.
        let asked;
        const reading = new Promise((resolve) => (asked = resolve));
        let reloaded;
        const unanswered = new Promise((resolve) => (reloaded = resolve));
        let held = false;
        await page.route('**/api/invoke', async (route) => {
          // Only the first read about the run is held, and only until the reload has ended it; the reloaded page's
          // requests pass (one the reload has already cut short cannot, and nothing waits for it).
          if (held || !route.request().postData()?.includes('"get_distributed_job"')) return route.fallback().catch(() => undefined);
          held = true;
          asked();
          await unanswered;
          await route.abort().catch(() => undefined);
        });
        await reading;
        await page.reload();
        reloaded();
        await page.unrouteAll({ behavior: 'wait' });
        await page.getByRole('heading', { level: 1, name: 'Download' }).waitFor();
        const shown = page.locator(`.dl-status[data-job-id="${jobId}"]`);
        await shown.locator('[data-testid="run-waiting"]').filter({ hasText: 'failed_panoids.txt is a folder' }).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        assert.match(await shown.locator('.dl-state').textContent(), /^Running · Waiting/);
        assert.equal(await page.locator('input[name="runTarget"][value="controller"]').isChecked(), true, 'Run on names where the run went');
        assert.equal(harness.invokeRequests.some((body) => body.cmd === 'get_job_snapshot' && body.args.jobId === jobId), false, 'never asked of this machine\'s engine');
        await harness.screenshot(page, 'lifecycle-waiting-end-reloaded');

        // Activity and the Workers view say so too, in the controller's words.
        await goTo(page, 'activity', 'Activity');
        const listed = page.locator(`.act-run[data-run="${jobId}"]`);
        await listed.locator('[data-testid="run-waiting"]').filter({ hasText: 'failed_panoids.txt is a folder' }).waitFor();
        assert.match(await listed.textContent(), /Running · Waiting · /);
        await harness.screenshot(page, 'lifecycle-waiting-end-activity');
        await goTo(page, 'workers', 'Workers');
        const job = page.locator(`[data-testid="distributed-jobs"] tr[data-job-id="${jobId}"]`);
        await job.locator('[data-testid="job-waiting"]').filter({ hasText: 'failed_panoids.txt is a folder' }).waitFor();
        assert.match(await job.locator('.wk-state').textContent(), /Running · waiting/);
        await page.locator('#wk-recent-title').locator('..').locator('[data-testid="task-waiting"]').first().waitFor();
        await harness.screenshot(page, 'lifecycle-waiting-end-workers');

        await goTo(page, 'download', 'Download');
        await page.getByRole('button', { name: 'Cancel' }).click();
        await waitForState(page, 'cancelled', CONTROLLER_TIMEOUT_MS);
        assert.equal(await page.locator('[data-testid="run-waiting"]').count(), 0);
        await goTo(page, 'workers', 'Workers');
        await page.locator(`[data-testid="distributed-jobs"] tr[data-job-id="${jobId}"][data-state="cancelled"]`).waitFor();
        await harness.screenshot(page, 'lifecycle-waiting-end-cancelled');
      } finally {
        await harness.invoke('stop_local_service', {}, { base }).catch(() => undefined);
      }
    },
  },
];
