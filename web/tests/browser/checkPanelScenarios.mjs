// The Check panel against what a start would meet: each output folder and naming template is judged by the page's
// preflight, then started as the page would start it; the two verdicts agree, and a run lands where the panel said.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, rmdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const FIRST_ID = 'CHECKPANEL000000000001';
const SECOND_ID = 'CHECKPANEL000000000002';
const RUN_TIMEOUT_MS = 40_000;

/** Whether this process can make an entry in `folder`, tried for real. */
function refusesEntries(folder) {
  const probe = path.join(folder, '.write-probe');
  try {
    mkdirSync(probe);
  } catch {
    return true;
  }
  rmdirSync(probe);
  return false;
}

/**
 * Makes `folder` one this process (and the garvik it started, the same user) cannot write in: mode 0555, and for
 * root, whom modes do not stop, the immutable flag as well. Answers how to undo it, or null where neither holds.
 */
function makeReadOnly(folder) {
  chmodSync(folder, 0o555);
  const undo = [() => chmodSync(folder, 0o755)];
  if (!refusesEntries(folder)) {
    try {
      execFileSync('chattr', ['+i', folder], { stdio: 'ignore' });
      undo.unshift(() => execFileSync('chattr', ['-i', folder], { stdio: 'ignore' }));
    } catch {
      // no flag here: judged below
    }
  }
  const restore = () => undo.forEach((step) => step());
  if (refusesEntries(folder)) return restore;
  restore();
  return null;
}

/** The body of an /api/invoke request, or null for any other request. */
function invokeBody(request) {
  if (!request.url().endsWith('/api/invoke')) return null;
  try {
    return JSON.parse(request.postData() ?? '');
  } catch {
    return null;
  }
}

/** Waits for the page's answered preflight of the given fields; answers the config it sent, which Start sends too. */
async function answeredPreflight(page, fields) {
  const response = await page.waitForResponse((reply) => {
    const body = invokeBody(reply.request());
    return body?.cmd === 'preflight_download' && Object.entries(fields).every(([key, value]) => body.args.config[key] === value);
  });
  return invokeBody(response.request()).args.config;
}

export const checkPanelScenarios = [
  {
    name: 'the Check panel and the start agree on a read-only folder, a file, a relative path, a missing parent, zoom 0 and templates above or outside the folder, and say what to do',
    async run(harness) {
      assert.ok(harness.hasStreetView, 'this scenario needs --fake-streetview');
      const root = path.join(harness.home, 'check-panel');
      const locked = path.join(root, 'locked');
      mkdirSync(locked, { recursive: true });
      writeFileSync(path.join(root, 'a-file'), 'not a folder');
      const restore = makeReadOnly(locked);
      if (restore) harness.cleanups.push(async () => restore());

      const page = await harness.openView('download', 'Download');
      const start = page.getByRole('button', { name: 'Start download' });
      // A line that holds no id is counted by the server and named beside its count.
      await page.locator('textarea[name="inlinePanoids"]').fill(`${FIRST_ID}\nnot an id at all\n${SECOND_ID}`);
      await page.locator('[data-result="ignored-lines"]').filter({ hasText: '“line 2: not an id at all”' }).waitFor();

      const cases = [
        {
          name: 'read-only',
          outputDir: locked,
          message: `Output directory already exists, but this server cannot write in ${locked}: `,
          skip: restore === null && 'neither mode 0555 nor the immutable flag stops writes here',
        },
        { name: 'file', outputDir: path.join(root, 'a-file'), message: 'Output path exists but is not a directory.', step: 'notFolder' },
        { name: 'relative', outputDir: 'garvik-relative-out', message: 'Parent directory does not exist.', step: 'relative' },
        { name: 'missing-parent', outputDir: path.join(root, 'none', 'out'), message: 'Parent directory does not exist.', step: 'parent' },
        {
          name: 'zoom-0',
          outputDir: path.join(root, 'zoom'),
          zoom: '0',
          template: '{panoid}_z{zoom}.jpg',
          // The form takes zoom 1..5: the typed 0 is changed, and the panel says so where it was typed.
          written: `${FIRST_ID}_z1.jpg`,
        },
        { name: 'template-above', outputDir: path.join(root, 'up'), template: '../{panoid}.jpg', written: `_/${FIRST_ID}.jpg` },
        { name: 'template-absolute', outputDir: path.join(root, 'abs'), template: '/abs/{panoid}.jpg', written: `abs/${FIRST_ID}.jpg` },
      ];
      for (const c of cases) {
        if (c.skip) {
          console.log(`  (row ${c.name} not tried: ${c.skip})`);
          continue;
        }
        const fields = { outputDir: c.outputDir, zoom: 1, namingTemplate: c.template ?? '{panoid}.jpg' };
        const preflight = answeredPreflight(page, fields);
        await page.locator('input[name="zoom"]').fill(c.zoom ?? '1');
        await page.locator('input[name="namingTemplate"]').fill(fields.namingTemplate);
        await page.locator('input[name="outputDir"]').fill(c.outputDir);
        const config = await preflight;
        const status = page.locator('[data-output-status]');
        if (c.written) {
          const sample = path.join(c.outputDir, c.written);
          await page.locator('[data-result="sample-path"]').filter({ hasText: sample }).waitFor();
          await page.locator('[data-output-status="creatable"]').waitFor();
          if (c.zoom) await page.locator('[data-changed="zoom"]').filter({ hasText: 'Takes 1–5: 0 was changed to 1.' }).waitFor();
          await harness.screenshot(page, `check-panel-${c.name}`);
          assert.equal(await start.isDisabled(), false, c.name);
          const started = page.waitForResponse((reply) => invokeBody(reply.request())?.cmd === 'start_download');
          await start.click();
          const jobId = (await (await started).json()).value;
          await page.locator(`.dl-status[data-job-id="${jobId}"] .dl-state[data-state="completed"]`).waitFor({ timeout: RUN_TIMEOUT_MS });
          assert.ok(existsSync(sample), `${c.name}: ${sample}`);
          continue;
        }
        await status.filter({ hasText: c.message }).waitFor();
        assert.equal(await status.getAttribute('data-output-status'), 'blocked', c.name);
        if (c.step) await page.locator(`[data-output-step="${c.step}"]`).waitFor();
        assert.equal(await start.isDisabled(), true, c.name);
        await harness.screenshot(page, `check-panel-${c.name}`);
        // The start the page holds back is refused by the server too, with the panel's words first.
        const shownMessage = await status.textContent();
        const refused = await harness.invoke('start_download', { config }).then(
          () => null,
          (error) => error.message,
        );
        assert.ok(refused?.startsWith(shownMessage), `${c.name}: ${refused}`);
      }
    },
  },
];
