// A newcomer's second walk: stopping the controller and its workers while a run on them is followed, and the
// numbers the page shows about runs (the Check panel's plan, the rate of a retry, a resumed run in Activity, a
// cancelled job in the Workers view), each against what the run really did. Against garvik downloading from the
// fake Street View server, with workers behind the fake proxy; in a window 1280 pixels wide.

import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { assertFits, FIT_WIDTH, longRunStorage } from './pageFitScenarios.mjs';
import { cancelOnceDownloaded, chooseOutputFolder, goTo, ids, startControllerAndWorker, waitForState } from './steps.mjs';

const RUN_TIMEOUT_MS = 40_000;
const CONTROLLER_TIMEOUT_MS = 30_000;
const PAIRING_CODE = 'BROWSER-STOP-1';
const RESUME_IDS = 60;
/** How long the controller leaves a task with the worker that took it. */
const LEASE_MS = 30_000;

const isCommand = (response, cmd) => response.url().endsWith('/api/invoke') && response.request().postData()?.includes(`"${cmd}"`);

/** A page on `view` at 1280 x 800, in a context that carries a long run history. */
const openNarrow = (harness, view, title) =>
  harness.openView(view, title, { storage: longRunStorage(), viewport: { width: FIT_WIDTH, height: 800 } });

const counter = (page, name) => page.locator(`.dl-status [data-counter="${name}"] dd`).textContent();

/** Two rounds of the page's node polling (every 2 s): time for any poll that was still going to show itself. */
async function twoNodePolls(page) {
  for (let i = 0; i < 2; i += 1) await page.waitForResponse((response) => isCommand(response, 'get_node_runtime_status'));
}

/**
 * Starts a download and waits until the new run has an image. The panel shows the run before it until the new one is
 * filed, so its counters are read only under a new job id: read earlier, a stop that follows would kill the
 * controller while the new job is still being created.
 */
async function startAndAwaitFirstImage(page) {
  const before = await page.evaluate(() => document.querySelector('.dl-status')?.getAttribute('data-job-id') ?? null);
  await page.getByRole('button', { name: 'Start download' }).click();
  await page.waitForFunction(
    (previous) => {
      const status = document.querySelector('.dl-status');
      const jobId = status?.getAttribute('data-job-id');
      return Boolean(jobId) && jobId !== previous && Number(status.querySelector('[data-counter="success"] dd')?.textContent ?? 0) >= 1;
    },
    before,
    { timeout: CONTROLLER_TIMEOUT_MS },
  );
}

export const runNumbersScenarios = [
  {
    name: 'Stop controller and workers while a run on them is followed: no error, the run interrupted and still asked after, Start controller clickable, no polling after a reload; a cancelled job counts its tasks apart; a run lost to a stop elsewhere is checked again; a worker paused while the view was away shows paused on return',
    async run(harness) {
      assert.ok(harness.hasStreetView && harness.proxyPort, 'this scenario needs --fake-streetview and --fake-proxy');
      const page = await openNarrow(harness, 'workers', 'Workers');
      try {
        const { port, workerRow } = await startControllerAndWorker(harness, page, {
          name: 'Stop Walk Worker',
          maxWorkers: 1,
          pairingCode: PAIRING_CODE,
        });

        // Paused while the view is away: coming back shows the worker paused from the first frame, never as it was.
        const nodeId = await workerRow.getAttribute('data-node-id');
        await goTo(page, 'activity', 'Activity');
        const pause = (paused) => harness.invoke('set_distributed_worker_paused', { serverUrl: `http://127.0.0.1:${port}`, nodeId, paused });
        await pause(true);
        await page.evaluate((id) => {
          window.seenWorkerStates = [];
          new MutationObserver(() => {
            const row = document.querySelector(`[data-testid="workers"] tr[data-node-id="${id}"]`);
            if (row) window.seenWorkerStates.push(row.getAttribute('data-state'));
          }).observe(document.body, { subtree: true, childList: true, attributes: true });
        }, nodeId);
        await goTo(page, 'workers', 'Workers');
        await page.locator(`[data-testid="workers"] tr[data-node-id="${nodeId}"][data-state="paused"]`).waitFor();
        assert.deepEqual([...new Set(await page.evaluate(() => window.seenWorkerStates))], ['paused']);
        await pause(false);

        // A job cancelled at once: the tasks it ended unworked are not counted as done.
        await goTo(page, 'download', 'Download');
        await page.locator('input[name="zoom"]').fill('3');
        const output = path.join(harness.home, 'downloads', 'stop-walk');
        await chooseOutputFolder(page, output);
        await page.locator('input[name="runTarget"][value="controller"]').check();
        await page.locator('textarea[name="inlinePanoids"]').fill(ids('STOPCANCEL', 5).join('\n'));
        await page.locator('[data-result="preflight"]').filter({ hasText: '5 to download' }).waitFor();
        await page.getByRole('button', { name: 'Start download' }).click();
        await page.locator('.dl-status[data-state="running"], .dl-status[data-state="queued"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await page.getByRole('button', { name: 'Cancel' }).click();
        await waitForState(page, 'cancelled', CONTROLLER_TIMEOUT_MS);
        await goTo(page, 'workers', 'Workers');
        const cancelledRow = page.locator('[data-testid="distributed-jobs"] tr[data-state="cancelled"]');
        await cancelledRow.waitFor();
        const progress = await cancelledRow.getByTestId('job-progress').textContent();
        const [, done, total, cancelled] = progress.match(/^(\d+) \/ (\d+) · (\d+) cancelled$/) ?? [];
        assert.ok(total === '5' && Number(cancelled) > 0 && Number(done) + Number(cancelled) === 5, progress);
        // The page's own list of runs tells the cancelled job's end in words.
        await page.locator('#wk-recent-title').locator('..').locator('[data-state="cancelled"]').filter({ hasText: 'Cancelled' }).first().waitFor();
        // ... under the title Activity gives the run, its id at hand as a tooltip.
        const recent = page.locator('#wk-recent-title').locator('..').locator('li').filter({ has: page.locator('[data-state="cancelled"]') }).first();
        assert.equal(await recent.locator('[data-task-id]').textContent(), 'stop-walk');
        assert.match(await recent.locator('[data-task-id]').getAttribute('title'), /\S/);

        // A longer run, followed in the Download view while everything is stopped.
        await goTo(page, 'download', 'Download');
        await page.locator('textarea[name="inlinePanoids"]').fill(ids('STOPFOLLOW', 60).join('\n'));
        await page.locator('[data-result="preflight"]').filter({ hasText: '60 to download' }).waitFor();
        await startAndAwaitFirstImage(page);
        await goTo(page, 'workers', 'Workers');
        await page.locator('[data-testid="distributed-jobs"] tr[data-state="running"]').waitFor();
        await harness.screenshot(page, 'stop-walk-workers-running');
        await assertFits(page, 'the Workers view with a controller, a worker and jobs');

        await page.locator('button[data-action="stop-local"]').click();
        await page.locator('[data-testid="controller-state"][data-running="false"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        // The worker and job lists say the controller is down, once it failed to answer for them, rather than that it
        // has nothing; no join command to it.
        await page.getByTestId('controller-down').nth(1).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        assert.deepEqual(await page.getByTestId('controller-down').allTextContents(), Array(2).fill('The controller is not running or does not answer.'));
        assert.equal(await page.getByText('No distributed jobs on this controller yet.').count(), 0);
        assert.equal(await page.getByTestId('join-command').count(), 0);
        await page.getByTestId('join-unavailable').waitFor();
        await harness.screenshot(page, 'stop-walk-workers-stopped');
        await goTo(page, 'download', 'Download');
        await waitForState(page, 'interrupted');
        await page.getByTestId('interrupted-note').waitFor();
        const asked = () => harness.invokeRequests.filter((body) => body.cmd === 'get_distributed_job').length;
        // Stopped here, the controller is still asked about the run now and then: it may be started again by hand.
        await harness.sentRequest((body) => body.cmd === 'get_distributed_job', { since: harness.invokeRequests.length });
        // The user asked for the stop: the run says in place that it is interrupted, and no error is raised.
        assert.deepEqual(await page.locator('.toast--error').allTextContents(), [], 'a stop asked for is no fault');
        assert.equal(await page.getByRole('button', { name: 'Start download' }).isDisabled(), false, 'a new run may start');
        await harness.screenshot(page, 'stop-walk-interrupted');

        // Start controller is at hand.
        await goTo(page, 'workers', 'Workers');
        await page.locator('button[data-action="start-controller"]').click({ timeout: 3000 });
        await page.locator('[data-testid="controller-state"][data-running="true"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        assert.equal(await page.locator('.toast--error').count(), 0);
        // The worker of the earlier start is offline now: nothing would carry a pause to it.
        const offline = page.locator(`[data-testid="workers"] tr[data-node-id="${nodeId}"][data-state="offline"]`);
        await offline.waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        assert.equal(await offline.locator('button[data-action]').isDisabled(), true);
        await page.getByTestId('join-command').waitFor();
        await harness.screenshot(page, 'stop-walk-restarted');

        // The controller answers again: the run it lost is followed again, waiting for a worker, and is cancelled.
        await goTo(page, 'download', 'Download');
        await page.locator('.dl-status .dl-state[data-state="running"], .dl-status .dl-state[data-state="queued"]').first()
          .waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await page.getByRole('button', { name: 'Cancel' }).click();
        await waitForState(page, 'cancelled');
        await goTo(page, 'workers', 'Workers');
        await page.locator('[data-testid="distributed-jobs"] tr[data-state="cancelled"]').first().waitFor();

        // A reload, with the controller back, shows the run as it ended and follows nothing.
        await page.reload();
        await page.getByRole('heading', { level: 1, name: 'Workers' }).waitFor();
        await twoNodePolls(page);
        const afterReload = asked();
        await twoNodePolls(page);
        assert.equal(asked(), afterReload, 'no run is followed after the reload');
        await goTo(page, 'download', 'Download');
        assert.equal(await page.locator('.dl-status[data-state="running"]').count(), 0);

        // Stopped from elsewhere (another tab) while this page follows a run: the Check panel checks again and plans
        // only what the run left undone.
        await goTo(page, 'workers', 'Workers');
        await page.locator('button[data-action="start-local-worker"]').click();
        await page.locator('[data-testid="worker-processes"] li').first().waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await goTo(page, 'download', 'Download');
        // The run lost to the first stop is still the controller's, and holds its folder until it ends.
        const againOutput = path.join(harness.home, 'downloads', 'stop-again');
        await chooseOutputFolder(page, againOutput);
        await page.locator('input[name="runTarget"][value="controller"]').check();
        await page.locator('textarea[name="inlinePanoids"]').fill(ids('STOPAGAIN', 40).join('\n'));
        await page.locator('[data-result="preflight"]').filter({ hasText: '40 to download' }).waitFor();
        await startAndAwaitFirstImage(page);
        await harness.invoke('stop_local_service');
        await waitForState(page, 'interrupted');
        const left = 40 - readdirSync(againOutput).filter((name) => name.startsWith('STOPAGAIN')).length;
        assert.ok(left < 40, 'the run wrote images before it was stopped');
        await page.locator('[data-result="preflight"]').filter({ hasText: `40 ids, ${left} to download` }).waitFor();
        await harness.screenshot(page, 'stop-walk-interrupted-checked');

        // Started again and stopped at once: "Service is reachable." goes with the controller it spoke of.
        await goTo(page, 'workers', 'Workers');
        await page.locator('button[data-action="start-controller"]').click();
        const reachable = page.locator('.toast').filter({ hasText: 'Service is reachable.' });
        await reachable.waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await page.locator('button[data-action="stop-local"]').click();
        await page.locator('[data-testid="controller-state"][data-running="false"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await reachable.waitFor({ state: 'detached', timeout: 1000 });
        await harness.screenshot(page, 'stop-walk-stopped-after-check');
      } finally {
        await harness.invoke('stop_local_service').catch(() => undefined);
      }
    },
  },

  {
    name: "a run interrupted by a controller stop reads as its job ends once the controller, started again after a reload, finishes it: in Activity's Runs list with the Workers view left, then in Recent tasks",
    async run(harness) {
      assert.ok(harness.hasStreetView && harness.proxyPort, 'this scenario needs --fake-streetview and --fake-proxy');
      const page = await openNarrow(harness, 'workers', 'Workers');
      const recentTask = (jobId) => page.locator('#wk-recent-title').locator('..').locator('li').filter({ has: page.locator(`[data-task-id="${jobId}"]`) });
      try {
        const worker = { name: 'Restart Walk Worker', maxWorkers: 1, pairingCode: 'BROWSER-RESTART-1' };
        await startControllerAndWorker(harness, page, worker);

        await goTo(page, 'download', 'Download');
        await page.locator('input[name="zoom"]').fill('1');
        await chooseOutputFolder(page, path.join(harness.home, 'downloads', 'restart-walk'));
        await page.locator('input[name="runTarget"][value="controller"]').check();
        const all = ids('RESTARTWALK', 24);
        await page.locator('textarea[name="inlinePanoids"]').fill(all.join('\n'));
        await page.locator('[data-result="preflight"]').filter({ hasText: '24 to download' }).waitFor();
        await page.getByRole('button', { name: 'Start download' }).click();
        await page.waitForFunction(() => Number(document.querySelector('.dl-status [data-counter="success"] dd')?.textContent ?? 0) >= 1, null, {
          timeout: CONTROLLER_TIMEOUT_MS,
        });
        const jobId = await page.locator('.dl-status').getAttribute('data-job-id');

        // Everything stops while the run is followed: it is interrupted, in the run panel and in Recent tasks.
        await goTo(page, 'workers', 'Workers');
        await page.locator('button[data-action="stop-local"]').click();
        await page.locator('[data-testid="controller-state"][data-running="false"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await goTo(page, 'download', 'Download');
        await waitForState(page, 'interrupted');
        await goTo(page, 'workers', 'Workers');
        await recentTask(jobId).locator('[data-state="interrupted"]').waitFor();
        await harness.screenshot(page, 'restart-walk-interrupted');

        // After a reload nothing follows the run any more; the controller, started again, lists its job, and the job
        // ends once a worker is back. The page's own record of the run follows what the controller lists.
        await page.reload();
        await page.getByRole('heading', { level: 1, name: 'Workers' }).waitFor();
        await page.locator('button[data-action="start-controller"]').click();
        await page.locator('[data-testid="controller-state"][data-running="true"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await page.locator(`[data-testid="distributed-jobs"] tr[data-job-id="${jobId}"]`).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await page.locator('button[data-action="start-local-worker"]').click();
        await page.locator('[data-testid="workers"] tr[data-node-id]').filter({ hasText: worker.name }).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });

        // Activity alone, the Workers view left, follows the job to its end in its Runs list. The task in flight at
        // the stop comes back only when its lease runs out, a full lease after the restart.
        await goTo(page, 'activity', 'Activity');
        await page.locator(`.act-run[data-run="${jobId}"] .act-run__facts`).filter({ hasText: /Completed · 24\/24$/ })
          .waitFor({ timeout: LEASE_MS + RUN_TIMEOUT_MS });
        // Its dataset, read while the job went on, is read again at the end: it holds every image beside it.
        await page.locator('.act-dataset[data-busy="false"] [data-counter="rows"] dd').filter({ hasText: /^24$/ }).waitFor();
        await harness.screenshot(page, 'restart-walk-activity');

        await goTo(page, 'workers', 'Workers');
        const finished = recentTask(jobId).locator('[data-state="completed"]');
        await finished.waitFor();
        assert.equal(await finished.textContent(), ' · Completed');
        await page.locator(`[data-testid="distributed-jobs"] tr[data-job-id="${jobId}"][data-state="completed"]`).waitFor();
        await harness.screenshot(page, 'restart-walk-finished');
      } finally {
        await harness.invoke('stop_local_service').catch(() => undefined);
      }
    },
  },

  {
    name: "the numbers of local runs: a Check after the run plans no tiles, a retry that downloads nothing has no rate, a resumed run reads whole in Activity under a name of its own",
    async run(harness) {
      assert.ok(harness.hasStreetView, 'this scenario needs --fake-streetview');
      const page = await openNarrow(harness, 'download', 'Download');
      await page.locator('input[name="zoom"]').fill('2');
      await page.getByLabel('Choose parallelism automatically').uncheck();
      await page.locator('input[name="workers"]').fill('1');
      const output = path.join(harness.home, 'downloads', 'numbers-ws', 'images');
      await chooseOutputFolder(page, output);

      // Three ids without imagery, and a retry of them that again finds none: nothing was downloaded, at no rate.
      await page.locator('textarea[name="inlinePanoids"]').fill(ids('missingNUMBERS', 3).join('\n'));
      await page.locator('[data-result="preflight"]').filter({ hasText: '3 to download' }).waitFor();
      await page.getByRole('button', { name: 'Start download' }).click();
      await waitForState(page, 'completed');
      const first = await page.locator('.dl-status').getAttribute('data-job-id');
      await page.getByRole('button', { name: 'Retry failed' }).click();
      await page.locator(`.dl-status:not([data-job-id="${first}"]) .dl-state[data-state="completed"]`).waitFor({ timeout: RUN_TIMEOUT_MS });
      assert.equal(await counter(page, 'noStreetview'), '3');
      assert.equal(await counter(page, 'imagesPerMinute'), '0.0');
      await harness.screenshot(page, 'numbers-retry-nothing');

      // A run cancelled part-way, then resumed: the resumed run finds part of its images on disk. Enough ids that the
      // cancel lands while the run still goes, however late a busy machine lets the page see its first images.
      const all = ids('NUMBERSRESUME', RESUME_IDS);
      await page.locator('textarea[name="inlinePanoids"]').fill(all.join('\n'));
      await page.locator('[data-result="preflight"]').filter({ hasText: `${RESUME_IDS} to download` }).waitFor();
      await page.getByRole('button', { name: 'Start download' }).click();
      await cancelOnceDownloaded(page, 2);
      await page.locator('[data-result="resumable"]').waitFor();
      await page.getByRole('button', { name: 'Resume' }).click();
      await waitForState(page, 'completed');
      assert.ok(Number(await counter(page, 'exists')) > 0, 'the resumed run found images on disk');
      assert.equal(readdirSync(output).filter((name) => name.endsWith('.jpg')).length, RESUME_IDS);

      // Checked again, nothing is left to download and no tile is planned.
      await page.getByRole('button', { name: 'Check inputs' }).click();
      await page.locator('[data-result="preflight"]').filter({ hasText: `${RESUME_IDS} ids, 0 to download, about 0 tile requests` }).waitFor();
      await harness.screenshot(page, 'numbers-check-after-run');

      // Activity: the runs in the workspace's images folder carry their size as their name; the resumed one is whole.
      await goTo(page, 'activity', 'Activity');
      const resumed = page.locator('.act-run').first();
      assert.equal(await resumed.locator('.act-run__name').textContent(), `Download of ${RESUME_IDS} ids`);
      assert.match(await resumed.locator('.act-run__facts').textContent(), new RegExp(`Completed · ${RESUME_IDS}/${RESUME_IDS}$`));
      await harness.screenshot(page, 'numbers-activity');
      await assertFits(page, 'the Activity view after the runs');
    },
  },
];
