#!/usr/bin/env node
// Installs the front end's packages and builds web/dist, doing each only when its inputs changed.
//
// Every CMake build folder of the source tree calls this, and several may run at once: a lock serialises them,
// and content hashes (not time stamps, which each build folder judges on its own) make all but the first a no-op.

import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const LOCK = path.join(WEB, '.build.lock');
const PACKAGES_STAMP = path.join(WEB, 'node_modules', '.garvik-packages.sha256');
const DIST_STAMP = path.join(WEB, 'node_modules', '.garvik-dist.sha256');
const LOCK_WAIT_MS = 10 * 60_000;
const LOCK_STALE_MS = 15 * 60_000;

function sleep(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

/** True when the lock's owner has died (a build killed half-way) or has held it for implausibly long. */
function lockIsStale() {
  try {
    const owner = Number.parseInt(readFileSync(path.join(LOCK, 'pid'), 'utf8'), 10);
    if (Number.isInteger(owner) && !isAlive(owner)) return true;
    return Date.now() - statSync(LOCK).mtimeMs > LOCK_STALE_MS;
  } catch {
    return false; // just created, its owner has not written its pid yet
  }
}

function acquireLock() {
  const deadline = Date.now() + LOCK_WAIT_MS;
  for (;;) {
    try {
      mkdirSync(LOCK);
      writeFileSync(path.join(LOCK, 'pid'), String(process.pid));
      return;
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
    }
    if (lockIsStale()) rmSync(LOCK, { recursive: true, force: true });
    if (Date.now() > deadline) throw new Error(`web build: ${LOCK} is still held after ${LOCK_WAIT_MS / 1000} s`);
    sleep(250);
  }
}

function filesUnder(folder) {
  const files = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) files.push(...filesUnder(full));
    else if (entry.isFile()) files.push(full);
  }
  return files;
}

function hashOf(files) {
  const hash = createHash('sha256');
  for (const file of [...files].sort()) {
    hash.update(path.relative(WEB, file)).update('\0').update(readFileSync(file)).update('\0');
  }
  return hash.digest('hex');
}

function readStamp(file) {
  try {
    return readFileSync(file, 'utf8').trim();
  } catch {
    return null;
  }
}

function run(command, args) {
  const result = spawnSync(command, args, { cwd: WEB, stdio: 'inherit' });
  if (result.status !== 0) throw new Error(`web build: ${command} ${args.join(' ')} failed (${result.status ?? result.signal})`);
}

function main() {
  acquireLock();
  try {
    const lockFiles = ['package.json', 'package-lock.json'].map((name) => path.join(WEB, name));
    const packagesHash = hashOf(lockFiles);
    if (readStamp(PACKAGES_STAMP) !== packagesHash) {
      run('npm', ['ci', '--no-audit', '--no-fund']);
      writeFileSync(PACKAGES_STAMP, `${packagesHash}\n`);
    }

    const inputs = [
      ...lockFiles,
      ...filesUnder(path.join(WEB, 'src')),
      ...filesUnder(path.join(WEB, 'public')),
      ...['index.html', 'vite.config.ts', 'tsconfig.json'].map((name) => path.join(WEB, name)),
    ];
    const distHash = hashOf(inputs);
    let distPresent = false;
    try {
      distPresent = statSync(path.join(WEB, 'dist', 'index.html')).isFile();
    } catch {
      distPresent = false;
    }
    if (!distPresent || readStamp(DIST_STAMP) !== distHash) {
      rmSync(DIST_STAMP, { force: true });
      run('npm', ['run', 'build']);
      writeFileSync(DIST_STAMP, `${distHash}\n`);
    }
  } finally {
    rmSync(LOCK, { recursive: true, force: true });
  }
}

try {
  main();
} catch (error) {
  console.error(error.message);
  process.exit(1);
}
