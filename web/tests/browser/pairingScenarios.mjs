// Two tabs of one browser, each with its own pairing code, sharing the one local controller: what each tab is told
// where the controller's code bites, as a newcomer met it.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { goTo, shown, typeBounds } from './steps.mjs';

const CONTROLLER_TIMEOUT_MS = 30_000;
const COLLECT_TIMEOUT_MS = 60_000;
// How soon after the collection is asked for the tab must say that the controller refuses its code: the start it
// asks for adopts a running controller, one health probe and one connect on loopback.
const TOLD_WITHIN_MS = 10_000;
const DEFAULT_CODE = 'BRISKO-TEN-LOAM';
const WORKER_SETUP_KEY = 'garvik.workerSetup.v1';
const NOT_STARTED = 'The local controller service did not start; a Street View fetch needs it.';

const controllerState = (page, running) => page.locator(`[data-testid="controller-state"][data-running="${running}"]`);

export const pairingScenarios = [
  {
    name: 'two tabs with two codes: the Area view collects over the controller the other tab started again, says in place and in time that it refuses this tab\'s code, and a restart first says which code it will run with',
    async run(harness) {
      assert.ok(harness.hasStreetView, 'this scenario needs --fake-streetview');
      const port = await harness.freePort();
      const storage = { [WORKER_SETUP_KEY]: JSON.stringify({ controllerPort: port, nodeName: 'Pairing Walk', maxWorkers: 1 }) };
      const one = await harness.openView('workers', 'Workers', { storage });
      try {
        // Tab one: a code of its own, and the controller started with it.
        await one.getByRole('button', { name: 'Random code' }).click();
        const code = await one.locator('input[name="pairingCode"]').inputValue();
        await one.locator('button[data-action="start-controller"]').click();
        await controllerState(one, true).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });

        // Tab two keeps the default code: it stops everything and starts the controller with its own.
        const two = await one.context().newPage();
        await two.goto(`${harness.base}/#/workers`);
        await two.getByRole('heading', { level: 1, name: 'Workers' }).waitFor();
        assert.equal(await two.locator('input[name="pairingCode"]').inputValue(), DEFAULT_CODE);
        await two.locator('button[data-action="stop-local"]').click();
        await controllerState(two, false).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await two.locator('button[data-action="start-controller"]').click();
        await controllerState(two, true).waitFor({ timeout: CONTROLLER_TIMEOUT_MS });
        await two.getByTestId('pairing-mismatch').waitFor({ state: 'detached' });
        await harness.screenshot(two, 'pairing-tab-two-started');

        // Back in tab one: the Area view's collection of typed bounds.
        await one.bringToFront();
        await goTo(one, 'area', 'Area');
        await typeBounds(one, [['west', '8.5'], ['south', '47.1'], ['east', '8.502'], ['north', '47.102']]);
        const mark = harness.invokeRequests.length;
        await one.getByRole('button', { name: 'Collect…' }).click();
        const prompt = one.locator('.path-prompt input');
        await prompt.waitFor();
        const target = await prompt.inputValue();
        const asked = Date.now();
        await one.keyboard.press('Enter');

        const told = one.getByTestId('pairing-mismatch');
        await shown(one, told.filter({ hasText: `The controller running on port ${port} was started with another pairing code` }), TOLD_WITHIN_MS);
        const tellingMs = Date.now() - asked;
        assert.ok(tellingMs <= TOLD_WITHIN_MS, `told after ${tellingMs} ms`);
        // In place, beside the action, with its step.
        assert.equal(await one.locator('section.pv-card').filter({ has: one.getByRole('button', { name: 'Collect…' }) }).getByTestId('pairing-mismatch').count(), 1);
        await told.filter({ hasText: 'Restart it with this code' }).waitFor();
        // Away from the code field, it names the tab's code and where that is set.
        await told.filter({ hasText: `This tab's pairing code is ${code}; it is set in the Workers view.` }).getByRole('link', { name: 'Open the Workers view' }).waitFor();
        const start = await harness.sentRequest((body) => body.cmd === 'start_controller_node', { since: mark, timeout: CONTROLLER_TIMEOUT_MS });
        assert.equal(start.args.pairingCode, code, 'the collection asked for the controller with the tab\'s code');

        // The controller runs, so the collection runs on it: never told as a controller that did not start.
        const written = one.getByTestId('quick-result');
        await shown(one, written, COLLECT_TIMEOUT_MS);
        assert.ok((await written.textContent()).includes(target), await written.textContent());
        assert.ok(JSON.parse(readFileSync(target, 'utf8')).length > 0);
        assert.equal(await one.getByText(NOT_STARTED).count(), 0);
        assert.equal(await one.locator('.toast--error').count(), 0, (await one.locator('.toast').allTextContents()).join(' | '));
        await told.waitFor();
        await harness.screenshot(one, 'pairing-area-collected-code-refused');

        // A run on the controller's workers is told the same beside its target.
        await goTo(one, 'download', 'Download');
        await one.locator('input[name="runTarget"][value="controller"]').check();
        await shown(one, one.locator('.dl-target').getByTestId('pairing-mismatch'), TOLD_WITHIN_MS);
        await harness.screenshot(one, 'pairing-download-target-code-refused');

        // Restarting over the other tab's controller says first which code it will run with; keeping it stops nothing.
        await goTo(one, 'area', 'Area');
        await told.getByRole('button', { name: 'Restart controller with this code' }).click();
        const confirm = told.getByTestId('restart-confirm');
        await confirm.filter({ hasText: `The controller will run with the pairing code ${code}.` }).waitFor();
        await harness.screenshot(one, 'pairing-restart-confirm');
        const beforeKeep = harness.invokeRequests.length;
        await told.getByRole('button', { name: 'Keep it running' }).click();
        await confirm.waitFor({ state: 'detached' });
        assert.equal(harness.invokeRequests.slice(beforeKeep).filter((body) => /^(stop|start)_controller_node$/.test(body.cmd)).length, 0);

        await told.getByRole('button', { name: 'Restart controller with this code' }).click();
        const restartMark = harness.invokeRequests.length;
        await told.getByRole('button', { name: 'Stop it and restart with this code' }).click();
        await told.waitFor({ state: 'detached', timeout: CONTROLLER_TIMEOUT_MS });
        // The notice goes as soon as the stop answers; the start is asked for only after that.
        await harness.sentRequest((body) => body.cmd === 'start_controller_node', { since: restartMark, timeout: CONTROLLER_TIMEOUT_MS });
        const restarted = harness.invokeRequests.slice(restartMark).map((body) => [body.cmd, body.args.pairingCode]).filter(([cmd]) => /_controller_node$/.test(cmd));
        assert.deepEqual(restarted, [['stop_controller_node', undefined], ['start_controller_node', code]]);
        await harness.screenshot(one, 'pairing-area-restarted');

        // Now the other tab's code is the refused one, and its Workers view says so.
        await two.bringToFront();
        await shown(two, two.getByTestId('pairing-mismatch'), CONTROLLER_TIMEOUT_MS);
        await harness.screenshot(two, 'pairing-tab-two-refused');
      } finally {
        await harness.invoke('stop_local_service').catch(() => undefined);
      }
    },
  },
];
