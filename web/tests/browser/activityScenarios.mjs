// The Activity view, the workspace file browser, the panorama viewer and the profile files, as a user drives
// them: against garvik downloading from the fake Street View server.

import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { answerPrompt } from './steps.mjs';

const RUN_TIMEOUT_MS = 40_000;

function openView(harness, view, title) {
  return harness.openView(view, title);
}

function toast(page, text) {
  return page.locator('.toast .toast__text').filter({ hasText: text });
}

async function datasetRows(page) {
  return page.locator('.act-table tbody tr').count();
}

async function waitForRows(page, count) {
  await page.locator('.act-dataset[data-busy="false"] [data-counter="rows"] dd').filter({ hasText: new RegExp(`^${count}$`) }).waitFor();
  await page.waitForFunction((n) => document.querySelectorAll('.act-table tbody tr').length === n, count);
}

/** A small sample of the viewer's canvas: enough to tell a drawn view from a blank one, and one view from another. */
function sampleCanvas(page) {
  return page.evaluate(() => {
    const source = document.querySelector('.viewer__sphere canvas');
    const copy = document.createElement('canvas');
    copy.width = 32;
    copy.height = 24;
    const context = copy.getContext('2d');
    context.drawImage(source, 0, 0, copy.width, copy.height);
    return Array.from(context.getImageData(0, 0, copy.width, copy.height).data);
  });
}

export const datasetScenarios = [
  {
    name: 'after a run of five ids (one failing) the Activity view browses, filters, verifies, exports and views it',
    async run(harness) {
      assert.ok(harness.hasStreetView, 'this scenario needs --fake-streetview');
      const page = await openView(harness, 'download', 'Download');
      await page.locator('input[name="zoom"]').fill('1');
      await page.getByLabel('Metadata retries').fill('0');
      const output = path.join(harness.home, 'downloads', 'activity');
      mkdirSync(path.dirname(output), { recursive: true });
      await page.locator('button[data-choose="outputDir"]').click();
      await answerPrompt(page, output);
      const ids = ['ACTIVITY00000000000001', 'ACTIVITY00000000000002', 'ACTIVITY00000000000003', 'ACTIVITY00000000000004', 'missingACTIVITY01'];
      await page.locator('textarea[name="inlinePanoids"]').fill(ids.join('\n'));
      await page.locator('[data-result="preflight"]').filter({ hasText: '5 to download' }).waitFor();
      await page.getByRole('button', { name: 'Start download' }).click();
      await page.locator('.dl-status .dl-state[data-state="completed"]').waitFor({ timeout: RUN_TIMEOUT_MS });

      await page.locator('nav a[data-view="activity"]').click();
      await page.getByRole('heading', { level: 1, name: 'Activity' }).waitFor();
      assert.equal(await page.getByTestId('shown-manifest').textContent(), path.join(output, 'download_manifest.csv'));
      await waitForRows(page, 5);
      assert.equal(await page.locator('.act-dataset [data-counter="success"] dd').textContent(), '4');
      assert.equal(await page.locator('.act-dataset [data-counter="failed"] dd').textContent(), '1');
      await harness.screenshot(page, 'activity-dataset');

      await page.locator('select[name="status"]').selectOption('failed');
      await waitForRows(page, 1);
      assert.equal(await page.locator('.act-table tbody tr').getAttribute('data-panoid'), 'missingACTIVITY01');

      // The filtered rows go to the csv the user names; its id list lands beside it.
      await page.getByRole('button', { name: 'Export selection…' }).click();
      const csv = path.join(output, 'dataset-selection.csv');
      await answerPrompt(page, csv, csv);
      await toast(page, `1 rows exported to ${csv}`).waitFor();
      const table = readFileSync(csv, 'utf8').trimEnd().split('\n');
      assert.equal(table.length, 2);
      assert.match(table[0], /^provider,source_id,/);
      assert.equal(readFileSync(path.join(output, 'dataset-selection.txt'), 'utf8'), 'missingACTIVITY01\n');

      await page.getByRole('button', { name: 'Verify outputs' }).click();
      await toast(page, 'valid: 4 / 4').waitFor();
      assert.equal(await page.locator('.act-verify [data-count="checked"] dd').textContent(), '4');

      await page.getByRole('button', { name: 'Export diagnostics' }).click();
      const written = toast(page, /Diagnostics written to .*garvik-diagnostics-\d{8}-\d{6}\.json$/);
      await written.waitFor();
      const bundle = await page.getByTestId('diagnostics-path').textContent();
      assert.ok(existsSync(bundle), bundle);
      assert.equal(JSON.parse(readFileSync(bundle, 'utf8')).uiContext.activeView, 'activity');

      // An image removed behind the page's back is found by "missing files only" and flagged, not opened.
      await page.locator('select[name="status"]').selectOption('all');
      await waitForRows(page, 5);
      const gone = await page.locator('.act-table tbody tr[data-panoid="ACTIVITY00000000000002"] td.act-file').getAttribute('title');
      rmSync(gone);
      await page.getByLabel('Missing files only').check();
      await waitForRows(page, 1);
      assert.equal(await page.locator('.act-table tbody tr').getAttribute('data-panoid'), 'ACTIVITY00000000000002');
      await page.getByTestId('row-file-missing').waitFor();
      await harness.screenshot(page, 'activity-missing-file');

      // A panorama opens on the sphere; dragging turns the view.
      await page.getByLabel('Missing files only').uncheck();
      await waitForRows(page, 5);
      await page.locator('.act-table tbody tr[data-panoid="ACTIVITY00000000000001"]').getByRole('button', { name: 'Open' }).click();
      const sphere = page.locator('.viewer__sphere');
      await sphere.locator('canvas').waitFor();
      const before = await sampleCanvas(page);
      const distinct = new Set();
      for (let i = 0; i < before.length; i += 4) distinct.add(before.slice(i, i + 3).join(','));
      assert.ok(before.some((value, i) => i % 4 !== 3 && value > 16), 'the canvas is not blank');
      await harness.screenshot(page, 'viewer-panorama');
      const box = await sphere.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 - 400, box.y + box.height / 2 + 60, { steps: 8 });
      await page.mouse.up();
      assert.equal(await sphere.getAttribute('data-yaw'), '48.00');
      assert.equal(await sphere.getAttribute('data-pitch'), '7.20');
      assert.notDeepEqual(await sampleCanvas(page), before, 'the drawn view changed with the drag');
      await page.mouse.wheel(0, -400);
      await page.waitForFunction(() => document.querySelector('.viewer__sphere')?.dataset.fov === '56.00');
      await harness.screenshot(page, 'viewer-dragged');
      await page.keyboard.press('Escape');
      await page.locator('.viewer').waitFor({ state: 'detached' });
    },
  },

];

export const activityScenarios = [
  {
    name: 'the workspace file browser edits a text file, opens an image in the viewer, hides dot files and refuses an oversized image',
    async run(harness) {
      const page = await openView(harness, 'activity', 'Activity');
      const rootLabel = page.locator('.files__root');
      await page.waitForFunction(() => document.querySelector('.files__root')?.textContent?.startsWith('/'));
      const workspace = await rootLabel.textContent();
      mkdirSync(path.join(workspace, 'notes'), { recursive: true });
      writeFileSync(path.join(workspace, 'notes', 'readme.txt'), 'first line\n');
      writeFileSync(path.join(workspace, '.hidden.txt'), 'not listed');
      const big = path.join(workspace, 'huge.png');
      writeFileSync(big, '');
      truncateSync(big, 30 * 1024 * 1024);

      await page.getByRole('button', { name: 'Refresh' }).last().click();
      const tree = page.locator('.files__tree');
      await tree.getByRole('button', { name: /notes/ }).click();
      await tree.getByRole('button', { name: 'readme.txt' }).click();
      const editor = page.getByRole('textbox', { name: 'readme.txt' });
      await editor.waitFor();
      assert.equal(await editor.inputValue(), 'first line\n');
      assert.equal(await tree.getByRole('button', { name: '.hidden.txt' }).count(), 0);

      await editor.fill('first line\nsecond line\n');
      await page.locator('.files__pane').getByText('Unsaved changes').waitFor();
      // Leaving with unsaved changes asks first; declining keeps the edit.
      page.once('dialog', (dialog) => {
        assert.equal(dialog.message(), 'This file has unsaved changes. Close anyway?');
        void dialog.dismiss();
      });
      await page.locator('.files__pane').getByRole('button', { name: 'Close' }).click();
      assert.equal(await editor.inputValue(), 'first line\nsecond line\n');
      await page.locator('.files__pane').getByRole('button', { name: 'Save' }).click();
      await toast(page, 'Saved ').waitFor();
      assert.equal(readFileSync(path.join(workspace, 'notes', 'readme.txt'), 'utf8'), 'first line\nsecond line\n');
      await harness.screenshot(page, 'files-saved');

      // An image of the workspace opens in the panorama viewer.
      const downloaded = path.join(harness.home, 'downloads', 'quick-start');
      const [jpeg] = readdirSync(downloaded).filter((name) => name.endsWith('.jpg'));
      copyFileSync(path.join(downloaded, jpeg), path.join(workspace, 'notes', 'pano.jpg'));
      await page.getByRole('button', { name: 'Refresh' }).last().click();
      await tree.getByRole('button', { name: 'pano.jpg' }).click();
      await page.locator('.files__image').waitFor();
      await page.locator('.files__pane').getByRole('button', { name: 'Open in viewer' }).click();
      await page.locator('.viewer__stage[data-projection="panorama"] .viewer__sphere canvas').waitFor();
      await page.locator('.viewer').getByRole('button', { name: 'Close' }).click();
      await page.locator('.viewer').waitFor({ state: 'detached' });

      const mark = harness.invokeRequests.length;
      await tree.getByRole('button', { name: 'huge.png' }).click();
      await page.getByTestId('file-too-large').filter({ hasText: '30.0 MB' }).waitFor();
      assert.equal(harness.invokeRequests.slice(mark).filter((body) => body.cmd === 'read_preview_image').length, 0);
    },
  },

  {
    name: 'a profile is saved, renamed, exported to a file and imported again',
    async run(harness) {
      const page = await openView(harness, 'preferences', 'Preferences');
      await page.getByLabel('Save current settings as a profile').fill('Night Run');
      await page.getByRole('button', { name: 'Save current settings as a profile' }).click();
      const saved = page.locator('.profile').filter({ hasText: 'Night Run' });
      await saved.waitFor();

      page.once('dialog', (dialog) => void dialog.accept('Night Run B'));
      await saved.getByRole('button', { name: 'Rename' }).click();
      const renamed = page.locator('.profile').filter({ hasText: 'Night Run B' });
      await renamed.waitFor();

      const folder = path.join(harness.home, 'profiles');
      mkdirSync(folder, { recursive: true });
      const file = path.join(folder, 'night.json');
      // A bare file name would leave the server guessing the folder: the page asks for a full path instead.
      await renamed.getByRole('button', { name: 'Export' }).click();
      const dialog = page.locator('.path-prompt');
      await dialog.waitFor({ state: 'visible' });
      assert.match(await dialog.locator('input').inputValue(), /^\/.*\/exports\/night-run\.json$/);
      await answerPrompt(page, 'night.json');
      await toast(page, 'night.json is not a full path on the server.').waitFor();

      await renamed.getByRole('button', { name: 'Export' }).click();
      await answerPrompt(page, file);
      await toast(page, `Profile written to ${file}`).waitFor();
      const exported = JSON.parse(readFileSync(file, 'utf8'));
      assert.equal(exported.name, 'Night Run B');
      assert.equal(exported.id, 'night-run');

      const missing = path.join(folder, 'missing.json');
      await page.getByRole('button', { name: 'Import profile…' }).click();
      await answerPrompt(page, missing);
      await toast(page, `The profile could not be imported: ${missing} could not be read: No such file or directory`).waitFor();

      await page.getByRole('button', { name: 'Import profile…' }).click();
      await answerPrompt(page, file);
      await toast(page, 'Imported profile Night Run B').waitFor();
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('garvik.profiles.v1') ?? '[]'));
      assert.deepEqual(
        stored.map((profile) => [profile.id, profile.kind]),
        [
          ['night-run', 'custom'],
          ['night-run-2', 'custom'],
        ],
      );
      assert.deepEqual(readdirSync(folder), ['night.json']);

      // In a browser the help link cannot open a window on the server; the page answers with its own guide.
      await page.locator('nav a[data-view="about"]').click();
      await page.getByRole('button', { name: 'Help' }).click();
      await page.getByTestId('about-help').getByRole('link', { name: 'Download' }).waitFor();
    },
  },
];
