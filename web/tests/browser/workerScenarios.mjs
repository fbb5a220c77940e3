// The Workers view as a user drives it: the local controller service started from the page, a worker that
// connects to it, and that worker paused and resumed from the page.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';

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

