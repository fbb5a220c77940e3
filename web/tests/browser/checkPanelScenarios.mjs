// The Check panel against what a start would meet: each output folder and naming template is judged by the page's
// preflight, then started as the page would start it; the two verdicts agree, and a run lands where the panel said.
// For a run on workers, the files the panel counts as present are those the run then keeps.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { chooseOutputFolder, goTo, startControllerAndWorker, waitForState } from './steps.mjs';

const FIRST_ID = 'CHECKPANEL000000000001';
const SECOND_ID = 'CHECKPANEL000000000002';
const RUN_TIMEOUT_MS = 40_000;
// A bound for the panel's new answer once the target changes (its check waits 450 ms for quiet), not a measure of
// speed.
const RECHECK_TIMEOUT_MS = 10_000;
// A bound for the panel's own look again at a folder another job writes (it looks every 3 s), not a measure of speed.
const LOOK_AGAIN_TIMEOUT_MS = 15_000;
// Bounds for a folder lock this walk holds as another job would: its taking, and its life should the walk not end it.
const LOCK_TAKEN_TIMEOUT_MS = 10_000;
const LOCK_HELD_MAX_MS = 110_000;
const JPEG_HEAD = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x20, 0x65, 0x61, 0x72, 0x6c, 0x69, 0x65, 0x72]);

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

/**
 * Holds `folder`'s lock as another job does (flock(1) on .garvik/folder.lock, with `holder` as its line), until
 * release() or the walk's end; ended by force after LOCK_HELD_MAX_MS in any case.
 */
async function holdFolderLock(harness, folder, holder) {
  const file = path.join(folder, '.garvik', 'folder.lock');
  mkdirSync(path.dirname(file), { recursive: true });
  const child = spawn('flock', ['--nonblock', file, 'sh', '-c', 'echo locked; exec cat >/dev/null'], { stdio: ['pipe', 'pipe', 'ignore'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const bound = setTimeout(() => child.kill('SIGKILL'), LOCK_HELD_MAX_MS);
  const release = async () => {
    child.stdin.end();
    await exited;
    clearTimeout(bound);
  };
  harness.cleanups.push(release);
  await new Promise((resolve, reject) => {
    const late = setTimeout(() => reject(new Error(`flock did not hold ${file} within ${LOCK_TAKEN_TIMEOUT_MS} ms`)), LOCK_TAKEN_TIMEOUT_MS);
    child.stdout.once('data', () => resolve(clearTimeout(late)));
    exited.then((code) => reject(new Error(`flock ended (${code}) before it held ${file}`)));
  });
  writeFileSync(file, `${holder}\n`);
  return { release };
}

/**
 * Ends the other job and waits for the Check panel, left alone, to find the folder free. Answers how long that took
 * and how many looks it made; asserts that the looks asked nothing but the preflight, and never two at once.
 */
async function freedWithoutAsking(harness, page, other) {
  const asked = harness.invokeRequests.length;
  let out = 0;
  let most = 0;
  const sent = (request) => {
    if (invokeBody(request)?.cmd !== 'preflight_download') return;
    out += 1;
    most = Math.max(most, out);
  };
  const done = (request) => {
    if (invokeBody(request)?.cmd === 'preflight_download') out -= 1;
  };
  page.on('request', sent);
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  try {
    const released = Date.now();
    await other.release();
    await page.locator('[data-output-status="ready"]').waitFor({ timeout: LOOK_AGAIN_TIMEOUT_MS });
    const ms = Date.now() - released;
    // Other parts of the page poll meanwhile: only the commands of a check count here.
    const looks = harness.invokeRequests
      .slice(asked)
      .map((body) => body.cmd)
      .filter((cmd) => ['parse_panoids', 'ensure_workspace', 'preflight_download'].includes(cmd));
    assert.ok(looks.length > 0 && looks.every((cmd) => cmd === 'preflight_download'), `looks asked: ${looks.join(', ')}`);
    assert.equal(most, 1, 'two looks were out at once');
    return { ms, looks: looks.length };
  } finally {
    page.off('request', sent);
    page.off('requestfinished', done);
    page.off('requestfailed', done);
  }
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

checkPanelScenarios.push({
  name: 'for a run on workers the Check panel counts what a local run counts, files of an earlier template in a sub-folder too, and the run keeps them all without a worker',
  async run(harness) {
    assert.ok(harness.hasStreetView && harness.proxyPort, 'this scenario needs --fake-streetview and --fake-proxy');
    const [earlierA, earlierB, atName] = ['CHECKWORKERS0000000001', 'CHECKWORKERS0000000002', 'CHECKWORKERS0000000003'];
    const output = path.join(harness.home, 'downloads', 'check-on-workers');
    // An earlier run with another template left two panoramas in a sub-folder; a third is at this template's name.
    mkdirSync(path.join(output, 'earlier'), { recursive: true });
    writeFileSync(path.join(output, 'earlier', `${earlierA}.jpg`), JPEG_HEAD);
    writeFileSync(path.join(output, 'earlier', `${earlierB}.jpg`), JPEG_HEAD);
    writeFileSync(path.join(output, `${atName}.jpg`), JPEG_HEAD);

    const page = await harness.openView('workers', 'Workers');
    try {
      await startControllerAndWorker(harness, page, { name: 'Check Panel Worker', maxWorkers: 2, pairingCode: 'CHECK-PANEL-1' });
      await goTo(page, 'download', 'Download');
      await page.locator('input[name="zoom"]').fill('1');
      await page.locator('input[name="namingTemplate"]').fill('{panoid}.jpg');
      await chooseOutputFolder(page, output);
      await page.locator('textarea[name="inlinePanoids"]').fill([earlierA, earlierB, atName].join('\n'));
      const preflight = page.locator('[data-result="preflight"]');

      // Here, every file of the three panoramas is skipped.
      await preflight.filter({ hasText: '0 to download' }).filter({ hasText: '3 existing matching files will be skipped.' }).waitFor();
      await harness.screenshot(page, 'check-panel-local-skips-all');

      // On the local controller's workers the same three are kept: the controller scans the folder as a local run does.
      const switched = Date.now();
      const since = harness.invokeRequests.length;
      await page.locator('input[name="runTarget"][value="controller"]').check();
      // Both targets give the same verdict now: the check for workers is awaited as sent, not told by a change shown.
      await harness.sentRequest((body) => body.cmd === 'preflight_download' && body.args.onWorkers === true, { since });
      await preflight
        .filter({ hasText: '0 to download' })
        .filter({ hasText: '3 existing matching files will be skipped.' })
        .waitFor({ timeout: RECHECK_TIMEOUT_MS });
      assert.equal(await preflight.filter({ hasText: 'elsewhere in the output folder' }).count(), 0);
      console.log(`  (the panel answered for workers ${Date.now() - switched} ms after the switch)`);
      await harness.screenshot(page, 'check-panel-on-workers');

      await page.getByRole('button', { name: 'Start download' }).click();
      await waitForState(page, 'completed', RUN_TIMEOUT_MS);
      const counter = async (key) => page.locator(`.dl-status [data-counter="${key}"] dd`).textContent();
      assert.equal(await counter('exists'), '3');
      assert.equal(await counter('success'), '0');
      await harness.screenshot(page, 'check-panel-on-workers-run');
      // The run kept every file where it was and fetched none again.
      assert.deepEqual(readFileSync(path.join(output, `${atName}.jpg`)), JPEG_HEAD);
      for (const id of [earlierA, earlierB]) {
        assert.deepEqual(readFileSync(path.join(output, 'earlier', `${id}.jpg`)), JPEG_HEAD);
        assert.ok(!existsSync(path.join(output, `${id}.jpg`)), id);
      }
      const manifest = readFileSync(path.join(output, 'download_manifest.csv'), 'utf8');
      for (const id of [earlierA, earlierB]) assert.match(manifest, new RegExp(`,${id},exists,.*,earlier/${id}\\.jpg,`));

      // Back to this server: both panels agree.
      await page.locator('input[name="runTarget"][value="local"]').check();
      await preflight.filter({ hasText: '3 existing matching files will be skipped.' }).waitFor({ timeout: RECHECK_TIMEOUT_MS });
    } finally {
      await harness.invoke('stop_local_service').catch(() => undefined);
    }
  },
});

checkPanelScenarios.push({
  name: 'a folder another job writes: the Check panel says so in the words of the refusal on this machine and on workers and holds Start back, and looks again by itself until that job ends; a start refused meanwhile is told in place in those words',
  async run(harness) {
    assert.ok(harness.hasStreetView && harness.proxyPort, 'this scenario needs --fake-streetview and --fake-proxy');
    const output = path.join(harness.home, 'downloads', 'busy-folder');
    mkdirSync(output, { recursive: true });
    const busyText = `${output} is being written by another job (garvik-tui pid 4242); wait until it ends, or choose another output folder`;

    const page = await harness.openView('workers', 'Workers');
    try {
      await startControllerAndWorker(harness, page, { name: 'Busy Folder Worker', maxWorkers: 1, pairingCode: 'BUSY-FOLDER-1' });
      await goTo(page, 'download', 'Download');
      await page.locator('input[name="zoom"]').fill('1');
      await page.locator('input[name="namingTemplate"]').fill('{panoid}.jpg');
      await chooseOutputFolder(page, output);
      await page.locator('textarea[name="inlinePanoids"]').fill('BUSYFOLDER000000000001');
      const start = page.getByRole('button', { name: 'Start download' });
      const checkInputs = page.getByRole('button', { name: 'Check inputs' });
      const folderLine = page.locator('[data-output-status]');
      const startError = page.getByTestId('start-error');
      // Chooses where the run goes and waits for the panel's answer for that place.
      let chosen = 'local';
      const target = async (kind) => {
        if (kind === chosen) return;
        const answered = page.waitForResponse((reply) => {
          const body = invokeBody(reply.request());
          return body?.cmd === 'preflight_download' && (body.args.onWorkers === true) === (kind !== 'local');
        });
        await page.locator(`input[name="runTarget"][value="${kind}"]`).check();
        await answered;
        chosen = kind;
      };
      await page.locator('[data-output-status="ready"]').waitFor();

      // Another program starts writing the folder. The panel, asked again, says so in the refusal's own words, with
      // what to do next, and Start is held back: here, and for a run on the local controller's workers.
      let other = await holdFolderLock(harness, output, 'garvik-tui pid 4242');
      await checkInputs.click();
      for (const kind of ['local', 'controller']) {
        await target(kind);
        await folderLine.filter({ hasText: busyText }).waitFor({ timeout: RECHECK_TIMEOUT_MS });
        assert.equal(await folderLine.getAttribute('data-output-status'), 'blocked', kind);
        await page
          .locator('[data-hint="busy"]')
          .filter({ hasText: 'This panel looks again every few seconds and offers "Start download" once that job has ended.' })
          .waitFor();
        assert.equal(await start.isDisabled(), true, kind);
        await harness.screenshot(page, `check-panel-busy-${kind}`);
      }

      // The other job ends: the panel, looking again by itself, offers the start. Its looks ask the preflight
      // alone and one at a time; nobody presses "Check inputs".
      const freed = await freedWithoutAsking(harness, page, other);
      assert.equal(await start.isDisabled(), false);
      console.log(`  (Start was offered ${freed.ms} ms after the other job ended, after ${freed.looks} looks)`);
      await harness.screenshot(page, 'check-panel-busy-freed-controller');

      // The folder is taken after the check: the refusal of the start (the controller's 409, then this server's own)
      // is told where the run is shown, as its text alone, and the panel looks again and holds Start back.
      for (const kind of ['controller', 'local']) {
        await target(kind);
        await page.locator('[data-output-status="ready"]').waitFor({ timeout: RECHECK_TIMEOUT_MS });
        assert.equal(await start.isDisabled(), false, kind);
        other = await holdFolderLock(harness, output, 'garvik-tui pid 4242');
        await start.click();
        await startError.filter({ hasText: `The run did not start: ${busyText}` }).waitFor();
        const shownError = await startError.textContent();
        assert.ok(!/[{}]|Service returned|409/.test(shownError), `no status or JSON: ${shownError}`);
        await folderLine.filter({ hasText: busyText }).waitFor({ timeout: RECHECK_TIMEOUT_MS });
        assert.equal(await start.isDisabled(), true, kind);
        await harness.screenshot(page, `check-panel-busy-start-refused-${kind}`);
        await freedWithoutAsking(harness, page, other);
        assert.equal(await start.isDisabled(), false, kind);
      }

      // Free again, the run goes, and the refusal is gone with the start that followed it.
      await start.click();
      await waitForState(page, 'completed', RUN_TIMEOUT_MS);
      assert.equal(await startError.count(), 0);
      assert.ok(existsSync(path.join(output, 'BUSYFOLDER000000000001.jpg')));
    } finally {
      await harness.invoke('stop_local_service').catch(() => undefined);
    }
  },
});
