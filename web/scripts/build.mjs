#!/usr/bin/env node
// Installs the front end's packages and builds web/dist, doing each only when its inputs changed.
// Shares its lock and content-hash rules with the other npm build steps (scripts/lib/npm-build.mjs).

import { rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { filesUnder, hashOf, installPackages, readStamp, run, withLock, writeStamp } from '../../scripts/lib/npm-build.mjs';

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const LOCK = path.join(WEB, '.build.lock');
const DIST_STAMP = path.join(WEB, 'node_modules', '.garvik-dist.sha256');

function main() {
  withLock(LOCK, 'web build', () => {
    installPackages(WEB, 'web build');

    const inputs = [
      ...['package.json', 'package-lock.json'].map((name) => path.join(WEB, name)),
      ...filesUnder(path.join(WEB, 'src')),
      ...filesUnder(path.join(WEB, 'public')),
      ...['index.html', 'vite.config.ts', 'tsconfig.json'].map((name) => path.join(WEB, name)),
    ];
    const distHash = hashOf(WEB, inputs);
    let distPresent = false;
    try {
      distPresent = statSync(path.join(WEB, 'dist', 'index.html')).isFile();
    } catch {
      distPresent = false;
    }
    if (!distPresent || readStamp(DIST_STAMP) !== distHash) {
      rmSync(DIST_STAMP, { force: true });
      run('web build', 'npm', ['run', 'build'], { cwd: WEB });
      writeStamp(DIST_STAMP, distHash);
    }
  });
}

try {
  main();
} catch (error) {
  console.error(error.message);
  process.exit(1);
}
