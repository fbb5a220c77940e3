// What this device just did, shown in place within a few seconds rather than when a controller's window runs out:
// a worker process stopped or replaced from the page, a controller that went away under a followed run, a stop the
// user asked for, and jobs that ended.

import assert from 'node:assert/strict';
import path from 'node:path';
import { chooseOutputFolder, goTo, ids, waitForState } from './steps.mjs';

const CONTROLLER_TIMEOUT_MS = 30_000;
const RUN_TIMEOUT_MS = 60_000;
/** What this device knows shows within this long: a status poll (2 s) and the page's drawing. */
const KNOWN_WITHIN_MS = 3_000;
const WORKER_SETUP_KEY = 'garvik.workerSetup.v1';

function seededSetup(harness, port, name) {
  return { [WORKER_SETUP_KEY]: JSON.stringify({ controllerPort: port, proxyPort: harness.proxyPort, nodeName: name, maxWorkers: 1 }) };
}

const processRow = (page, name) => page.locator('[data-testid="worker-processes"] li').filter({ hasText: name });
const workerRows = (page) => page.locator('[data-testid="workers"] tr[data-node-id]');
const summary = (page) => page.locator('#wk-workers-title + span');

/** Waits for `locator` and answers how long that took from `since`; fails past `within`. */
async function shownWithin(locator, since, within, what) {
  await locator.waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
  const took = Date.now() - since;
  assert.ok(took <= within, `${what} took ${took} ms, more than ${within} ms`);
  return took;
}

/** The texts `locator` shows while `until` has not settled, read every 100 ms (the last one included). */
async function textsWhile(locator, until) {
  const seen = new Set();
  let settled = false;
  void until.finally(() => {
    settled = true;
  });
  while (!settled) {
    seen.add(((await locator.textContent().catch(() => '')) ?? '').trim());
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await until;
  seen.add(((await locator.textContent().catch(() => '')) ?? '').trim());
  return [...seen];
}

/** Keeps every error toast the page shows from now on, however soon it goes. */
async function recordErrorToasts(page) {
  await page.evaluate(() => {
    window.__errorToasts = [];
    new MutationObserver(() => {
      for (const toast of document.querySelectorAll('.toast--error')) {
        const text = toast.textContent ?? '';
        if (!window.__errorToasts.includes(text)) window.__errorToasts.push(text);
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
}

async function startController(page) {
  await page.locator('button[data-action="start-controller"]').click();
  await page.locator('[data-testid="controller-state"][data-running="true"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
}

export const deviceViewScenarios = [
  {
    name: 'a worker stopped from the Workers view is offline there at once; a second one started replaces the first and says so',
    async run(harness) {
      assert.ok(harness.hasStreetView && harness.proxyPort, 'this scenario needs --fake-streetview and --fake-proxy');
      // A garvik of its own: the controller's lists hold nothing of earlier scenarios, and leave nothing to later ones.
      const garvik = await harness.freshGarvik();
      const port = await harness.freePort();
      const page = await harness.openView('workers', 'Workers', { storage: seededSetup(harness, port, 'Here Worker'), base: garvik.base });
      try {
        await page.getByRole('button', { name: 'Random code' }).click();
        await startController(page);
        await page.locator('button[data-action="start-local-worker"]').click();
        await workerRows(page).and(page.locator('[data-state="idle"]')).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await summary(page).filter({ hasText: /^1 online of 1$/ }).waitFor();

        // Stopped: the controller would count it online for its 30 s window; this device knows better at once.
        const stopped = Date.now();
        await processRow(page, 'Here Worker').getByRole('button', { name: 'Stop' }).click();
        const tookStop = await shownWithin(summary(page).filter({ hasText: /^0 online of 1$/ }), stopped, KNOWN_WITHIN_MS, 'the stopped worker offline');
        await workerRows(page).and(page.locator('[data-state="offline"]')).filter({ hasText: 'Offline' }).waitFor({ timeout: 500 });
        await page.getByText('No worker runs on this device.').waitFor();
        assert.equal(await workerRows(page).and(page.locator(':not([data-state="offline"])')).count(), 0);
        await harness.screenshot(page, 'device-worker-stopped');

        // Started again, then a second time: one worker per controller runs here, and the page says which it stopped.
        await page.locator('button[data-action="start-local-worker"]').click();
        await summary(page).filter({ hasText: /^1 online of \d+$/ }).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        const first = await processRow(page, 'Here Worker').textContent();
        const firstPid = first.match(/pid (\d+)/)[1];
        const replacing = Date.now();
        await page.locator('button[data-action="start-local-worker"]').click();
        const notice = page.getByTestId('worker-replaced');
        const tookNotice = await shownWithin(notice, replacing, KNOWN_WITHIN_MS + 2_000, 'the word of the replaced worker');
        assert.equal(
          await notice.textContent(),
          `Stopped the worker "Here Worker" (pid ${firstPid}) that this device ran for http://127.0.0.1:${port}: one worker per controller runs here, and the new one took its place.`,
        );
        // Never two online while the new one connects and the old one's window runs: watched for 6 s.
        const counts = await textsWhile(summary(page), page.waitForTimeout(6_000));
        assert.ok(!counts.some((text) => /^2 online/.test(text)), `counts shown: ${counts.join(' | ')}`);
        await summary(page).filter({ hasText: /^1 online of \d+$/ }).waitFor();
        assert.equal(await processRow(page, 'Here Worker').count(), 1);
        assert.equal(await workerRows(page).and(page.locator(':not([data-state="offline"])')).count(), 1);
        await harness.screenshot(page, 'device-worker-replaced');
        console.log(`     stop shown in ${tookStop} ms, replacement said in ${tookNotice} ms`);
      } finally {
        await harness.invoke('stop_local_service', {}, { base: garvik.base }).catch(() => undefined);
      }
    },
  },

  {
    name: 'a controller gone under a followed run reads interrupted in Activity within seconds; a stop asked for raises no error; an ended job offers no cancel',
    async run(harness) {
      assert.ok(harness.hasStreetView && harness.proxyPort, 'this scenario needs --fake-streetview and --fake-proxy');
      const garvik = await harness.freshGarvik();
      const port = await harness.freePort();
      const page = await harness.openView('workers', 'Workers', { storage: seededSetup(harness, port, 'Gone Worker'), base: garvik.base });
      try {
        await page.getByRole('button', { name: 'Random code' }).click();
        await startController(page);
        await page.locator('button[data-action="start-local-worker"]').click();
        await workerRows(page).filter({ hasText: 'Gone Worker' }).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });

        await goTo(page, 'download', 'Download');
        await page.locator('textarea[name="inlinePanoids"]').fill(ids('DEVICEGONE', 200).join('\n'));
        await chooseOutputFolder(page, path.join(garvik.home, 'downloads', 'device-gone'));
        await page.locator('input[name="runTarget"][value="controller"]').check();
        await page.locator('input[name="taskName"]').fill('Gone controller run');
        await page.locator('[data-result="preflight"]').filter({ hasText: '200 to download' }).waitFor();
        await page.getByRole('button', { name: 'Start download' }).click();
        await waitForState(page, 'running', RUN_TIMEOUT_MS);
        const jobId = await page.locator('.dl-status').getAttribute('data-job-id');

        // Activity open beside it, in a second tab, as a user watches a long run.
        const activity = await page.context().newPage();
        await activity.goto(`${garvik.base}/#/activity`);
        await activity.getByRole('heading', { level: 1, name: 'Activity' }).waitFor();
        const entry = activity.locator(`.act-run[data-run="${jobId}"]`);
        await entry.and(activity.locator('[data-state="running"]')).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await activity.waitForFunction(
          (id) => /· [1-9]\d*\/200$/.test(document.querySelector(`.act-run[data-run="${id}"] .act-run__facts`)?.textContent ?? ''),
          jobId,
          { timeout: RUN_TIMEOUT_MS },
        );

        // The controller ends without the page's word (killed, crashed): what ran there is no longer "Running".
        const { controllerPid } = await harness.invoke('get_node_runtime_status', { controllerPort: port }, { base: garvik.base });
        assert.ok(controllerPid > 0);
        const gone = Date.now();
        process.kill(controllerPid, 'SIGKILL');
        const interrupted = entry.and(activity.locator('[data-state="interrupted"]')).filter({ hasText: /Interrupted · \d+\/200/ });
        const tookGone = await shownWithin(interrupted, gone, KNOWN_WITHIN_MS, "Activity's run interrupted");
        // The tab that follows the run says the same, and Activity still does once it has.
        await waitForState(page, 'interrupted', KNOWN_WITHIN_MS);
        assert.equal(await interrupted.count(), 1);
        await harness.screenshot(activity, 'device-activity-interrupted');

        // Started again from the page, the run is followed again; then the user stops everything on purpose.
        await goTo(page, 'workers', 'Workers');
        await startController(page);
        await entry.and(activity.locator('[data-state="running"]')).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await recordErrorToasts(page);
        await recordErrorToasts(activity);
        // Timed from the stop itself: a click in the tab behind Activity waits for that tab's frames.
        const stopAnswered = page.waitForResponse((r) => r.url().endsWith('/api/invoke') && r.request().postData()?.includes('"stop_local_service"'));
        await page.locator('button[data-action="stop-local"]').click();
        await stopAnswered;
        const stopping = Date.now();
        const tookStop = await shownWithin(
          entry.and(activity.locator('[data-state="interrupted"]')),
          stopping,
          KNOWN_WITHIN_MS,
          "Activity's run interrupted after the stop",
        );
        await goTo(page, 'download', 'Download');
        // Interrupted is what the runner shows once its ask of the stopped controller failed: it said no fault.
        await waitForState(page, 'interrupted');
        assert.deepEqual(await page.evaluate(() => window.__errorToasts), []);
        assert.deepEqual(await activity.evaluate(() => window.__errorToasts), []);
        await harness.screenshot(page, 'device-stop-no-error');
        await activity.close();

        // Started again, the run is cancelled: the ended job offers no cancel in the Workers view.
        await goTo(page, 'workers', 'Workers');
        await startController(page);
        await page.locator('button[data-action="start-local-worker"]').click();
        await goTo(page, 'download', 'Download');
        await waitForState(page, 'running', CONTROLLER_TIMEOUT_MS);
        await page.getByRole('button', { name: 'Cancel' }).click();
        await waitForState(page, 'cancelled', RUN_TIMEOUT_MS);
        await goTo(page, 'workers', 'Workers');
        const row = page.locator(`[data-testid="distributed-jobs"] tr[data-job-id="${jobId}"][data-state="cancelled"]`);
        await row.waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        assert.equal(await row.getByRole('button', { name: 'Cancel' }).count(), 0);
        await harness.screenshot(page, 'device-ended-job');
        console.log(`     Activity interrupted in ${tookGone} ms after the kill, ${tookStop} ms after the stop`);
      } finally {
        await harness.invoke('stop_local_service', {}, { base: garvik.base }).catch(() => undefined);
      }
    },
  },
];
