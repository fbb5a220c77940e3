// The Download view as a user drives it: against garvik downloading from the fake Street View server.

import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { ids, waitForState } from './steps.mjs';

const RUN_TIMEOUT_MS = 40_000;
const RESUME_IDS = 40;

function requireStreetView(harness) {
  assert.ok(harness.hasStreetView, 'the download scenarios need --fake-streetview');
}

/** The invoke requests sent since `mark` (an index into the harness's list), by command name. */
function sentSince(harness, mark, cmd) {
  return harness.invokeRequests.slice(mark).filter((body) => body.cmd === cmd);
}

function openDownloadView(harness) {
  return harness.openView('download', 'Download');
}

/** Chooses `folder` as the output folder; its parent is made first, as the server only creates the last level. */
async function chooseOutputFolder(page, folder, { makeParent = true } = {}) {
  if (makeParent) mkdirSync(path.dirname(folder), { recursive: true });
  await page.locator('button[data-choose="outputDir"]').click();
  const dialog = page.locator('.path-prompt');
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await dialog.locator('h2').textContent(), '选择目录');
  await dialog.locator('input').fill(folder);
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.locator('input[name="outputDir"]').inputValue(), folder);
}

function jobState(page) {
  return page.locator('.dl-status .dl-state');
}

async function counter(page, name) {
  return Number(await page.locator(`.dl-status [data-counter="${name}"] dd`).textContent());
}

function jpegsIn(folder) {
  return readdirSync(folder).filter((name) => name.endsWith('.jpg'));
}

export const downloadScenarios = [
  {
    name: 'a new user downloads three ids: input check, output folder prompt, progress to completed, newest image',
    async run(harness) {
      requireStreetView(harness);
      const context = await harness.newContext();
      const page = await context.newPage();
      await page.goto(`${harness.base}/`);
      await page.getByRole('button', { name: /Quick Start/ }).click();
      await page.waitForURL(`${harness.base}/`);
      await page.locator('nav a[data-view="download"]').click();
      await page.getByRole('heading', { level: 1, name: 'Download' }).waitFor();
      await page.locator('input[name="zoom"]').fill('1');
      await harness.screenshot(page, 'download-empty');

      // Typing the ids sends one parse and one preflight, once the typing has stopped.
      const mark = harness.invokeRequests.length;
      const three = ['QUICKSTART00000000000A', 'QUICKSTART00000000000B', 'QUICKSTART00000000000C'];
      await page.locator('textarea[name="inlinePanoids"]').pressSequentially(three.join('\n'), { delay: 15 });
      await page.locator('[data-result="parse"]').filter({ hasText: 'Inputs: 3 ids, 0 duplicates, 0 invalid' }).waitFor();
      await page.locator('[data-result="preflight"]').filter({ hasText: 'Preflight: 3 ids, 3 to download' }).waitFor();
      assert.equal(sentSince(harness, mark, 'parse_panoids').length, 1);
      assert.equal(sentSince(harness, mark, 'preflight_download').length, 1);
      assert.equal(sentSince(harness, mark, 'parse_panoids')[0].args.config.inlinePanoids, three.join('\n'));

      // A folder whose parent is missing would be refused by the server: the page does not offer the start.
      await chooseOutputFolder(page, path.join(harness.home, 'no-such-parent', 'out'), { makeParent: false });
      await page.locator('[data-output-status="blocked"]').filter({ hasText: 'Parent directory does not exist.' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Start download' }).isDisabled(), true);

      // A folder whose .garvik is a file of the user's cannot keep a job's records: the page says what to do.
      const cluttered = path.join(harness.home, 'downloads', 'cluttered');
      mkdirSync(cluttered, { recursive: true });
      writeFileSync(path.join(cluttered, '.garvik'), 'mine');
      await chooseOutputFolder(page, cluttered);
      const refusal = `${cluttered}/.garvik is not a plain folder; Garvik keeps this folder's job records and name ` +
        'claims there: move it away, or choose another output folder';
      await page.locator('[data-output-status="blocked"]').filter({ hasText: refusal }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Start download' }).isDisabled(), true);
      await harness.screenshot(page, 'download-records-folder-is-a-file');

      const output = path.join(harness.home, 'downloads', 'quick-start');
      await chooseOutputFolder(page, output);
      await page.locator('[data-output-status="creatable"]').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Resume' }).isDisabled(), true, 'nothing to resume yet');
      await harness.screenshot(page, 'download-checked');

      await page.getByRole('button', { name: 'Start download' }).click();
      await waitForState(page, 'completed');
      assert.equal(await counter(page, 'total'), 3);
      assert.equal(await counter(page, 'completed'), 3);
      assert.equal(await counter(page, 'success'), 3);
      assert.equal(await page.locator('.dl-progress').getAttribute('aria-valuenow'), '100');
      await page.locator('.run-badge').filter({ hasText: '100%' }).waitFor();
      const preview = page.locator('.dl-preview img');
      await preview.waitFor();
      assert.match(await preview.getAttribute('src'), /^data:image\/jpeg;base64,\/9j\//);
      assert.equal(await preview.evaluate((img) => img.complete && img.naturalWidth > 0), true);
      assert.equal(jpegsIn(output).length, 3);
      await harness.screenshot(page, 'download-completed');

      // The run is kept among the recent tasks.
      const tasks = await page.evaluate(() => JSON.parse(localStorage.getItem('garvik.recentTasks.v1') ?? '[]'));
      assert.equal(tasks[0]?.kind, 'image');
      assert.equal(tasks[0]?.stateKey, 'completed');
      assert.equal(tasks[0]?.statistics.success, 3);

      // A reload shows the same run again, as it ended.
      const jobId = await page.locator('.dl-status').getAttribute('data-job-id');
      await page.reload();
      await page.locator(`.dl-status[data-job-id="${jobId}"] .dl-state[data-state="completed"]`).waitFor();
      assert.equal(await counter(page, 'success'), 3);
    },
  },

  {
    name: 'a cancelled run shows "cancelling" before the server answers, then resumes to completion',
    async run(harness) {
      requireStreetView(harness);
      const page = await openDownloadView(harness);
      // One panorama at a time, so that the run lasts long enough (some seconds) to be cancelled half-way.
      await page.locator('input[name="zoom"]').fill('2');
      await page.getByLabel('Choose parallelism automatically').uncheck();
      await page.locator('input[name="workers"]').fill('1');
      const output = path.join(harness.home, 'downloads', 'cancel-resume');
      await chooseOutputFolder(page, output);
      await page.locator('textarea[name="inlinePanoids"]').fill(ids('CANCELRESUME', RESUME_IDS).join('\n'));
      await page.locator('[data-result="preflight"]').filter({ hasText: `${RESUME_IDS} to download` }).waitFor();

      // The cancel request is held in the browser until the page has been looked at.
      let release;
      const released = new Promise((resolve) => {
        release = resolve;
      });
      let cancelSent;
      const cancelSeen = new Promise((resolve) => {
        cancelSent = resolve;
      });
      await page.route('**/api/invoke', async (route) => {
        if (JSON.parse(route.request().postData() ?? '{}').cmd === 'cancel_job') {
          cancelSent();
          await released;
        }
        await route.fallback();
      });

      await page.getByRole('button', { name: 'Start download' }).click();
      await waitForState(page, 'running');
      await page.getByRole('button', { name: 'Cancel' }).click();
      await cancelSeen;
      assert.equal(await jobState(page).getAttribute('data-state'), 'cancelling');
      assert.match(await jobState(page).textContent(), /^Cancelling/);
      await harness.screenshot(page, 'download-cancelling');
      const cancelReply = page.waitForResponse((r) => r.url().endsWith('/api/invoke') && r.request().postData().includes('cancel_job'));
      release();
      assert.equal((await cancelReply).status(), 200);
      await waitForState(page, "cancelled");
      const done = await counter(page, 'success');
      assert.ok(done < RESUME_IDS, `the run was cancelled after ${done} of ${RESUME_IDS}`);
      // Whatever the cancel cut short is counted as such, so the counters add up.
      const completed = await counter(page, 'completed');
      const cancelled = (await page.locator('.dl-status [data-counter="cancelled"]').count()) > 0 ? await counter(page, 'cancelled') : 0;
      assert.equal(completed, done + cancelled);
      await harness.screenshot(page, 'download-cancelled');

      // The finished run is checked again, and the checkpoint it left can be resumed.
      await page.locator('[data-result="resumable"]').waitFor();
      const mark = harness.invokeRequests.length;
      await page.getByRole('button', { name: 'Resume' }).click();
      await waitForState(page, 'completed');
      assert.equal(sentSince(harness, mark, 'resume_download').length, 1);
      assert.equal(sentSince(harness, mark, 'start_download').length, 0);
      assert.equal(jpegsIn(output).length, RESUME_IDS);
      await harness.screenshot(page, 'download-resumed');
    },
  },

  {
    name: 'failed ids are retried as a new job over the failed list of the shown one',
    async run(harness) {
      requireStreetView(harness);
      const page = await openDownloadView(harness);
      await page.locator('input[name="zoom"]').fill('1');
      await page.getByLabel('Metadata retries').fill('0');
      await chooseOutputFolder(page, path.join(harness.home, 'downloads', 'retry'));
      await page.locator('textarea[name="inlinePanoids"]').fill(['RETRYGOOD0000000000001', 'missingRETRY0001', 'missingRETRY0002'].join('\n'));
      await page.locator('[data-result="preflight"]').filter({ hasText: '3 to download' }).waitFor();

      await page.getByRole('button', { name: 'Start download' }).click();
      await waitForState(page, 'completed');
      const firstJob = await page.locator('.dl-status').getAttribute('data-job-id');
      assert.equal(await counter(page, 'success'), 1);
      // The fake answers 404 for these: no imagery, listed in the job's failed list.
      assert.equal(await counter(page, 'noStreetview'), 2);
      await page.getByTestId('failed-ids').filter({ hasText: 'missingRETRY0001' }).waitFor();
      assert.deepEqual((await page.getByTestId('failed-ids').locator('li').allTextContents()).sort(), ['missingRETRY0001', 'missingRETRY0002']);
      await harness.screenshot(page, 'download-with-failures');

      const mark = harness.invokeRequests.length;
      await page.getByRole('button', { name: 'Retry failed' }).click();
      await page.locator(`.dl-status:not([data-job-id="${firstJob}"])`).waitFor();
      const [retry] = sentSince(harness, mark, 'retry_failed');
      assert.equal(retry.args.jobId, firstJob);
      assert.deepEqual(retry.args.retryCategories, []);
      await page.locator('.dl-status .dl-state:is([data-state="completed"], [data-state="failed"])').waitFor({ timeout: RUN_TIMEOUT_MS });
      assert.equal(await counter(page, 'total'), 2);
      await harness.screenshot(page, 'download-retried');
    },
  },

  {
    name: 'a run whose record files could not all be written keeps its state but shows the record incomplete, here and in Activity',
    async run(harness) {
      requireStreetView(harness);
      // A folder where the run summary belongs: its write fails as on a full disk, and the run goes on.
      const output = path.join(harness.home, 'downloads', 'record-incomplete');
      const summary = path.join(output, 'download_run_summary.json');
      mkdirSync(summary, { recursive: true });
      const page = await openDownloadView(harness);
      await page.locator('input[name="zoom"]').fill('1');
      await chooseOutputFolder(page, output);
      await page.locator('textarea[name="inlinePanoids"]').fill('RECORDGOOD000000000001');
      await page.locator('[data-result="preflight"]').filter({ hasText: '1 to download' }).waitFor();
      await page.getByRole('button', { name: 'Start download' }).click();
      await waitForState(page, 'completed');
      assert.equal(await counter(page, 'success'), 1);
      await page.getByTestId('record-incomplete').filter({ hasText: 'record incomplete' }).waitFor();
      const lines = await page.locator('[data-testid="record-errors"] li').evaluateAll((items) =>
        items.map((item) => [item.getAttribute('data-record-file'), item.textContent]),
      );
      assert.equal(lines.length, 1, JSON.stringify(lines));
      assert.equal(lines[0][0], 'runSummary');
      assert.ok(lines[0][1].startsWith(`Run summary not written: ${summary}: `), lines[0][1]);
      // The manifest was written, so it is still shown as the run's.
      await page.locator('.dl-paths-list dd').filter({ hasText: path.join(output, 'download_manifest.csv') }).waitFor();
      await harness.screenshot(page, 'download-record-incomplete');

      const jobId = await page.locator('.dl-status').getAttribute('data-job-id');
      await page.locator('nav a[data-view="activity"]').click();
      await page.locator(`.act-run[data-run="${jobId}"]`).filter({ hasText: 'record incomplete' }).waitFor();
    },
  },

  {
    name: 'an unknown template token and a bad bounding box block the start with their messages',
    async run(harness) {
      const page = await openDownloadView(harness);
      const mark = harness.invokeRequests.length;
      const start = page.getByRole('button', { name: 'Start download' });
      await chooseOutputFolder(page, path.join(harness.home, 'downloads', 'blocked'));
      await page.locator('textarea[name="inlinePanoids"]').fill('BLOCKED000000000000001');
      await page.waitForFunction(() => !document.querySelector('.dl-actions .button--primary').disabled);

      const template = page.locator('input[name="namingTemplate"]');
      const original = await template.inputValue();
      await template.fill('{foo}_{panoid}.jpg');
      await page.locator('[data-problem="tokens"]').filter({ hasText: 'Unknown file name token: {foo}' }).waitFor();
      assert.equal(await start.isDisabled(), true);
      await harness.screenshot(page, 'download-unknown-token');
      await template.fill(original);
      await page.locator('[data-problem="tokens"]').waitFor({ state: 'detached' });

      await page.getByLabel('Image source').selectOption('mapillary');
      for (const [name, value] of [['west', '10'], ['south', '0'], ['east', '5'], ['north', '1']]) {
        await page.locator(`.dl-bbox input[name="${name}"]`).fill(value);
      }
      await page.locator('[data-problem="bbox"]').filter({ hasText: 'Invalid bounding box' }).waitFor();
      assert.equal(await start.isDisabled(), true);
      await harness.screenshot(page, 'download-bad-bbox');
      await start.click({ force: true });
      assert.equal(sentSince(harness, mark, 'start_download').length, 0);
    },
  },
];
