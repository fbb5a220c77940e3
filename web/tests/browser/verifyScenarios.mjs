// Verifying a large download folder from the Activity view: the card shows how far the check has come while it runs.

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { answerPrompt, chooseOutputFolder, goTo, waitForState } from './steps.mjs';

const ROWS = 1000;
/** How long the check may show no new count before the scenario gives up on it: a stall, not a slow machine. */
const STALL_MS = 30_000;

/**
 * Waits until the verification's progress goes, as long as its count keeps moving: a machine with fewer processors
 * takes longer, and is only failed when the check stops advancing. Answers the counts seen on the way.
 */
async function waitWhileChecking(page) {
  const seen = [];
  for (;;) {
    const last = seen.at(-1) ?? null;
    const next = await page.waitForFunction(
      (previous) => {
        const progress = document.querySelector('[data-testid="verify-progress"] progress');
        if (!progress) return { done: true };
        const value = progress.getAttribute('value');
        return value !== null && value !== previous ? { value } : false;
      },
      last,
      { timeout: STALL_MS, polling: 100 },
    );
    const answer = await next.jsonValue();
    if (answer.done) return seen.map(Number);
    seen.push(answer.value);
  }
}

export const verifyScenarios = [
  {
    name: 'verifying a manifest of a thousand images shows its progress until the counts replace it',
    async run(harness) {
      assert.ok(harness.hasStreetView, 'this scenario needs --fake-streetview');
      const page = await harness.openView('download', 'Download');
      const output = path.join(harness.home, 'downloads', 'verify-progress');
      await chooseOutputFolder(page, output);
      // The check decodes every row whole, on every processor: a smaller image and a thousand rows keep it under way
      // for a few polls of its progress on eight processors and for seconds, not minutes, on two.
      await page.locator('input[name="zoom"]').fill('1');
      await page.getByLabel('Resize width').fill('1024');
      await page.getByLabel('Resize height').fill('512');
      await page.locator('textarea[name="inlinePanoids"]').fill('VERIFYPROGRESS00000001');
      await page.locator('[data-result="preflight"]').filter({ hasText: '1 to download' }).waitFor();
      await page.getByRole('button', { name: 'Start download' }).click();
      await waitForState(page, 'completed');

      // The one image, listed as a thousand rows: enough work that the check is seen under way.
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

      const counts = await waitWhileChecking(page);
      assert.ok(counts.every((count, i) => count >= 0 && count <= ROWS && (i === 0 || count > counts[i - 1])), String(counts));
      await page.locator('.toast .toast__text').filter({ hasText: `Valid: ${ROWS} / ${ROWS}` }).waitFor();
      assert.equal(await page.locator('.act-verify [data-count="checked"] dd').textContent(), String(ROWS));
      assert.equal(await page.getByRole('button', { name: 'Verify outputs' }).isDisabled(), false);
      await harness.screenshot(page, 'activity-verify-done');
    },
  },
];
