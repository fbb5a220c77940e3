// The run a tab started stays in the Download view whatever moment the tab is reloaded at: the moment Start is
// clicked (the start's answer cut off by the reload), while the run's controller is down, and in a new tab of the
// same browser. Each run is then cancelled from the Download view, from whichever tab offers it. A run that ended
// reads as it ended once its controller is stopped, in every tab, a tab that did not look meanwhile included; a run
// whose controller is started again by hand is followed again; and a tab whose own start was lost takes up no other
// tab's run.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { chooseOutputFolder, goTo, ids, startControllerAndWorker, waitForState } from './steps.mjs';

const CONTROLLER_TIMEOUT_MS = 30_000;
const RUN_TIMEOUT_MS = 60_000;
// A run found again after a reload: the page looks for a lost start every second.
const FOUND_TIMEOUT_MS = 15_000;
// A controller that answers again is asked every 3 s by the tab whose run it has.
const BACK_TIMEOUT_MS = 10_000;

/** The Download view's run, shown with the job `jobId`. */
const runOf = (page, jobId) => page.locator(`.dl-status[data-job-id="${jobId}"]`);

/**
 * Clicks Start and reloads the page the moment the server has filed the job, before its answer reaches the page: the
 * answer is held in the browser and never given, as a reload on the click loses it. Resolves with the id it carried.
 */
async function startAndReloadBeforeTheAnswer(page, cmd) {
  let filed;
  const answered = new Promise((resolve) => (filed = resolve));
  await page.route('**/api/invoke', async (route) => {
    if (JSON.parse(route.request().postData() ?? '{}').cmd !== cmd) return route.fallback().catch(() => undefined);
    const response = await route.fetch();
    filed((await response.json()).value);
    // Never answered: the reload ends the request.
  });
  await page.getByRole('button', { name: 'Start download' }).click();
  const jobId = await answered;
  await page.reload();
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await page.getByRole('heading', { level: 1, name: 'Download' }).waitFor();
  return jobId;
}

/** Fills the Download view's form: `panoids` at `zoom`, one panorama at a time, into `folder`, on `target`. */
async function fillRun(page, { panoids, zoom, folder, target }) {
  await page.locator('input[name="zoom"]').fill(String(zoom));
  await page.getByLabel('Choose parallelism automatically').uncheck();
  await page.locator('input[name="workers"]').fill('1');
  await page.locator('textarea[name="inlinePanoids"]').fill(panoids.join('\n'));
  await chooseOutputFolder(page, folder);
  await page.locator(`input[name="runTarget"][value="${target}"]`).check();
  await page.locator('[data-result="preflight"]').filter({ hasText: `${panoids.length} to download` }).waitFor();
}

/**
 * Runs `walk` on a garvik of its own (the jobs it files stay in its lists, which later scenarios do not share), with a
 * controller and a worker of this device that takes one task at a time, both started from the Workers view of
 * `page`; the controller and its workers are stopped once the walk ends.
 */
async function onOwnController(harness, { name, pairingCode }, walk) {
  assert.ok(harness.hasStreetView && harness.proxyPort, 'this scenario needs --fake-streetview and --fake-proxy');
  const { base, home } = await harness.freshGarvik();
  const page = await harness.openView('workers', 'Workers', { base });
  try {
    const { port, workerRow } = await startControllerAndWorker(harness, page, { name, maxWorkers: 1, pairingCode });
    await walk({ base, home, page, port, workerRow });
  } finally {
    await harness.invoke('stop_local_service', {}, { base }).catch(() => undefined);
  }
}

/** Pauses the worker of `workerRow` from the Workers view of `page`: it takes nothing until resumed. */
async function pauseWorker(page, workerRow) {
  await workerRow.locator('button[data-action="pause"]').click();
  await workerRow.and(page.locator('[data-state="paused"]')).waitFor();
}

/**
 * Starts a run of `panoids` into `folder` on this machine's controller, its worker paused first so that the run waits
 * at 0 while its controller goes away and comes back. Answers the run's job id.
 */
async function startWaitingRun(page, workerRow, panoids, folder) {
  await pauseWorker(page, workerRow);
  await goTo(page, 'download', 'Download');
  await fillRun(page, { panoids, zoom: 1, folder, target: 'controller' });
  await page.getByRole('button', { name: 'Start download' }).click();
  await page.locator('.dl-status .dl-state[data-state="queued"], .dl-status .dl-state[data-state="running"]').first().waitFor();
  return page.locator('.dl-status').getAttribute('data-job-id');
}

/** The Download view's counter `key` of the run shown. */
const counter = (page, key) => page.locator(`.dl-status [data-counter="${key}"] dd`).textContent();

/** Opens the Download view in a new tab of `page`'s browser. */
async function newTab(page, base) {
  const tab = await page.context().newPage();
  await tab.goto(`${base}/#/download`);
  await tab.getByRole('heading', { level: 1, name: 'Download' }).waitFor();
  return tab;
}

/**
 * Tells `page` that the browser hides it (`hidden`), as when another tab is brought to the front, or shows it again:
 * its polls pause while it is hidden and run at once when it is shown.
 */
async function setHidden(page, hidden) {
  await page.evaluate((hide) => {
    if (hide) {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    } else {
      delete document.visibilityState;
      delete document.hidden;
    }
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

/** The pid of the controller garvik at `base` started on `port`. */
async function controllerPid(harness, base, port) {
  const status = await harness.invoke('get_node_runtime_status', { controllerPort: port }, { base });
  assert.ok(status.controllerRunning && status.controllerPid, 'garvik runs the controller');
  return status.controllerPid;
}

/**
 * Starts a controller on `port` by hand, as the README does (`PORT=8787 node build/service-runtime/server.js`):
 * without a pairing code, outside garvik, on the state of garvik's `home` (or on `dataHome`'s). Resolves once it
 * listens, with what stops it; it is stopped when the scenario ends in any case.
 */
async function startControllerByHand(harness, { home, port, dataHome = path.join(home, '.local', 'share') }) {
  const env = { ...process.env, PORT: String(port), HOME: home, XDG_DATA_HOME: dataHome };
  for (const key of ['GARVIK_WORKER_PAIRING_CODE', 'GARVIK_AREA_JOB_STATE_FILE', 'GARVIK_CONTROLLER_DB', 'GARVIK_CONTROLLER_HOST']) delete env[key];
  const server = path.join(harness.programDir, 'service-runtime', 'server.js');
  const child = spawn(process.execPath, [server], { cwd: home, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
  };
  harness.cleanups.push(stop);
  let output = '';
  child.stderr.on('data', (chunk) => (output += chunk));
  await new Promise((resolve, reject) => {
    const bound = setTimeout(() => reject(new Error(`the controller started by hand did not listen:\n${output}`)), CONTROLLER_TIMEOUT_MS);
    child.once('exit', (code) => reject(new Error(`the controller started by hand exited (${code}):\n${output}`)));
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (/listening on http:\/\//.test(output)) {
        clearTimeout(bound);
        resolve();
      }
    });
  });
  return stop;
}

/** Cancels the run shown with `jobId` from the Download view, and waits until it reads cancelled there. */
async function cancelShown(page, jobId) {
  await runOf(page, jobId).waitFor();
  await page.getByRole('button', { name: 'Cancel' }).click();
  await runOf(page, jobId).locator('.dl-state[data-state="cancelled"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
}

/** Opens the view `view` (headed `title`) in a new tab of `page`'s browser. */
async function newTabOn(page, base, view, title) {
  const tab = await page.context().newPage();
  await tab.goto(`${base}/#/${view}`);
  await tab.getByRole('heading', { level: 1, name: title }).waitFor();
  return tab;
}

/**
 * Has `page` note, from now on and on every change of what it shows, each way it tells the run `jobId` as anything
 * but running at a controller that answers: its job listed in another state or without a Cancel, the controller said
 * not to answer, its recent task or its Activity entry in another state. `notes(page)` answers what it noted.
 */
async function noteWhatContradicts(page, jobId) {
  await page.evaluate((id) => {
    const noted = [];
    window.__contradictions = noted;
    const check = () => {
      if (document.querySelector('[data-testid="controller-down"]')) noted.push('the controller is said not to answer');
      const row = document.querySelector(`[data-testid="distributed-jobs"] tr[data-job-id="${id}"]`);
      if (row && row.dataset.state !== 'running') noted.push(`its job reads ${row.dataset.state}`);
      if (row && !row.querySelector('button')) noted.push('its job offers no Cancel');
      const recent = document.querySelector(`#wk-recent-title`)?.parentElement?.querySelector(`li:has([data-task-id="${id}"]) [data-state]`);
      if (recent && recent.dataset.state !== 'running') noted.push(`its recent task reads ${recent.dataset.state}`);
      const activity = document.querySelector(`.act-run[data-run="${id}"]`);
      if (activity && activity.dataset.state !== 'running') noted.push(`Activity reads it ${activity.dataset.state}`);
    };
    check();
    new MutationObserver(check).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  }, jobId);
}

const contradictions = (page) => page.evaluate(() => [...new Set(window.__contradictions)]);

/** Waits until the pages of the walk have asked garvik for the node status `count` more times (about a second each). */
async function awaitPolls(harness, count) {
  for (let i = 0; i < count; i += 1) {
    await harness.sentRequest((body) => body.cmd === 'get_node_runtime_status', { since: harness.invokeRequests.length });
  }
}

/**
 * A way to the controller at `target` on which the first start of a job reaches the controller only once its caller
 * has given up waiting for the answer (garvik waits 10 s) and `release()` is called, as a start reaches a controller
 * that looks through a long record of the folder before it files the job. Everything else passes as it comes.
 * Answers its address, `release`, and what it saw of that start (`filed`: the job the controller then filed). It is
 * closed when the scenario ends, or after two minutes.
 */
async function lateStartWay(harness, target) {
  const seen = { held: 0, filed: null };
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const pass = (req, body, onAnswer) => {
    const upstream = http.request(new URL(req.url, target), { method: req.method, headers: { ...req.headers, host: new URL(target).host } }, onAnswer);
    upstream.on('error', () => undefined);
    upstream.end(body);
  };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      if (req.method === 'POST' && req.url === '/v1/distributed/jobs' && seen.held === 0) {
        seen.held += 1;
        // Passed on once its caller has hung up and the scenario lets it; the answer goes nowhere.
        const hungUp = new Promise((resolve) => res.once('close', resolve));
        void Promise.all([hungUp, released]).then(() =>
          pass(req, body, (answer) => {
            const parts = [];
            answer.on('data', (part) => parts.push(part));
            answer.on('end', () => (seen.filed = JSON.parse(Buffer.concat(parts).toString()).jobId ?? null));
          }),
        );
        return;
      }
      pass(req, body, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const close = () => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  };
  const bound = setTimeout(close, 120_000);
  harness.cleanups.push(async () => {
    clearTimeout(bound);
    await close();
  });
  return { url: `http://127.0.0.1:${server.address().port}`, seen, release };
}

export const reloadScenarios = [
  {
    name: 'a reload the moment Start is clicked shows the run that start filed, not the older one: here after a run on workers, and on workers after a run here',
    async run(harness) {
      await onOwnController(harness, { name: 'Reload Start Worker', pairingCode: 'BROWSER-START-1' }, async ({ home, page, workerRow }) => {
        await goTo(page, 'download', 'Download');
        await fillRun(page, { panoids: ids('RELOADFIRST', 3), zoom: 1, folder: path.join(home, 'downloads', 'first'), target: 'controller' });
        await page.getByRole('button', { name: 'Start download' }).click();
        await waitForState(page, 'completed', RUN_TIMEOUT_MS);
        const older = await page.locator('.dl-status').getAttribute('data-job-id');

        // A run on this machine after the run on workers.
        await fillRun(page, { panoids: ids('RELOADHERE', 40), zoom: 2, folder: path.join(home, 'downloads', 'here'), target: 'local' });
        const here = await startAndReloadBeforeTheAnswer(page, 'start_download');
        assert.notEqual(here, older);
        await runOf(page, here).waitFor({ timeout: FOUND_TIMEOUT_MS });
        assert.equal(await page.locator('input[name="runTarget"][value="local"]').isChecked(), true, 'Run on names where the run went');
        await harness.screenshot(page, 'reload-start-here');
        await cancelShown(page, here);

        // A run on workers after the run here; the worker is paused, so the run waits to be cancelled.
        await goTo(page, 'workers', 'Workers');
        await pauseWorker(page, workerRow);
        await goTo(page, 'download', 'Download');
        await fillRun(page, { panoids: ids('RELOADWORKERS', 6), zoom: 1, folder: path.join(home, 'downloads', 'workers'), target: 'controller' });
        const onWorkers = await startAndReloadBeforeTheAnswer(page, 'create_session_distributed_download');
        await runOf(page, onWorkers).waitFor({ timeout: FOUND_TIMEOUT_MS });
        assert.equal(await page.locator('input[name="runTarget"][value="controller"]').isChecked(), true, 'Run on names where the run went');
        await harness.screenshot(page, 'reload-start-workers');
        await cancelShown(page, onWorkers);
        assert.equal(harness.invokeRequests.some((body) => body.cmd === 'get_job_snapshot' && body.args.jobId === onWorkers), false, 'never asked of this machine\'s engine');
      });
    },
  },

  {
    name: 'a new tab shows the browser\'s run on workers; a reload while its controller is down shows it interrupted, and it is followed again once the controller is back',
    async run(harness) {
      const pairingCode = 'BROWSER-DOWN-1';
      await onOwnController(harness, { name: 'Reload Down Worker', pairingCode }, async ({ base, home, page, port, workerRow }) => {
        const jobId = await startWaitingRun(page, workerRow, ids('RELOADDOWN', 5), path.join(home, 'downloads', 'down'));

        // A new tab of the same browser shows the run, and may cancel it: this machine's controller needs no code.
        const tab = await page.context().newPage();
        await tab.goto(`${base}/#/download`);
        await runOf(tab, jobId).waitFor({ timeout: FOUND_TIMEOUT_MS });
        assert.equal(await tab.getByRole('button', { name: 'Cancel' }).isEnabled(), true);
        assert.equal(await tab.locator('input[name="runTarget"][value="controller"]').isChecked(), true);
        await harness.screenshot(tab, 'reload-new-tab');

        // The controller goes away, and the first tab is reloaded meanwhile.
        await harness.invoke('stop_controller_node', { controllerPort: port }, { base });
        await page.reload();
        await page.getByRole('heading', { level: 1, name: 'Download' }).waitFor();
        await runOf(page, jobId).locator('.dl-state[data-state="interrupted"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await page.getByTestId('interrupted-note').waitFor();
        assert.equal(await page.locator('input[name="runTarget"][value="controller"]').isChecked(), true);
        await harness.screenshot(page, 'reload-controller-down');

        // Back, the controller answers for the run again: both tabs follow it, and the first cancels it.
        await harness.invoke('start_controller_node', { pairingCode, controllerPort: port, proxyPort: harness.proxyPort }, { base });
        await runOf(page, jobId).locator('.dl-state:not([data-state="interrupted"])').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await cancelShown(page, jobId);
        await runOf(tab, jobId).locator('.dl-state[data-state="cancelled"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await harness.screenshot(page, 'reload-controller-back-cancelled');
      });
    },
  },

  {
    name: 'a run whose controller is killed and started again by hand, as the README starts it, is followed again, with and without a reload while it was down; on an empty state it is dropped, saying so',
    async run(harness) {
      await onOwnController(harness, { name: 'By Hand Worker', pairingCode: 'BROWSER-HAND-1' }, async ({ base, home, page, port, workerRow }) => {
        const jobId = await startWaitingRun(page, workerRow, ids('BYHAND', 5), path.join(home, 'downloads', 'by-hand'));
        const interrupted = runOf(page, jobId).locator('.dl-state[data-state="interrupted"]');
        const followed = runOf(page, jobId).locator('.dl-state[data-state="queued"]');

        // Killed: garvik no longer runs a controller, and the page reads the run interrupted. Started again by hand
        // on the same state, it answers for the run, and the page follows it again, this machine still reading no
        // controller of its own running.
        process.kill(await controllerPid(harness, base, port), 'SIGKILL');
        await interrupted.waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await page.getByTestId('interrupted-note').waitFor();
        let stop = await startControllerByHand(harness, { home, port });
        await followed.waitFor({ timeout: BACK_TIMEOUT_MS });
        assert.equal(await page.getByTestId('interrupted-note').count(), 0);
        // What said the controller could not be reached is no longer true, and is taken down.
        assert.equal(await page.locator('.toast .toast__text').filter({ hasText: 'service is unavailable' }).count(), 0);
        assert.equal((await harness.invoke('get_node_runtime_status', { controllerPort: port }, { base })).controllerRunning, false);
        await harness.screenshot(page, 'reload-by-hand-followed');

        // Down again, and the page reloaded meanwhile: followed again once the controller is back.
        await stop();
        await interrupted.waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await page.reload();
        await interrupted.waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        stop = await startControllerByHand(harness, { home, port });
        await followed.waitFor({ timeout: BACK_TIMEOUT_MS });
        assert.equal(await page.getByTestId('interrupted-note').count(), 0);

        // Down again, then started on an empty state: it answers that it has no such run, and the page says so.
        await stop();
        await interrupted.waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await startControllerByHand(harness, { home, port, dataHome: path.join(home, 'empty-state') });
        const gone = page.getByTestId('run-gone');
        await gone.waitFor({ timeout: BACK_TIMEOUT_MS });
        assert.match(await gone.textContent(), new RegExp(`no longer has the run ${jobId}`));
        assert.equal(await page.locator('.dl-status').count(), 0);
        await harness.screenshot(page, 'reload-by-hand-gone');
      });
    },
  },

  {
    name: 'a run whose controller is killed and started again by hand reads running in the Workers view, with a Cancel the controller takes, in its recent tasks and in Activity, never said not to answer',
    async run(harness) {
      await onOwnController(harness, { name: 'Outside Worker', pairingCode: 'BROWSER-OUTSIDE-1' }, async ({ base, home, page, port, workerRow }) => {
        // A run under way, then held by its paused worker: it stays running, with work left to cancel.
        await goTo(page, 'download', 'Download');
        await fillRun(page, { panoids: ids('OUTSIDE', 40), zoom: 1, folder: path.join(home, 'downloads', 'outside'), target: 'controller' });
        await page.getByRole('button', { name: 'Start download' }).click();
        await page.waitForFunction(() => Number(document.querySelector('.dl-status [data-counter="success"] dd')?.textContent ?? 0) >= 2, null, { timeout: RUN_TIMEOUT_MS });
        const jobId = await page.locator('.dl-status').getAttribute('data-job-id');
        await goTo(page, 'workers', 'Workers');
        await pauseWorker(page, workerRow);
        const listed = (tab) => tab.locator(`[data-testid="distributed-jobs"] tr[data-job-id="${jobId}"]`);
        await listed(page).and(page.locator('[data-state="running"]')).waitFor();

        // Killed: the Workers view says the controller does not answer.
        process.kill(await controllerPid(harness, base, port), 'SIGKILL');
        await page.getByTestId('controller-down').first().waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await harness.screenshot(page, 'reload-outside-killed');

        // Started again by hand on the same state: this machine reads no controller of its own running, and the
        // controller answers. This tab and a tab opened on the Workers view list the run as it answers: running.
        await startControllerByHand(harness, { home, port });
        const workers = await newTabOn(page, base, 'workers', 'Workers');
        for (const tab of [page, workers]) {
          await listed(tab).and(tab.locator('[data-state="running"]')).waitFor({ timeout: BACK_TIMEOUT_MS });
          await tab.locator(`#wk-recent-title`).locator('..').locator(`li:has([data-task-id="${jobId}"]) [data-state="running"]`).waitFor({ timeout: BACK_TIMEOUT_MS });
          await noteWhatContradicts(tab, jobId);
        }
        const activity = await newTabOn(page, base, 'activity', 'Activity');
        await activity.locator(`.act-run[data-run="${jobId}"][data-state="running"]`).waitFor({ timeout: BACK_TIMEOUT_MS });
        await noteWhatContradicts(activity, jobId);
        await awaitPolls(harness, 12);
        for (const tab of [page, workers, activity]) assert.deepEqual(await contradictions(tab), [], 'nothing tells the run other than running');
        assert.equal((await harness.invoke('get_node_runtime_status', { controllerPort: port }, { base })).controllerRunning, false);
        // What this machine's own status says is told for what it is: the controller runs, started outside the page.
        const state = workers.locator('[data-testid="controller-state"][data-running="false"][data-outside="true"]');
        assert.match(await state.textContent(), new RegExp(`^Running, started outside this page \\(it answers on port ${port}\\)`));
        await harness.screenshot(workers, 'reload-outside-workers');
        await harness.screenshot(activity, 'reload-outside-activity');

        // Its Cancel is taken by the controller, and every view reads the run cancelled.
        await listed(workers).getByRole('button', { name: 'Cancel' }).click();
        await listed(workers).and(workers.locator('[data-state="cancelled"]')).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await activity.locator(`.act-run[data-run="${jobId}"][data-state="cancelled"]`).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await goTo(page, 'download', 'Download');
        await runOf(page, jobId).locator('.dl-state[data-state="cancelled"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        assert.deepEqual(await workers.locator('.toast--error').allTextContents(), []);
        await harness.screenshot(workers, 'reload-outside-cancelled');
      });
    },
  },

  {
    name: 'a third tab of the browser cancels its run on workers; a run that ended reads as it ended, with its counts, once its controller is stopped, in the Download view after a reload, in a new tab, in Activity and in the tab that started it, hidden while another tab followed it to its end',
    async run(harness) {
      await onOwnController(harness, { name: 'Tabs Worker', pairingCode: 'BROWSER-TABS-1' }, async ({ base, home, page: first, port, workerRow }) => {
        // Paused, the worker takes nothing: the run waits for the cancel.
        await pauseWorker(first, workerRow);
        await goTo(first, 'download', 'Download');
        // Sent to this machine's controller by its address, with its code: the setup keeps the address for every tab,
        // and each tab a pairing code of its own, so a tab opened later has another one than the controller's.
        await fillRun(first, { panoids: ids('TABCANCEL', 4), zoom: 1, folder: path.join(home, 'downloads', 'tabs-cancel'), target: 'worker' });
        await first.locator('input[name="targetControllerUrl"]').fill(`http://127.0.0.1:${port}`);
        await first.locator('input[name="targetPairingCode"]').fill('BROWSER-TABS-1');
        await first.getByRole('button', { name: 'Start download' }).click();
        await first.locator('.dl-status .dl-state[data-state="queued"], .dl-status .dl-state[data-state="running"]').first().waitFor();
        const waiting = await first.locator('.dl-status').getAttribute('data-job-id');

        // A second tab opened, the first closed, a third opened: the third tab, with a pairing code of its own
        // making, offers the cancel, and the cancel is taken.
        const second = await newTab(first, base);
        await runOf(second, waiting).waitFor({ timeout: FOUND_TIMEOUT_MS });
        await first.close();
        const third = await newTab(second, base);
        await runOf(third, waiting).waitFor({ timeout: FOUND_TIMEOUT_MS });
        assert.equal(await third.getByRole('button', { name: 'Cancel' }).isEnabled(), true);
        await cancelShown(third, waiting);
        assert.deepEqual(await third.locator('.toast--error').allTextContents(), []);
        await runOf(second, waiting).locator('.dl-state[data-state="cancelled"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await harness.screenshot(third, 'reload-third-tab-cancelled');

        // A run to its end, two of its ids without imagery, started in the second tab, which the browser then hides
        // (another tab is brought to the front): a new tab follows the run to its end while the worker takes it up;
        // then the controller and its workers are stopped there, as a user does once the day's runs are done.
        const panoids = [...ids('TABEND', 8), ...ids('missingTABEND', 2)];
        await fillRun(second, { panoids, zoom: 1, folder: path.join(home, 'downloads', 'tabs-end'), target: 'controller' });
        await second.getByRole('button', { name: 'Start download' }).click();
        await second.locator('.dl-status .dl-state[data-state="queued"], .dl-status .dl-state[data-state="running"]').first().waitFor();
        const ended = await second.locator('.dl-status').getAttribute('data-job-id');
        await setHidden(second, true);
        const front = await newTab(third, base);
        await runOf(front, ended).waitFor({ timeout: FOUND_TIMEOUT_MS });
        await goTo(front, 'workers', 'Workers');
        await front.locator('[data-testid="workers"] tr[data-node-id] button[data-action="resume"]').click();
        await goTo(front, 'download', 'Download');
        await waitForState(front, 'completed', RUN_TIMEOUT_MS);
        const counts = async (page) => Object.fromEntries(
          await Promise.all(['total', 'completed', 'success', 'noStreetview', 'failed'].map(async (key) => [key, await counter(page, key)])),
        );
        const seen = await counts(front);
        assert.deepEqual(seen, { total: '10', completed: '10', success: '8', noStreetview: '2', failed: '0' });
        await goTo(front, 'workers', 'Workers');
        await front.locator('button[data-action="stop-local"]').click();
        await front.locator('[data-testid="controller-state"][data-running="false"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });

        // The second tab, shown again, finds no controller: it shows the end the browser holds, with its counts, and
        // records nothing over it.
        await setHidden(second, false);
        await runOf(second, ended).locator('.dl-state[data-state="completed"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        assert.deepEqual(await counts(second), seen, 'the counts it ended with, in the tab that did not look');
        assert.equal(await second.getByTestId('interrupted-note').count(), 0);
        const recorded = (page) => page.evaluate((id) => JSON.parse(localStorage.getItem('garvik.recentTasks.v1') ?? '[]').find((task) => task.id === id)?.stateKey, ended);
        assert.equal(await recorded(second), 'completed', 'the browser\'s record of the run');
        await second.waitForFunction(() => document.getAnimations().length === 0);
        await harness.screenshot(second, 'reload-ended-shown-again');

        // Every tab reads it as it ended: the one that followed it, reloaded; a new one; Activity.
        await goTo(front, 'download', 'Download');
        await front.reload();
        await front.getByRole('heading', { level: 1, name: 'Download' }).waitFor();
        await runOf(front, ended).locator('.dl-state[data-state="completed"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        assert.deepEqual(await counts(front), seen, 'the counts it ended with');
        assert.equal(await front.getByTestId('interrupted-note').count(), 0);
        await harness.screenshot(front, 'reload-ended-controller-stopped');
        const fourth = await newTab(front, base);
        await runOf(fourth, ended).locator('.dl-state[data-state="completed"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        assert.deepEqual(await counts(fourth), seen, 'the counts it ended with, in a new tab');
        await goTo(second, 'activity', 'Activity');
        await second.locator(`.act-run[data-run="${ended}"][data-state="completed"]`).waitFor();
        await goTo(fourth, 'activity', 'Activity');
        await fourth.locator(`.act-run[data-run="${ended}"][data-state="completed"]`).waitFor();
        await harness.screenshot(second, 'reload-ended-activity');
      });
    },
  },

  {
    name: 'a start on workers whose controller files the job after garvik gave up waiting for its answer is taken up, not called failed, and followed to its end',
    async run(harness) {
      await onOwnController(harness, { name: 'Late Worker', pairingCode: 'BROWSER-LATE-1' }, async ({ home, page, port }) => {
        const way = await lateStartWay(harness, `http://127.0.0.1:${port}`);
        await goTo(page, 'download', 'Download');
        await fillRun(page, { panoids: ids('LATESTART', 10), zoom: 1, folder: path.join(home, 'downloads', 'late'), target: 'worker' });
        await page.locator('input[name="targetControllerUrl"]').fill(way.url);
        await page.locator('input[name="targetPairingCode"]').fill('BROWSER-LATE-1');
        await page.getByRole('button', { name: 'Start download' }).click();

        // garvik gives up on the answer: the page says the start is looked for, and takes no second start meanwhile.
        const looking = page.locator('[data-testid="lost-start"][data-looking="true"][data-unanswered="true"]');
        await looking.waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        assert.match(await looking.textContent(), /got no answer in time \(Distributed worker service is unavailable: Operation timed out/);
        assert.equal(await page.getByTestId('start-error').count(), 0);
        assert.equal(await page.getByRole('button', { name: 'Start download' }).isDisabled(), true);
        await harness.screenshot(page, 'reload-late-start-looking');

        // The controller files it with the start's token, later still: that run is shown, and followed to its end.
        await harness.sentRequest((body) => body.cmd === 'get_distributed_jobs' && body.args.serverUrl === way.url, { since: harness.invokeRequests.length });
        way.release();
        await page.locator('.dl-status').waitFor({ timeout: FOUND_TIMEOUT_MS });
        const jobId = await page.locator('.dl-status').getAttribute('data-job-id');
        assert.equal(jobId, way.seen.filed);
        assert.equal(way.seen.held, 1);
        await waitForState(page, 'completed', RUN_TIMEOUT_MS);
        assert.equal(await counter(page, 'success'), '10');
        assert.equal(await page.getByTestId('lost-start').count(), 0);
        assert.deepEqual(await page.locator('.toast--error').allTextContents(), [], 'nothing was told as failed');
        await harness.screenshot(page, 'reload-late-start-completed');
      });
    },
  },

  {
    name: 'a tab whose start never reached the engine, reloaded beside another tab\'s run on workers, shows none of that run, keeps its Run on, and says its start filed nothing',
    async run(harness) {
      await onOwnController(harness, { name: 'Lost Start Worker', pairingCode: 'BROWSER-LOST-1' }, async ({ base, home, page: here, workerRow }) => {
        await pauseWorker(here, workerRow);
        const workers = await newTab(here, base);
        await goTo(here, 'download', 'Download');
        await fillRun(here, { panoids: ids('LOSTHERE', 3), zoom: 1, folder: path.join(home, 'downloads', 'lost-here'), target: 'local' });
        await fillRun(workers, { panoids: ids('LOSTWORKERS', 3), zoom: 1, folder: path.join(home, 'downloads', 'lost-workers'), target: 'controller' });

        // This tab's start never leaves the browser; the other tab's reaches its controller, whose answer is lost.
        let dropped;
        const sent = new Promise((resolve) => (dropped = resolve));
        await here.route('**/api/invoke', async (route) => {
          if (JSON.parse(route.request().postData() ?? '{}').cmd !== 'start_download') return route.fallback().catch(() => undefined);
          dropped();
        });
        await here.getByRole('button', { name: 'Start download' }).click();
        await sent;
        const other = await startAndReloadBeforeTheAnswer(workers, 'create_session_distributed_download');
        await runOf(workers, other).waitFor({ timeout: FOUND_TIMEOUT_MS });

        // Reloaded beside it, on a clock the test moves on: the tab looks for its own start alone.
        await here.clock.install();
        await here.reload();
        await here.unrouteAll({ behavior: 'ignoreErrors' });
        await here.getByRole('heading', { level: 1, name: 'Download' }).waitFor();
        await here.locator('[data-testid="lost-start"][data-looking="true"]').waitFor();
        assert.equal(await here.locator('input[name="runTarget"][value="local"]').isChecked(), true, 'Run on is where its start went');
        await harness.screenshot(here, 'reload-lost-start-looking');
        await here.clock.fastForward(125_000);
        await here.locator('[data-testid="lost-start"][data-looking="false"]').waitFor({ timeout: FOUND_TIMEOUT_MS });
        assert.equal(await here.locator('.dl-status').count(), 0, 'no run of another tab\'s is shown as this tab\'s');
        assert.equal(await here.locator('input[name="runTarget"][value="local"]').isChecked(), true, 'Run on is still where its start went');
        assert.deepEqual((await harness.invoke('list_download_jobs', {}, { base })).jobs, [], 'the start never reached the engine');
        await harness.screenshot(here, 'reload-lost-start-none');
        // The other tab still shows its own run, and cancels it.
        await cancelShown(workers, other);
      });
    },
  },
];
