// Places a newcomer found self-contradicting, walked as they walked them: a run on workers with an id that has no
// imagery, the Workers view after "Stop controller and workers", a cancelled run's counters and its Resume, and the
// Activity view's runs, verification and files. Against garvik downloading from the fake Street View server.

import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { cancelOnceDownloaded, chooseOutputFolder, ids, manifestRows, startControllerAndWorker, waitForState } from './steps.mjs';

const RUN_TIMEOUT_MS = 40_000;
const CONTROLLER_TIMEOUT_MS = 30_000;
const PAIRING_CODE = 'BROWSER-WALK-1';

/** Every counter the run panel shows, by name; a counter not shown reads as 0. */
async function counters(page) {
  const entries = await page.locator('.dl-status [data-counter]').evaluateAll((nodes) =>
    nodes.map((node) => [node.getAttribute('data-counter'), node.querySelector('dd')?.textContent ?? '']),
  );
  const shown = Object.fromEntries(entries);
  const read = (name) => (name in shown ? Number(shown[name]) : 0);
  return Object.fromEntries(
    ['total', 'completed', 'success', 'exists', 'failed', 'noStreetview', 'noMetadata', 'cancelled'].map((name) => [name, read(name)]),
  );
}

const outcomesOf = (c) => c.success + c.exists + c.failed + c.noStreetview + c.noMetadata + c.cancelled;

export const walkScenarios = [
  {
    name: "a cancelled run's counters add up, and once resumed to completion the run offers no Resume, also after a reload",
    async run(harness) {
      assert.ok(harness.hasStreetView, 'this scenario needs --fake-streetview');
      const page = await harness.openView('download', 'Download');
      await page.locator('input[name="zoom"]').fill('2');
      await page.getByLabel('Choose parallelism automatically').uncheck();
      await page.locator('input[name="workers"]').fill('1');
      const output = path.join(harness.home, 'downloads', 'walk-cancel');
      await chooseOutputFolder(page, output);
      const all = ids('WALKCANCEL', 30);
      await page.locator('textarea[name="inlinePanoids"]').fill(all.join('\n'));
      await page.locator('[data-result="preflight"]').filter({ hasText: '30 to download' }).waitFor();

      await page.getByRole('button', { name: 'Start download' }).click();
      // Cancelled once a few are done, so that some are downloaded, some cut short and some never started.
      await cancelOnceDownloaded(page, 2);
      const c = await counters(page);
      assert.equal(c.total, 30);
      assert.ok(c.success >= 2 && c.completed < 30, JSON.stringify(c));
      assert.equal(outcomesOf(c), c.completed, `the outcomes add up to the completed count: ${JSON.stringify(c)}`);
      // The counters read in order: the outcomes first, what the cancel cut short after them.
      const order = await page.locator('.dl-status [data-counter]').evaluateAll((nodes) => nodes.map((node) => node.getAttribute('data-counter')));
      if (c.cancelled > 0) assert.ok(order.indexOf('cancelled') > order.indexOf('noMetadata'), order.join(','));
      const sums = await page.getByTestId('counter-sum').allTextContents();
      const parts = [`Downloaded ${c.success}`, ...(c.cancelled > 0 ? [`Cancelled ${c.cancelled}`] : [])];
      if (parts.length > 1) assert.ok(sums.includes(`Completed ${c.completed} = ${parts.join(' + ')}`), sums.join(' | '));
      assert.ok(sums.includes(`Total 30 = Completed ${c.completed} + Not started ${30 - c.completed}`), sums.join(' | '));
      await harness.screenshot(page, 'walk-cancelled-counters');

      // The checkpoint the cancel left resumes; the run that completes it leaves nothing more to resume.
      await page.locator('[data-result="resumable"]').waitFor();
      const resume = page.getByRole('button', { name: 'Resume' });
      assert.equal(await resume.isDisabled(), false);
      await resume.click();
      await waitForState(page, 'completed');
      assert.equal(readdirSync(output).filter((name) => name.endsWith('.jpg')).length, 30);
      await page.locator('[data-result="resumable"]').waitFor({ state: 'detached' });
      await page.locator('[data-result="preflight"]').waitFor();
      assert.equal(await resume.isDisabled(), true, 'a completed run offers no Resume');
      await harness.screenshot(page, 'walk-resumed-no-resume');

      // After a reload (the ids are not kept; the folder is) the same ids are checked again: still nothing to resume.
      await page.reload();
      await page.locator('.dl-status .dl-state[data-state="completed"]').waitFor();
      assert.equal(await page.locator('input[name="outputDir"]').inputValue(), output);
      await page.locator('textarea[name="inlinePanoids"]').fill(all.join('\n'));
      await page.locator('[data-result="preflight"]').filter({ hasText: 'Preflight: 30 ids' }).waitFor({ timeout: RUN_TIMEOUT_MS });
      assert.equal(await page.locator('[data-result="resumable"]').count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Resume' }).isDisabled(), true);
    },
  },

  {
    name: 'a run on workers with an id without imagery shows No imagery 1, leaves the failed lists and Retry takes them here; after Stop the Workers view keeps no stale facts',
    async run(harness) {
      assert.ok(harness.hasStreetView && harness.proxyPort, 'this scenario needs --fake-streetview and --fake-proxy');
      const page = await harness.openView('workers', 'Workers');
      try {
        await startControllerAndWorker(harness, page, { name: 'Walk Worker', maxWorkers: 2, pairingCode: PAIRING_CODE });
        await page.locator('[data-testid="worker-processes"] li').filter({ hasText: 'Walk Worker' }).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await page.locator('[data-testid="channel"]').waitFor();
        await page.getByRole('main').getByText('Service is reachable.').waitFor();

        await page.locator('nav a[data-view="download"]').click();
        await page.getByRole('heading', { level: 1, name: 'Download' }).waitFor();
        await page.locator('input[name="zoom"]').fill('1');
        await page.getByLabel('Metadata retries').fill('0');
        const output = path.join(harness.home, 'downloads', 'walk-distributed');
        await chooseOutputFolder(page, output);
        const wanted = ['WALKDISTRIBUTED0000001', 'WALKDISTRIBUTED0000002', 'missingWALKDIST01'];
        await page.locator('textarea[name="inlinePanoids"]').fill(wanted.join('\n'));
        await page.locator('input[name="runTarget"][value="controller"]').check();
        await page.locator('[data-result="preflight"]').filter({ hasText: '3 to download' }).waitFor();
        await page.getByRole('button', { name: 'Start download' }).click();
        await waitForState(page, 'completed', CONTROLLER_TIMEOUT_MS);

        // The page says what the manifest says: one id without imagery, no failure, no empty error line.
        const c = await counters(page);
        assert.deepEqual([c.total, c.completed, c.success, c.failed, c.noStreetview], [3, 3, 2, 0, 1]);
        const row = manifestRows(output).find((entry) => entry.panoid === 'missingWALKDIST01');
        assert.equal(row?.status, 'no_streetview');
        assert.equal(await page.locator('.dl-errors').count(), 0);
        await page.getByTestId('counter-sum').filter({ hasText: 'Completed 3 = Downloaded 2 + No imagery 1' }).waitFor();

        // The run on workers left the failed lists a local run leaves, and Retry takes them: the id without imagery is
        // tried again here, over the lists in the run's folder.
        assert.equal(readFileSync(path.join(output, 'failed_panoids.txt'), 'utf8'), 'missingWALKDIST01\n');
        await harness.screenshot(page, 'walk-distributed-no-imagery');
        const mark = harness.invokeRequests.length;
        const retry = page.getByRole('button', { name: 'Retry failed' });
        assert.equal(await retry.isDisabled(), false);
        const onWorkers = await page.locator('.dl-status').getAttribute('data-job-id');
        await retry.click();
        const retried = page.locator(`.dl-status:not([data-job-id="${onWorkers}"])`);
        await retried.locator('.dl-state[data-state="completed"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        const sent = harness.invokeRequests.slice(mark).filter((body) => body.cmd === 'retry_failed');
        assert.equal(sent.length, 1);
        assert.equal(sent[0].args.fromOutputFolder, true);
        assert.equal(sent[0].args.config.outputDir, output);
        const again = await counters(page);
        assert.deepEqual([again.total, again.completed, again.noStreetview], [1, 1, 1]);
        // "Run on" still shows the workers chosen, but the retry ran here: the page says so there, not that workers
        // downloaded.
        const target = page.locator('section.dl-target');
        assert.equal(await target.locator('input[name="runTarget"][value="controller"]').isChecked(), true);
        const place = target.getByTestId('retry-place');
        assert.equal(await place.getAttribute('data-place'), 'retried');
        assert.equal(
          await place.textContent(),
          `This retry ran on this machine, not on the workers, over the failed lists the run on workers left in its folder: ${output}`,
        );
        assert.equal(await target.getByText('Workers download the panoramas', { exact: false }).count(), 0);
        await harness.screenshot(page, 'walk-distributed-retried');

        // Stopping everything from the Workers view leaves only what is true afterwards.
        await page.locator('nav a[data-view="workers"]').click();
        await page.locator('[data-testid="distributed-jobs"] tr').first().waitFor();
        await page.locator('button[data-action="stop-local"]').click();
        await page.locator('[data-testid="controller-state"][data-running="false"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        // One more poll after the stop must not bring any of it back.
        await page.waitForResponse((r) => r.url().endsWith('/api/invoke') && r.request().postData()?.includes('get_node_runtime_status'));
        await page.waitForResponse((r) => r.url().endsWith('/api/invoke') && r.request().postData()?.includes('get_distributed_jobs'));
        assert.equal(await page.getByRole('main').getByText('Service is reachable.').count(), 0);
        assert.equal(await page.locator('[data-testid="channel"]').count(), 0);
        assert.equal(await page.locator('[data-testid="workers"]').count(), 0);
        assert.equal(await page.locator('[data-testid="distributed-jobs"]').count(), 0);
        assert.equal(await page.locator('[data-testid="worker-processes"] li').count(), 0);
        await harness.screenshot(page, 'walk-workers-stopped');
      } finally {
        await harness.invoke('stop_local_service').catch(() => undefined);
      }
    },
  },

  {
    name: "Activity lists a run with its date and folder, verifies in the page's language and browses the run's folder",
    async run(harness) {
      assert.ok(harness.hasStreetView, 'this scenario needs --fake-streetview');
      const page = await harness.openView('download', 'Download');
      await page.locator('input[name="zoom"]').fill('1');
      const output = path.join(harness.home, 'downloads', 'walk-activity');
      await chooseOutputFolder(page, output);
      await page.locator('textarea[name="inlinePanoids"]').fill(ids('WALKACTIVITY', 3).join('\n'));
      await page.locator('[data-result="preflight"]').filter({ hasText: '3 to download' }).waitFor();
      await page.getByRole('button', { name: 'Start download' }).click();
      await waitForState(page, 'completed');
      const jobId = await page.locator('.dl-status').getAttribute('data-job-id');

      await page.locator('nav a[data-view="activity"]').click();
      await page.getByRole('heading', { level: 1, name: 'Activity' }).waitFor();
      const run = page.locator(`.act-run[data-run="${jobId}"]`);
      await run.waitFor();
      assert.equal(await run.locator('.act-run__name').textContent(), 'walk-activity');
      assert.equal(await run.getByTestId('run-folder').textContent(), output);
      const started = await run.getByTestId('run-started').textContent();
      assert.match(started, new RegExp(`${new Date().getFullYear()}`));
      assert.match(started, /\d{2}:\d{2}/);

      // Verification speaks the page's language, in English as in Chinese.
      const card = page.locator('section[aria-labelledby="act-verify-title"]');
      await card.getByRole('button').click();
      await card.locator('[data-count="checked"] dd').filter({ hasText: '3' }).waitFor();
      assert.deepEqual(await card.locator('dt').allTextContents(), ['Checked', 'Valid', 'Missing', 'Corrupt', 'Wrong size', 'Nearly blank']);

      // The file browser opens on the run's folder; the workspace is one click away.
      await page.locator('.files__root').filter({ hasText: output }).waitFor();
      const tree = page.locator('.files__tree');
      await tree.getByRole('button', { name: 'download_manifest.csv' }).waitFor();
      assert.equal(await tree.locator('[data-kind="image"]').count(), 3);
      await harness.screenshot(page, 'walk-activity');
      await page.locator('.files__roots button[data-root="workspace"]').click();
      await page.waitForFunction((folder) => {
        const shown = document.querySelector('.files__root')?.textContent ?? '';
        return shown.startsWith('/') && shown !== folder;
      }, output);
      await page.locator('.files__roots button[data-root="run"]').click();
      await page.locator('.files__root').filter({ hasText: output }).waitFor();

      await page.evaluate(() => localStorage.setItem('garvik.language.v1', JSON.stringify('zh')));
      await page.reload();
      await page.getByRole('heading', { level: 1, name: '活动' }).waitFor();
      const zhCard = page.locator('section[aria-labelledby="act-verify-title"]');
      await zhCard.getByRole('button').click();
      await zhCard.locator('[data-count="checked"] dd').filter({ hasText: '3' }).waitFor();
      assert.deepEqual(await zhCard.locator('dt').allTextContents(), ['已检查', '有效', '缺失', '损坏', '尺寸不符', '近乎空白']);
      assert.match(await page.locator(`.act-run[data-run="${jobId}"]`).getByTestId('run-started').textContent(), /年/);
      await harness.screenshot(page, 'walk-activity-zh');
    },
  },
];
