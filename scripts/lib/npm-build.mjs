// Helpers for the build steps that install npm packages inside the source tree (web/, service-runtime/).
//
// Every CMake build folder of a source tree calls those steps, and several may run at once: a lock folder serialises
// them, and content hashes (not time stamps, which each build folder judges on its own) make all but the first a
// no-op.

import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';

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
function lockIsStale(lock) {
  try {
    const owner = Number.parseInt(readFileSync(path.join(lock, 'pid'), 'utf8'), 10);
    if (Number.isInteger(owner) && !isAlive(owner)) return true;
    return Date.now() - statSync(lock).mtimeMs > LOCK_STALE_MS;
  } catch {
    return false; // just created, its owner has not written its pid yet
  }
}

/** Runs `work` while holding the lock folder `lock`; `label` names the step in errors. */
export function withLock(lock, label, work) {
  const deadline = Date.now() + LOCK_WAIT_MS;
  for (;;) {
    try {
      mkdirSync(lock);
      writeFileSync(path.join(lock, 'pid'), String(process.pid));
      break;
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
    }
    if (lockIsStale(lock)) rmSync(lock, { recursive: true, force: true });
    if (Date.now() > deadline) throw new Error(`${label}: ${lock} is still held after ${LOCK_WAIT_MS / 1000} s`);
    sleep(250);
  }
  try {
    return work();
  } finally {
    rmSync(lock, { recursive: true, force: true });
  }
}

export function filesUnder(folder) {
  const files = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) files.push(...filesUnder(full));
    else if (entry.isFile()) files.push(full);
  }
  return files;
}

/** A hash of the files' names (relative to `root`) and contents, plus any `extra` texts. */
export function hashOf(root, files, extra = []) {
  const hash = createHash('sha256');
  for (const file of [...files].sort()) {
    hash.update(path.relative(root, file)).update('\0').update(readFileSync(file)).update('\0');
  }
  for (const text of extra) hash.update(text).update('\0');
  return hash.digest('hex');
}

export function readStamp(file) {
  try {
    return readFileSync(file, 'utf8').trim();
  } catch {
    return null;
  }
}

export function writeStamp(file, value) {
  writeFileSync(file, `${value}\n`);
}

export function run(label, command, args, { cwd, env = process.env }) {
  const result = spawnSync(command, args, { cwd, env, stdio: 'inherit' });
  if (result.status !== 0) {
    throw new Error(`${label}: ${command} ${args.join(' ')} failed (${result.status ?? result.signal ?? result.error})`);
  }
}

/**
 * `npm ci` in `dir` unless node_modules already holds the packages of its lock file (and of `extra`, e.g. the
 * Node.js version that native packages were compiled for). Returns the packages hash.
 */
export function installPackages(dir, label, { env = process.env, extra = [] } = {}) {
  const stamp = path.join(dir, 'node_modules', '.garvik-packages.sha256');
  const packagesHash = hashOf(
    dir,
    ['package.json', 'package-lock.json'].map((name) => path.join(dir, name)),
    extra,
  );
  if (readStamp(stamp) !== packagesHash) {
    run(label, 'npm', ['ci', '--no-audit', '--no-fund'], { cwd: dir, env });
    writeStamp(stamp, packagesHash);
  }
  return packagesHash;
}
