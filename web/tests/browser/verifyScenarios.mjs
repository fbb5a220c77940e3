// Verifying a large download folder from the Activity view: the card shows how far the check has come while it runs.

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { answerPrompt, chooseOutputFolder, goTo, waitForState } from './steps.mjs';

const RUN_TIMEOUT_MS = 40_000;
const ROWS = 6000;

export const verifyScenarios = [
  {
    name: 'verifying a manifest of thousands of images shows its progress until the counts replace it',
    async run(harness) {
      assert.ok(harness.hasStreetView, 'this scenario needs --fake-streetview');
      const page = await harness.openView('download', 'Download');
      const output = path.join(harness.home, 'downloads', 'verify-progress');
      await chooseOutputFolder(page, output);
      await page.locator('textarea[name="inlinePanoids"]').fill('VERIFYPROGRESS00000001');
      await page.locator('[data-result="preflight"]').filter({ hasText: '1 to download' }).waitFor();
      await page.getByRole('button', { name: 'Start download' }).click();
      await waitForState(page, 'completed');

      // The one image, listed as thousands of rows: enough work that the check is seen under way.
      const [header, row] = readFileSync(path.join(output, 'download_manifest.csv'), 'utf8').trimEnd().split('\n');
      const manifest = path.join(output, 'large_manifest.csv');
      writeFileSync(manifest, `${header}\n${`${row}\n`.repeat(ROWS)}`);

      await goTo(page, 'activity', 'Activity');
      await page.getByRole('button', { name: 'Choose a manifest…' }).click();
      await answerPrompt(page, manifest);
      await page.getByTestId('shown-manifest').filter({ hasText: manifest }).waitFor();

      await page.getByRole('button', { name: 'Verify outputs' }).click();
      const progress = page.getByTestId('verify-progress');
      await progress.filter({ hasText: new RegExp(`^Checked \\d+ of ${ROWS} images$`) }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Verify outputs' }).isDisabled(), true);
      await harness.screenshot(page, 'activity-verify-progress');
      const value = Number(await progress.locator('progress').getAttribute('value'));
      assert.ok(value >= 0 && value <= ROWS, String(value));

      await page.locator('.toast .toast__text').filter({ hasText: `Valid: ${ROWS} / ${ROWS}` }).waitFor({ timeout: RUN_TIMEOUT_MS });
      await progress.waitFor({ state: 'detached' });
      assert.equal(await page.locator('.act-verify [data-count="checked"] dd').textContent(), String(ROWS));
      assert.equal(await page.getByRole('button', { name: 'Verify outputs' }).isDisabled(), false);
      await harness.screenshot(page, 'activity-verify-done');
    },
  },
];
