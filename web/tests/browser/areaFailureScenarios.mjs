// An area job whose every lookup fails, as when a lookup setting of the controller is wrong: the Projects view names
// the first failure and tells that the running controller keeps the settings it was started with.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createAreaProject, goTo, shown } from './steps.mjs';

const ACTION_TIMEOUT_MS = 30_000;
const SERVICE_SCRIPT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../service-runtime/server.js');
const PAIRING_CODE = 'BROWSER-AREA-1';

/** A controller started by hand whose lookups go to `lookupPort` on loopback; stopped when the scenario ends. */
async function startController(harness, port, lookupPort) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'garvik-area-controller-'));
  const child = spawn(process.execPath, [SERVICE_SCRIPT], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      PORT: String(port),
      GARVIK_CONTROLLER_HOST: '127.0.0.1',
      GARVIK_WORKER_PAIRING_CODE: PAIRING_CODE,
      GARVIK_AREA_LOOKUP_URL_TEMPLATE: `http://127.0.0.1:${lookupPort}/lookup?location={lat},{lng}`,
      GARVIK_PHOTO_META_URL_TEMPLATE: `http://127.0.0.1:${lookupPort}/photometa?panoid={panoid}`,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  harness.cleanups.push(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGKILL');
      await exited;
    }
    rmSync(home, { recursive: true, force: true });
  });
  await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`the controller did not start: ${text}`)), ACTION_TIMEOUT_MS);
    child.stderr.on('data', (chunk) => {
      text += chunk;
    });
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('listening on')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once('exit', (code) => reject(new Error(`the controller exited (${code}): ${text}`)));
  });
}

export const areaFailureScenarios = [
  {
    name: 'an area job whose every lookup fails names the first failure and says the controller keeps its settings',
    async run(harness) {
      // Nothing listens on the lookup port: every probe is refused at once.
      const [port, lookupPort] = [await harness.freePort(), await harness.freePort()];
      await startController(harness, port, lookupPort);
      // garvik adopts the controller; it must forget it again before the next scenario.
      harness.cleanups.push(() => harness.invoke('stop_local_service'));
      const page = await harness.openView('workers', 'Workers');
      await page.locator('input[name="controllerPort"]').fill(String(port));
      await page.locator('input[name="pairingCode"]').fill(PAIRING_CODE);
      await goTo(page, 'metadata', 'Projects');
      const folder = path.join(harness.home, 'projects', 'unreachable-lookups');
      await createAreaProject(page, folder, [['west', '8.5'], ['south', '47.1'], ['east', '8.501'], ['north', '47.101']]);
      await shown(page, page.getByTestId('record-count').filter({ hasText: /^0$/ }));
      await page.getByRole('button', { name: 'Fetch metadata of the region' }).click();

      const cause = new RegExp(
        `^元信息任务失败：the area job failed: all [1-9][0-9]* probe\\(s\\) failed, the first with: location lookup failed: ` +
          `ECONNREFUSED: connect ECONNREFUSED 127\\.0\\.0\\.1:${lookupPort}\\. The controller keeps the settings it ` +
          'was started with: after changing them, stop it \\("Stop controller and workers"\\) and resume this job',
      );
      await shown(page, page.locator('.pv-error').filter({ hasText: cause }));
      await harness.screenshot(page, 'area-job-failed-cause');
    },
  },
];
