// Steps the browser scenarios share: what a user does the same way in several walks, and how a scenario reads
// what a run left behind.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

/** The views of the main application, each with its heading. */
export const VIEWS = [
  ['area', 'Area'],
  ['metadata', 'Projects'],
  ['download', 'Download'],
  ['workers', 'Workers'],
  ['activity', 'Activity'],
  ['preferences', 'Preferences'],
  ['about', 'About'],
];

const RUN_TIMEOUT_MS = 40_000;
const SHOWN_TIMEOUT_MS = 30_000;
const CONTROLLER_TIMEOUT_MS = 30_000;

/** `count` panorama ids made of `prefix` and a four-digit number. */
export const ids = (prefix, count) => Array.from({ length: count }, (_, i) => `${prefix}${String(i).padStart(4, '0')}`);

/** Follows the navigation link to `view` and waits for its heading. */
export async function goTo(page, view, title) {
  await page.locator(`nav a[data-view="${view}"]`).click();
  await page.getByRole('heading', { level: 1, name: title }).waitFor();
}

/** Waits for `locator`; on a timeout the error names the messages the page shows instead, the likely cause. */
export async function shown(page, locator, timeout = SHOWN_TIMEOUT_MS) {
  try {
    await locator.waitFor({ timeout });
  } catch (error) {
    const texts = await page.locator('.pv-error, .pv-progress, .toast, .dl-warning').allTextContents();
    throw new Error(`${error.message}\nshown: ${JSON.stringify(texts)}`);
  }
}

/** Answers the open path prompt with `text`, once it proposes `expectedDefault` when that is given. */
export async function answerPrompt(page, text, expectedDefault) {
  const dialog = page.locator('.path-prompt');
  await dialog.waitFor({ state: 'visible' });
  if (expectedDefault !== undefined) assert.equal(await dialog.locator('input').inputValue(), expectedDefault);
  await dialog.locator('input').fill(text);
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
}

/** Chooses `folder` as the download's output folder through the folder prompt; its parent is made first. */
export async function chooseOutputFolder(page, folder) {
  mkdirSync(path.dirname(folder), { recursive: true });
  await page.locator('button[data-choose="outputDir"]').click();
  await answerPrompt(page, folder);
}

/** Waits until the Download view's run panel shows the run in `state`. */
export async function waitForState(page, state, timeout = RUN_TIMEOUT_MS) {
  await page.locator(`.dl-status .dl-state[data-state="${state}"]`).waitFor({ timeout });
}

/** Cancels the Download view's run once `count` images are downloaded, and waits until it is cancelled. */
export async function cancelOnceDownloaded(page, count) {
  await page.waitForFunction(
    (least) => Number(document.querySelector('.dl-status [data-counter="success"] dd')?.textContent ?? 0) >= least,
    count,
    { timeout: RUN_TIMEOUT_MS },
  );
  await page.getByRole('button', { name: 'Cancel' }).click();
  await waitForState(page, 'cancelled');
}

/**
 * On the Workers view: starts the controller on a free port with `pairingCode`, then a worker of this device named
 * `name` that downloads through the fake proxy, at most `maxWorkers` at a time; done once the controller lists it.
 */
export async function startControllerAndWorker(harness, page, { name, maxWorkers, pairingCode }) {
  const port = await harness.freePort();
  await page.locator('input[name="proxyPort"]').fill(String(harness.proxyPort));
  await page.locator('input[name="nodeName"]').fill(name);
  await page.locator('input[name="maxWorkers"]').fill(String(maxWorkers));
  await page.locator('input[name="controllerPort"]').fill(String(port));
  await page.locator('input[name="pairingCode"]').fill(pairingCode);
  await page.locator('button[data-action="start-controller"]').click();
  await page.locator('[data-testid="controller-state"][data-running="true"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
  await page.locator('button[data-action="start-local-worker"]').click();
  const workerRow = page.locator('[data-testid="workers"] tr[data-node-id]').filter({ hasText: name });
  await workerRow.waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
  return { port, workerRow };
}

/** Types `bounds` ([side, value] pairs) as the region of the Area or Projects view and waits for its area. */
export async function typeBounds(page, bounds) {
  await page.locator('select[name="region-mode"]').selectOption('bounds');
  for (const [side, value] of bounds) await page.locator(`input[name="bound-${side}"]`).fill(value);
  await page.getByTestId('region-area').waitFor();
}

/** On the Projects view: creates an area project at `folder` over `bounds`, panoramas 40 m apart. */
export async function createAreaProject(page, folder, bounds) {
  await typeBounds(page, bounds);
  await page.locator('input[name="crawling-distance"]').fill('40');
  mkdirSync(path.dirname(folder), { recursive: true });
  await page.locator('input[name="project-folder"]').fill(folder);
  await page.getByRole('button', { name: 'Create area project' }).click();
}

/** The non-blank lines of the download manifest in `folder`, its header first. */
function manifestFileLines(folder) {
  const text = readFileSync(path.join(folder, 'download_manifest.csv'), 'utf8');
  return text.split('\n').filter((line) => line.trim() !== '');
}

/** The lines of the download manifest in `folder`, without its header. */
export function manifestLines(folder) {
  return manifestFileLines(folder).slice(1);
}

/** The rows of the download manifest in `folder`, each as an object by column. */
export function manifestRows(folder) {
  const [header, ...rows] = manifestFileLines(folder);
  const columns = header.split(',');
  return rows.map((line) => Object.fromEntries(line.split(',').map((value, i) => [columns[i], value])));
}
