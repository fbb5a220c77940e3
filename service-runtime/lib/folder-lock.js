// The lock that lets one job at a time write an output folder: an exclusive flock(2) on <output>/.garvik/folder.lock,
// the same lock local downloads (the C++ engine) take, so a local run and a distributed job never write one folder at
// once. Node cannot flock a file itself; a util-linux `flock` child holds it for us, for as long as its standard
// input stays open. That pipe ends when this process does, however it ends, so the kernel frees the lock with it.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const LOCK_FILE = path.join('.garvik', 'folder.lock');
const BUSY_EXIT = 75;
const HOLDER_NAME = 'garvik-controller';
const DEFAULT_TIMEOUT_MS = 10_000;

/** What a refused writer is told; `holder` is what the lock file says about the job that writes the folder. */
export const busyText = (folder, holder) =>
  `${folder} is being written by another job (${holder}); wait until it ends, or choose another output folder`;

/** What a writer is told when the folder's .garvik is something else than a folder (the engine says the same). */
export const unusableText = (folder) =>
  `${folder}/.garvik is not a plain folder; Garvik keeps this folder's job records and name claims there: ` +
  'move it away, or choose another output folder';

/** A held lock. release() frees it and resolves once the child that held it has ended, and the lock is free. */
class HeldLock {
  #child;
  #ended;

  constructor(child) {
    this.#child = child;
    this.#ended = new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) resolve();
      else child.once('exit', () => resolve());
    });
  }

  release() {
    this.#child.stdin.end();
    return this.#ended;
  }
}

/**
 * Tries to take the folder's lock without waiting for it. Resolves with { lock } once held, { busy } (the text for
 * the refused writer) when another job holds it, or { unusable } (the text) when the folder's .garvik is no folder;
 * rejects when the lock cannot be taken at all (no such folder, no flock) or the child does not answer within
 * timeoutMs.
 */
export async function tryLockFolder(folder, { timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
  const file = path.join(folder, LOCK_FILE);
  // A link there would put the lock, and every claim, in some other folder; a file, a FIFO, anything else, no folder.
  const records = fs.lstatSync(path.dirname(file), { throwIfNoEntry: false });
  if (records && !records.isDirectory()) return { unusable: unusableText(folder) };
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const child = spawn(
    'flock',
    ['--nonblock', '--conflict-exit-code', String(BUSY_EXIT), file, 'sh', '-c', 'echo locked; exec cat >/dev/null'],
    { stdio: ['pipe', 'pipe', 'pipe'] },
  );
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    let settled = false;
    const settle = (fn) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      fn();
    };
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      settle(() => reject(new Error(`locking ${file}: flock did not answer within ${timeoutMs} ms`)));
    }, timeoutMs);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (!out.startsWith('locked\n')) return;
      settle(() => {
        try {
          fs.writeFileSync(file, `${HOLDER_NAME} pid ${process.pid}\n`);
        } catch (error) {
          child.stdin.end();
          reject(error);
          return;
        }
        // The child must not keep this process alive, nor outlive it: its pipes are left unreferenced.
        child.unref();
        child.stdin.unref?.();
        child.stdout.unref?.();
        child.stderr.unref?.();
        resolve({ lock: new HeldLock(child) });
      });
    });
    child.stderr.on('data', (chunk) => {
      err += chunk;
    });
    // A pipe that breaks because the child is gone says nothing the exit does not.
    child.stdin.on('error', () => {});
    child.on('error', (error) => settle(() => reject(new Error(`locking ${file}: ${error.message}`))));
    child.on('exit', (code, signal) => {
      if (code === BUSY_EXIT) {
        let holder = '';
        try {
          holder = fs.readFileSync(file, 'utf8').trim();
        } catch {}
        settle(() => resolve({ busy: busyText(folder, holder) }));
        return;
      }
      settle(() => reject(new Error(`locking ${file}: flock ended (${code ?? signal}) ${err.trim()}`.trim())));
    });
  });
}
