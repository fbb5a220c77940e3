// The Workers view as a user drives it: the local controller service started from the page, a worker that
// connects to it, and that worker paused and resumed from the page.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { manifestLines } from './steps.mjs';

const CONTROLLER_TIMEOUT_MS = 30_000;
const PAIRING_CODE = 'BROWSER-TEST-1';

function openWorkersView(harness) {
  return harness.openView('workers', 'Workers');
}

/** Sets the controller port and pairing code, then starts the controller from the page. */
async function startController(harness, page) {
  const port = await harness.freePort();
  await page.locator('input[name="controllerPort"]').fill(String(port));
  await page.locator('input[name="pairingCode"]').fill(PAIRING_CODE);
  await page.locator('button[data-action="start-controller"]').click();
  await page.locator('[data-testid="controller-state"][data-running="true"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
  return port;
}

/** A mock-mode worker of the controller on `port`, started by the test itself; answers the child. */
function startMockWorker(harness, port, name) {
  const program = path.join(harness.programDir, 'garvik-worker');
  const args = ['run', '--server', `http://127.0.0.1:${port}`, '--pairing-code', PAIRING_CODE, '--name', name, '--workers', '1'];
  return spawn(program, args, { stdio: 'ignore' });
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGKILL');
  await exited;
}

export const workerScenarios = [
  {
    name: 'the Workers view starts the local controller, shows its join command, pauses and resumes a worker, and stops it',
    async run(harness) {
      const page = await openWorkersView(harness);
      let worker = null;
      try {
        const port = await startController(harness, page);
        const join = await page.locator('[data-testid="join-command"]').inputValue();
        const url = new URL(join);
        assert.equal(url.protocol, 'garvik:');
        assert.equal(url.searchParams.get('code'), PAIRING_CODE);
        assert.match(url.searchParams.get('server'), new RegExp(`^http://[0-9.]+:${port}$`));
        assert.ok(harness.invokeRequests.some((body) => body.cmd === 'start_controller_node' && body.args.controllerPort === port));
        // The pairing code is a credential: kept for the tab's session, never in local storage.
        const stored = await page.evaluate(() => ({
          local: Object.values({ ...localStorage }).join('\n'),
          session: Object.values({ ...sessionStorage }).join('\n'),
        }));
        assert.ok(!stored.local.includes(PAIRING_CODE), 'no pairing code in local storage');
        assert.ok(stored.session.includes(PAIRING_CODE), 'the pairing code in session storage');

        worker = startMockWorker(harness, port, 'Browser Test Worker');
        const row = page.locator('[data-testid="workers"] tr[data-node-id]').filter({ hasText: 'Browser Test Worker' });
        await row.waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await row.locator('button[data-action="pause"]').click();
        await page.locator('[data-testid="workers"] tr[data-state="paused"]').waitFor();
        await harness.screenshot(page, 'workers-paused');
        await row.locator('button[data-action="resume"]').click();
        await row.locator('button[data-action="pause"]').waitFor();
        const pauses = harness.invokeRequests.filter((body) => body.cmd === 'set_distributed_worker_paused');
        assert.deepEqual(pauses.map((body) => body.args.paused), [true, false]);
        assert.ok(pauses.every((body) => body.args.serverUrl === `http://127.0.0.1:${port}`));

        await page.locator('button[data-action="stop-local"]').click();
        await page.locator('[data-testid="controller-state"][data-running="false"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
      } finally {
        if (worker) await stopChild(worker);
        // Whatever garvik started outlives it: stop it here even when the page could not.
        await harness.invoke('stop_local_service').catch(() => undefined);
      }
    },
  },
];

export const distributedScenarios = [
  {
    name: 'a download spread over an integrated worker: five ids reach 5/5, five JPEGs and five manifest rows; the worker pauses and resumes; a run sent with a pairing code is followed in Activity; the worker stops from the page; a reload shows the last run again from its controller',
    async run(harness) {
      assert.ok(harness.hasStreetView && harness.proxyPort, 'the distributed scenario needs --fake-streetview and --fake-proxy');
      // Other scenarios start workers and runs too: only this scenario's requests count here.
      const mark = harness.invokeRequests.length;
      const sent = () => harness.invokeRequests.slice(mark);
      const page = await openWorkersView(harness);
      try {
        await page.locator('input[name="proxyPort"]').fill(String(harness.proxyPort));
        await page.locator('input[name="nodeName"]').fill('Integrated Browser Worker');
        await page.locator('input[name="maxWorkers"]').fill('2');
        const port = await startController(harness, page);

        // The integrated worker downloads through the fake proxy and connects with the setup's code.
        await page.locator('button[data-action="start-local-worker"]').click();
        await page.locator('[data-testid="worker-processes"] li').filter({ hasText: 'Integrated Browser Worker' }).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        const started = sent().find((body) => body.cmd === 'start_worker_node');
        assert.deepEqual(started.args.request, {
          serverUrl: `http://127.0.0.1:${port}`,
          pairingCode: PAIRING_CODE,
          nodeName: 'Integrated Browser Worker',
          workers: 2,
          proxyPort: harness.proxyPort,
          controllerPort: port,
        });
        const row = page.locator('[data-testid="workers"] tr[data-node-id]').filter({ hasText: 'Integrated Browser Worker' });
        await row.waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await page.locator('[data-testid="channel"]').waitFor();

        // Five ids, sent to the local controller's workers from the Download view.
        await page.locator('nav a[data-view="download"]').click();
        await page.getByRole('heading', { level: 1, name: 'Download' }).waitFor();
        await page.locator('input[name="zoom"]').fill('1');
        const five = Array.from({ length: 5 }, (_, i) => `DISTRIBUTED000000000${i}A`);
        await page.locator('textarea[name="inlinePanoids"]').fill(five.join('\n'));
        const output = path.join(harness.home, 'downloads', 'distributed');
        mkdirSync(path.dirname(output), { recursive: true });
        await page.locator('button[data-choose="outputDir"]').click();
        await page.locator('.path-prompt input').fill(output);
        await page.keyboard.press('Enter');
        await page.locator('input[name="runTarget"][value="controller"]').check();
        await page.locator('input[name="taskName"]').fill('Browser distributed run');
        await page.getByRole('button', { name: 'Start download' }).click();
        await page.locator('.dl-status .dl-state[data-state="completed"]').waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        assert.equal(await page.locator('.dl-status [data-counter="total"] dd').textContent(), '5');
        assert.equal(await page.locator('.dl-status [data-counter="completed"] dd').textContent(), '5');
        await page.locator('.dl-stages li').filter({ hasText: '5/5' }).waitFor();
        await harness.screenshot(page, 'distributed-completed');

        const created = sent().find((body) => body.cmd === 'create_session_distributed_download');
        assert.equal(created.args.serverUrl, `http://127.0.0.1:${port}`);
        assert.equal(created.args.name, 'Browser distributed run');
        assert.equal('pairingCode' in created.args, false, 'the local controller needs no code');
        assert.ok(sent().some((body) => body.cmd === 'get_distributed_job'));
        assert.equal(readdirSync(output).filter((name) => name.endsWith('.jpg')).length, 5);
        const rows = manifestLines(output);
        assert.equal(rows.length, 5);
        for (const id of five) assert.ok(rows.some((line) => line.includes(id)), `${id} in the manifest`);

        // The job is listed on the Workers view; its worker pauses and resumes from there.
        await page.locator('nav a[data-view="workers"]').click();
        await page.locator('[data-testid="distributed-jobs"] tr[data-state="completed"] [data-testid="job-progress"]').filter({ hasText: '5 / 5' }).waitFor();
        await row.locator('button[data-action="pause"]').click();
        await page.locator('[data-testid="workers"] tr[data-state="paused"]').waitFor();
        await row.locator('button[data-action="resume"]').click();
        await row.locator('button[data-action="pause"]').waitFor();
        await page.locator('[data-testid="workers"] tr[data-state="paused"]').waitFor({ state: 'detached' });

        // The same controller addressed as another machine's: the run carries the code and is followed in Activity.
        await page.locator('nav a[data-view="download"]').click();
        // On a loaded machine a click on "Run on" just as the view comes back was seen to change nothing: the choice is
        // made again until it holds, at most five times (a user would click again).
        const onAnother = page.locator('input[name="runTarget"][value="worker"]');
        for (let tries = 1; !(await onAnother.isChecked()); tries += 1) {
          await onAnother.check({ timeout: 5_000 }).catch((error) => {
            if (tries >= 5) throw error;
          });
        }
        await page.locator('input[name="targetControllerUrl"]').fill(`http://127.0.0.1:${port}/`);
        await page.locator('input[name="targetPairingCode"]').fill(PAIRING_CODE);
        await page.locator('input[name="taskName"]').fill('Browser remote run');
        const second = `${output}-remote`;
        await page.locator('button[data-choose="outputDir"]').click();
        await page.locator('.path-prompt input').fill(second);
        await page.keyboard.press('Enter');
        await page.locator('[data-output-status="creatable"]').waitFor();
        const first = await page.locator('.dl-status').getAttribute('data-job-id');
        await page.getByRole('button', { name: 'Start download' }).click();
        await page
          .locator(`.dl-status:not([data-job-id="${first}"]) .dl-state[data-state="completed"]`)
          .waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        const remote = harness.invokeRequests.filter((body) => body.cmd === 'create_session_distributed_download').at(-1);
        assert.equal(remote.args.serverUrl, `http://127.0.0.1:${port}/`);
        assert.equal(remote.args.pairingCode, PAIRING_CODE);
        assert.equal(readdirSync(second).filter((name) => name.endsWith('.jpg')).length, 5);
        await page.locator('nav a[data-view="activity"]').click();
        // Its state in the page's words, as the runs of this machine have theirs.
        await page.locator('.act-remote li[data-state="completed"]').filter({ hasText: 'Browser remote run' }).filter({ hasText: /Completed · 5\/5/ }).waitFor();

        // The worker stops by itself from the Workers view; the controller keeps running.
        await page.locator('nav a[data-view="workers"]').click();
        const process = page.locator('[data-testid="worker-processes"] li').filter({ hasText: 'Integrated Browser Worker' });
        await process.locator('button[data-action="stop-worker"]').click();
        await process.waitFor({ state: 'detached', timeout: CONTROLLER_TIMEOUT_MS });
        assert.ok(sent().some((body) => body.cmd === 'stop_worker_node' && body.args.serverUrl === `http://127.0.0.1:${port}`));
        await page.locator('[data-testid="controller-state"][data-running="true"]').waitFor();

        // A reload finds the last run on the controller it was sent to and shows it as it ended.
        const remoteJob = await page.evaluate(() => JSON.parse(sessionStorage.getItem('garvik.download.remoteRun.v1') ?? 'null'));
        assert.equal(remoteJob?.serverUrl, `http://127.0.0.1:${port}/`);
        assert.equal(await page.evaluate(() => localStorage.getItem('garvik.download.remoteRun.v1')), null);
        await page.reload();
        await page.locator('nav a[data-view="download"]').click();
        await page.locator(`.dl-status[data-job-id="${remoteJob.jobId}"] .dl-state[data-state="completed"]`).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        assert.equal(await page.locator('.dl-status [data-counter="completed"] dd').textContent(), '5');
      } finally {
        await harness.invoke('stop_local_service').catch(() => undefined);
      }
    },
  },
];
