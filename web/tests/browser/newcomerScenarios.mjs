// The first minutes of someone who has never used Garvik: nothing set up, every default as it is offered, each
// step the one the page suggests.

import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { GRAPH_IMAGES, GRAPH_TOKEN } from './graphFixture.mjs';
import { shown } from './steps.mjs';

const RUN_TIMEOUT_MS = 40_000;
const ACTION_TIMEOUT_MS = 30_000;

// West, south, east and north around the fake Graph API's six images.
const GRAPH_BOUNDS = [['west', '9.9'], ['south', '29.9'], ['east', '10.6'], ['north', '30.6']];

async function typeBounds(page, bounds) {
  for (const [side, value] of bounds) await page.getByLabel(side[0].toUpperCase() + side.slice(1), { exact: true }).fill(value);
}

/** Points the shared garvik's job form at the fake Graph API, as a user would in the Download view. */
async function useMapillary(page) {
  await page.locator('nav a[data-view="download"]').click();
  await page.getByLabel('Image source').selectOption('mapillary');
  await page.getByLabel('Mapillary access token').fill(GRAPH_TOKEN);
}

export const newcomerScenarios = [
  {
    name: 'a newcomer with an empty home goes Quick Start, Download, five ids, Start with every default untouched, to "Completed" with five images on disk',
    async run(harness) {
      assert.ok(harness.hasStreetView, 'this scenario needs --fake-streetview');
      const garvik = await harness.freshGarvik();
      const workspace = path.join(garvik.home, 'Garvik', 'workspace');
      assert.equal(existsSync(path.join(garvik.home, 'Garvik')), false);

      const context = await harness.newContext();
      const page = await context.newPage();
      await page.goto(`${garvik.base}/`);
      await page.getByRole('button', { name: /Quick Start/ }).click();
      await page.getByRole('heading', { level: 1, name: 'Area' }).waitFor();
      await page.locator('nav a[data-view="download"]').click();
      await page.getByRole('heading', { level: 1, name: 'Download' }).waitFor();
      const output = path.join(workspace, 'images');
      assert.equal(await page.locator('input[name="outputDir"]').inputValue(), output);

      const ids = ['NEWCOMER0000000000000A', 'NEWCOMER0000000000000B', 'NEWCOMER0000000000000C', 'NEWCOMER0000000000000D', 'NEWCOMER0000000000000E'];
      await page.locator('textarea[name="inlinePanoids"]').pressSequentially(ids.join('\n'), { delay: 5 });
      await page.locator('[data-result="preflight"]').filter({ hasText: 'Preflight: 5 ids, 5 to download' }).waitFor();
      // The proposed folder's workspace now exists, so the check finds nothing in the way.
      await page.locator('[data-output-status="ready"]').waitFor();
      assert.equal(existsSync(path.join(workspace, 'workspace.json')), true);
      assert.equal(await page.locator('[data-hint]').count(), 0);
      const start = page.getByRole('button', { name: 'Start download' });
      assert.equal(await start.isDisabled(), false);
      await harness.screenshot(page, 'newcomer-download-checked');

      await start.click();
      await page.locator('.dl-status .dl-state[data-state="completed"]').waitFor({ timeout: RUN_TIMEOUT_MS });
      assert.equal(await page.locator('.dl-status [data-counter="success"] dd').textContent(), '5');
      const images = readdirSync(output).filter((name) => name.endsWith('.jpg'));
      assert.deepEqual(images.map((name) => name.split('_')[0]).sort(), ids);
      await harness.screenshot(page, 'newcomer-download-completed');

      // A folder that cannot be made as it is gets the one line saying what to do.
      await page.locator('input[name="outputDir"]').fill(path.join(garvik.home, 'nowhere', 'out'));
      await page.locator('[data-output-status="blocked"]').waitFor();
      await page.locator('[data-output-step="parent"]').filter({ hasText: 'Create the folder that holds it first, or choose another output folder with "Choose…".' }).waitFor();
      assert.equal(await start.isDisabled(), true);
    },
  },

  {
    name: 'typed bounds are the region without "Apply": a project fetches them, and its run is named after its folder',
    async run(harness) {
      assert.ok(harness.hasGraphApi, 'this scenario needs --fake-streetview and --fake-graph-api');
      const page = await harness.openView('download', 'Download');
      await useMapillary(page);
      await page.locator('nav a[data-view="metadata"]').click();
      await page.getByRole('heading', { level: 1, name: 'Projects' }).waitFor();

      const folder = path.join(harness.home, 'projects', 'typed');
      await page.getByLabel('Project folder').fill(folder);
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await shown(page, page.getByTestId('record-count').filter({ hasText: /^0$/ }));

      await page.locator('select[name="region-mode"]').selectOption('bounds');
      await typeBounds(page, GRAPH_BOUNDS);
      await page.getByTestId('region-area').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Apply' }).count(), 0);
      await harness.screenshot(page, 'project-typed-bounds');
      await page.getByRole('button', { name: 'Fetch metadata of the region' }).click();
      await shown(page, page.getByTestId('record-count').filter({ hasText: new RegExp(`^${GRAPH_IMAGES.length}$`) }));
      const fetched = harness.invokeRequests.findLast((body) => body.args?.request?.action === 'session_fetch').args.request;
      assert.deepEqual(fetched.boundsCoordinates, [[9.9, 29.9], [10.6, 29.9], [10.6, 30.6], [9.9, 30.6]]);

      // Without a name, the run is called what its folder is called.
      assert.equal(await page.getByLabel('Download name').getAttribute('placeholder'), 'Blank: same as its folder');
      await page.getByRole('button', { name: 'Prepare and start' }).click();
      await shown(page, page.locator('[data-testid="download-state"][data-state="completed"]'));
      const row = page.locator('[data-testid="download-runs"] tr[data-run="run-0001"]');
      await row.waitFor();
      assert.deepEqual(await row.locator('td').evaluateAll((cells) => cells.slice(0, 2).map((cell) => cell.textContent)), ['run-0001', 'run-0001']);
      const session = JSON.parse(readFileSync(path.join(folder, 'session.json'), 'utf8'));
      assert.deepEqual(session.downloads.map((entry) => [entry.id, entry.name, path.basename(entry.outputDir)]), [['run-0001', 'run-0001', 'run-0001']]);
      await harness.screenshot(page, 'project-typed-bounds-downloaded');
    },
  },

  {
    name: 'Area: typed bounds are collected into a bare name, saved as JSON in the workspace, shown on the map and read by the Download view',
    async run(harness) {
      assert.ok(harness.hasGraphApi, 'this scenario needs --fake-streetview and --fake-graph-api');
      const page = await harness.openView('download', 'Download');
      await useMapillary(page);
      await page.locator('nav a[data-view="area"]').click();
      await page.getByRole('heading', { level: 1, name: 'Area' }).waitFor();
      await page.locator('select[name="region-mode"]').selectOption('bounds');
      await typeBounds(page, GRAPH_BOUNDS);

      // A name the Download view would read as another format is refused before anything is fetched.
      const mark = harness.invokeRequests.length;
      await page.getByRole('button', { name: 'Collect…' }).click();
      const prompt = page.locator('.path-prompt');
      await prompt.waitFor();
      const proposed = await prompt.locator('input').inputValue();
      const metadataFolder = path.join(harness.home, 'Garvik', 'workspace', 'metadata');
      assert.match(proposed, new RegExp(`^${metadataFolder}/garvik-metadata-\\d{4}-\\d{2}-\\d{2}\\.json$`));
      await prompt.locator('input').fill('area.csv');
      await page.keyboard.press('Enter');
      await page.locator('.pv-error').filter({ hasText: 'The collected metadata is a JSON file: choose a name ending in ".json", or one without an extension.' }).waitFor();
      assert.equal(harness.invokeRequests.slice(mark).some((body) => body.args?.request?.action === 'quick_fetch'), false);

      await page.getByRole('button', { name: 'Collect…' }).click();
      await prompt.waitFor();
      await prompt.locator('input').fill('my area');
      await page.keyboard.press('Enter');
      const output = path.join(metadataFolder, 'my area.json');
      await shown(page, page.getByTestId('quick-result').filter({ hasText: `${GRAPH_IMAGES.length} records written to ${output}` }));
      assert.equal(JSON.parse(readFileSync(output, 'utf8')).length, GRAPH_IMAGES.length);
      await page.waitForFunction((count) => document.querySelector('.pm-map')?.getAttribute('data-points') === String(count), GRAPH_IMAGES.length);
      await harness.screenshot(page, 'area-collected');

      await page.getByRole('link', { name: 'Open the download form' }).click();
      await page.getByRole('heading', { level: 1, name: 'Download' }).waitFor();
      await page.getByText(output, { exact: true }).waitFor();
      await page.locator('[data-result="preflight"]').filter({ hasText: `Preflight: ${GRAPH_IMAGES.length} ids` }).waitFor();
    },
  },
];
