// The project's fake outside services (C++ programs from the build) for tests of the service's outside traffic.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

function programPath(variable, name) {
  const file = process.env[variable] || path.join(REPO, 'build', name);
  return existsSync(file) ? file : null;
}

export const FAKE_STREETVIEW = programPath('GARVIK_TEST_FAKE_STREETVIEW', 'fake-streetview');
export const FAKE_PROXY = programPath('GARVIK_TEST_FAKE_PROXY', 'fake-proxy');

/** Runs a fake program until the test ends; resolves with its URL and the NAME=VALUE settings it printed. */
export function startFake(t, program, args = []) {
  const child = spawn(program, ['--exit-after', '120', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const fake = {
    settings: {},
    get stdout() {
      return stdout;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      return stdout;
    },
  };
  t.after(() => fake.stop());
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program} did not start`)), 10_000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      for (const [, key, value] of stdout.matchAll(/^([A-Z_]+)=(\S+)$/gm)) fake.settings[key] = value;
      const match = /^listening on (\S+)$/m.exec(stdout);
      if (match && !fake.url && (program !== FAKE_STREETVIEW || fake.settings.GARVIK_AREA_LOOKUP_URL_TEMPLATE)) {
        clearTimeout(timer);
        fake.url = match[1];
        resolve(fake);
      }
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`${program} exited with ${code}`));
    });
  });
}
