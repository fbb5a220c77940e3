// Where the Project and Area tools put what they write, and what the map shows: a region saved into the project as
// the dialog proposes it, and into the workspace with no project open (as a profile export is), a bare file name
// typed in a save dialog kept beside what it belongs to, typed bounds drawn on the map and brought into view.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { goTo, typeBounds } from './steps.mjs';

const BOUNDS = [['west', '8.5'], ['south', '47.1'], ['east', '8.6'], ['north', '47.2']];

/** Answers the path prompt: the proposed path as it stands, or `typed` in its place. */
async function answerPrompt(page, typed = null) {
  const dialog = page.locator('.path-prompt');
  await dialog.waitFor({ state: 'visible' });
  const field = dialog.locator('input');
  const proposed = await field.inputValue();
  if (typed !== null) await field.fill(typed);
  await field.press('Enter');
  return proposed;
}

/**
 * The drawn region lies inside the map and fills a good part of it, so the map shows it rather than the world
 * (where a box of a tenth of a degree is smaller than a pixel).
 */
async function assertRegionInView(page) {
  const outline = page.locator('.pm-map path.pm-region');
  await outline.waitFor();
  await page.waitForFunction(() => {
    const map = document.querySelector('.pm-map')?.getBoundingClientRect();
    const box = document.querySelector('.pm-map path.pm-region')?.getBoundingClientRect();
    return map && box && box.left >= map.left && box.right <= map.right && box.top >= map.top && box.bottom <= map.bottom
      && (box.width > map.width / 4 || box.height > map.height / 4);
  }, null, { timeout: 10_000 });
}

export const areaToolScenarios = [
  {
    name: "on a newcomer's garvik, a profile export and Save region… with no project open write their files where the dialogs propose, as they stand",
    async run(harness) {
      const garvik = await harness.freshGarvik();
      const exports = path.join(garvik.home, 'Garvik', 'workspace', 'exports');
      const page = await harness.openView('preferences', 'Preferences', { base: garvik.base, viewport: { width: 1280, height: 800 } });
      // Nothing has made the workspace yet: a profile export proposed there must make it first.
      await page.locator('.profile').filter({ hasText: 'Balanced' }).getByRole('button', { name: 'Export' }).click();
      const profile = path.join(exports, 'balanced.json');
      assert.equal(await answerPrompt(page), profile);
      await page.locator('.toast').filter({ hasText: `Profile written to ${profile}` }).waitFor();
      assert.equal(JSON.parse(readFileSync(profile, 'utf8')).id, 'balanced');
      await harness.screenshot(page, 'profile-exported-as-proposed');

      // With no project open, a region is proposed in the same workspace rather than under a bare name.
      await goTo(page, 'metadata', 'Projects');
      await typeBounds(page, BOUNDS);
      await page.getByRole('button', { name: 'Save region…' }).click();
      const region = path.join(exports, 'garvik-region.geojson');
      assert.equal(await answerPrompt(page), region);
      await page.locator('.pv-notice').filter({ hasText: `Saved ${region}` }).waitFor();
      assert.deepEqual(JSON.parse(readFileSync(region, 'utf8')).features[0].geometry.coordinates[0][0], [8.5, 47.1]);
      await harness.screenshot(page, 'region-saved-without-project');
    },
  },
  {
    name: 'Save region proposes the file in the project folder, and a bare name typed there lands there too',
    async run(harness) {
      const page = await harness.openView('metadata', 'Projects');
      await typeBounds(page, BOUNDS);
      const folder = path.join(harness.home, 'projects', 'saved-region');
      mkdirSync(path.dirname(folder), { recursive: true });
      await page.locator('input[name="project-folder"]').fill(folder);
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await page.waitForFunction(() => document.querySelector('input[aria-label="Project name"]')?.value === 'saved-region');
      await assertRegionInView(page);

      await page.getByRole('button', { name: 'Save region…' }).click();
      const proposed = await answerPrompt(page);
      const expected = path.join(folder, 'garvik-region.geojson');
      assert.equal(proposed, expected);
      await page.locator('.pv-notice').filter({ hasText: `Saved ${expected}` }).waitFor();
      const saved = JSON.parse(readFileSync(expected, 'utf8'));
      assert.deepEqual(saved.features[0].geometry.coordinates[0][0], [8.5, 47.1]);
      await harness.screenshot(page, 'region-saved-in-project');

      await page.getByRole('button', { name: 'Save region…' }).click();
      await answerPrompt(page, 'second.geojson');
      await page.locator('.pv-notice').filter({ hasText: `Saved ${path.join(folder, 'second.geojson')}` }).waitFor();
      assert.ok(existsSync(path.join(folder, 'second.geojson')));
    },
  },
  {
    name: 'typed bounds in the Area view draw their box and bring it into view',
    async run(harness) {
      const page = await harness.openView('area', 'Area');
      assert.equal(await page.locator('.pm-map').getAttribute('data-region'), 'no');
      await typeBounds(page, BOUNDS);
      assert.equal(await page.locator('.pm-map').getAttribute('data-region'), 'yes');
      await assertRegionInView(page);
      await harness.screenshot(page, 'area-typed-bounds');

      // Clearing the region takes the box off the map.
      await page.getByRole('button', { name: 'Clear region' }).click();
      await page.locator('.pm-map path.pm-region').waitFor({ state: 'detached' });
    },
  },
  {
    name: 'a Quick Start export saved under a bare name lands beside its input',
    async run(harness) {
      const folder = path.join(harness.home, 'quick-bare');
      mkdirSync(folder, { recursive: true });
      const csv = path.join(folder, 'points.csv');
      writeFileSync(csv, 'Panoid,Lat,Lng\nQUICK00000000000000001,50,8\n');
      const page = await harness.openView('area', 'Area');
      await page.locator('textarea[name="quick-inputs"]').fill(csv);
      await page.getByRole('button', { name: 'Export', exact: true }).click();
      assert.equal(await answerPrompt(page, 'picked.json'), path.join(folder, 'points-export.json'));
      const output = path.join(folder, 'picked.json');
      await page.getByTestId('quick-result').filter({ hasText: `1 records written to ${output}` }).waitFor({ timeout: 30_000 });
      assert.equal(JSON.parse(readFileSync(output, 'utf8')).length, 1);
    },
  },
];
