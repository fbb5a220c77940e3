// Every view in a window 1280 pixels wide, as a user with a long history of runs sees it: nothing may reach past the
// window's right edge, where it would be cut off or need sideways scrolling.

import assert from 'node:assert/strict';
import { VIEWS } from './steps.mjs';

export const FIT_WIDTH = 1280;
const FIT_HEIGHT = 800;

/** Forty finished runs with long names and deep folders, as the recent-task list keeps them. */
export function longRunHistory(now = Date.now()) {
  return Array.from({ length: 40 }, (_, i) => {
    const folder = `/home/a-user-with-a-rather-long-name/Garvik/workspaces/survey-of-the-northern-districts-${i}/images`;
    return {
      schemaVersion: 2,
      id: `0b6c3f1e-8a1d-4c55-9d0e-${String(i).padStart(12, '0')}`,
      kind: 'image',
      ...(i % 3 === 0 ? { name: `Northern districts, second pass over the river crossings and the ring road ${i}` } : {}),
      stateKey: i % 4 === 0 ? 'failed' : 'completed',
      startedAtMillis: now - (i + 1) * 3_600_000,
      updatedAtMillis: now - i * 3_600_000,
      outputPath: folder,
      manifestPath: `${folder}/download_manifest.csv`,
      progress: 100,
      statistics: { total: 12_400, success: 12_350, failed: 50, bytesWritten: 9_876_543_210 },
    };
  });
}

/**
 * What reaches past the window's right edge: the page's own width, and each visible element whose right edge lies
 * beyond the window unless a box that clips its content (and itself fits) holds it.
 */
export async function overflowPastWindow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const found = [];
    if (document.documentElement.scrollWidth > width) found.push(`document scrollWidth ${document.documentElement.scrollWidth} > ${width}`);
    if (document.body.scrollWidth > width) found.push(`body scrollWidth ${document.body.scrollWidth} > ${width}`);
    const clippedInside = (element) => {
      for (let parent = element.parentElement; parent; parent = parent.parentElement) {
        const style = getComputedStyle(parent);
        if (style.overflowX !== 'visible' && parent.getBoundingClientRect().right <= width + 1) return true;
      }
      return false;
    };
    for (const element of document.querySelectorAll('body *')) {
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0 || rect.right <= width + 1) continue;
      if (getComputedStyle(element).visibility === 'hidden' || clippedInside(element)) continue;
      const label = `${element.tagName.toLowerCase()}${element.className && typeof element.className === 'string' ? `.${element.className.trim().split(/\s+/).join('.')}` : ''}`;
      found.push(`${label} right ${Math.round(rect.right)} "${(element.textContent ?? '').trim().slice(0, 40)}"`);
    }
    return found.slice(0, 12);
  });
}

/** The browser storage of a user with that history. */
export function longRunStorage() {
  return { 'garvik.recentTasks.v1': JSON.stringify(longRunHistory()) };
}

/** Asserts that the page shows nothing beyond the window's right edge, naming what does. */
export async function assertFits(page, what) {
  const past = await overflowPastWindow(page);
  assert.deepEqual(past, [], `${what} reaches past ${FIT_WIDTH} px:\n${past.join('\n')}`);
}

export const pageFitScenarios = [
  {
    name: 'every view fits a window 1280 px wide with a long run history',
    async run(harness) {
      const context = await harness.enteredContext(longRunStorage(), { viewport: { width: FIT_WIDTH, height: FIT_HEIGHT } });
      const page = await context.newPage();
      for (const [view, title] of VIEWS) {
        await page.goto(`${harness.base}/#/${view}`);
        await page.getByRole('heading', { level: 1, name: title }).waitFor();
        // Lazy parts (the map, the run list) settle after the heading.
        await page.waitForLoadState('networkidle');
        if (view === 'activity') await page.locator('.act-run').nth(39).waitFor();
        await harness.screenshot(page, `fit-1280-${view}`);
        await assertFits(page, `the ${title} view`);
      }
    },
  },
];
