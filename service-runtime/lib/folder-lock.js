// The lock that lets one job at a time write an output folder: an exclusive flock(2) on <output>/.garvik/folder.lock,
// the same lock local downloads (the C++ engine) take, so a local run and a distributed job never write one folder at
// once. Node cannot flock a file itself: this service opens the lock file (through the user-folder door: never a
// link, never a FIFO) and hands that descriptor to a util-linux `flock` child, which locks it and ends. The lock
// belongs to the open file, so this process holds it for as long as it keeps the descriptor open, and the kernel
// frees it when the process ends, however it ends.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  NotRegularFile,
  Place,
  UnusableFile,
  ensureFolder,
  openForUpdate,
  readFull,
  unusablePlace,
  unusableText,
  writeAll,
} from './user-folder.js';

export { unusableText };
export const LOCK_FILE = Place.lock;
const BUSY_EXIT = 75;
const HOLDER_NAME = 'garvik-controller';
const DEFAULT_TIMEOUT_MS = 10_000;
// The descriptor number the lock file has in the flock child: its first past standard input, output and error.
const CHILD_FD = 3;
// A holder line longer than this says nothing a person needs to read.
const MAX_HOLDER_BYTES = 512;

/** What a refused writer is told; `holder` is what the lock file says about the job that writes the folder. */
export const busyText = (folder, holder) =>
  `${folder} is being written by another job (${holder}); wait until it ends, or choose another output folder`;

/** A held lock. release() frees it and resolves once the lock is free. */
class HeldLock {
  #fd;
  #released = null;

  constructor(fd) {
    this.#fd = fd;
  }

  release() {
    this.#released ??= new Promise((resolve) => fs.close(this.#fd, () => resolve()));
    return this.#released;
  }
}

/** The job the lock file names, read through the descriptor this service holds. */
function holderOf(fd) {
  try {
    const bytes = Buffer.alloc(MAX_HOLDER_BYTES);
    return bytes.toString('utf8', 0, readFull(fd, bytes, 0)).trim();
  } catch {
    return '';
  }
}

/**
 * The lock file of `folder` (a job's Folder) opened, or { unusable } when it, or the folder's other records (the
 * manifest among them unless `manifest` is false), are not what they must be.
 */
function openLockFile(folder, { manifest = true } = {}) {
  const refused = unusablePlace(folder, { manifest });
  if (refused) return { unusable: refused.message };
  try {
    const records = ensureFolder(folder, Place.records);
    try {
      return { fd: openForUpdate(records, path.basename(LOCK_FILE), { create: true }) };
    } finally {
      records.close();
    }
  } catch (error) {
    if (error instanceof UnusableFile) return { unusable: error.message };
    if (error instanceof NotRegularFile) return { unusable: unusableText(folder.path, LOCK_FILE) };
    throw error;
  }
}

/**
 * Tries to take the lock of `folder` (a job's Folder, reached through its descriptor) without waiting for it.
 * Resolves with { lock } once held, { busy } (the text for the refused writer) when another job holds it, or
 * { unusable } (the text) when the folder's .garvik, claims folder, lock file or manifest is not what it must be
 * (`manifest` false: whatever the manifest is, for a writer that meets it on its own); rejects when the lock cannot
 * be taken at all (no flock) or the child does not answer within timeoutMs.
 */
export async function tryLockFolder(folder, { timeoutMs = DEFAULT_TIMEOUT_MS, manifest = true } = {}) {
  const file = path.join(folder.path, LOCK_FILE);
  const opened = openLockFile(folder, { manifest });
  if (opened.unusable) return { unusable: opened.unusable };
  const { fd } = opened;
  const child = spawn(
    'flock',
    ['--nonblock', '--conflict-exit-code', String(BUSY_EXIT), String(CHILD_FD)],
    { stdio: ['ignore', 'ignore', 'pipe', fd] },
  );
  return new Promise((resolve, reject) => {
    let err = '';
    let settled = false;
    const settle = (fn) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      fn();
    };
    const fail = (error) => {
      fs.closeSync(fd);
      reject(error);
    };
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      settle(() => fail(new Error(`locking ${file}: flock did not answer within ${timeoutMs} ms`)));
    }, timeoutMs);
    child.stderr.on('data', (chunk) => {
      err += chunk;
    });
    child.on('error', (error) => settle(() => fail(new Error(`locking ${file}: ${error.message}`))));
    child.on('exit', (code, signal) => {
      settle(() => {
        if (code === BUSY_EXIT) {
          const holder = holderOf(fd);
          fs.closeSync(fd);
          resolve({ busy: busyText(folder.path, holder) });
          return;
        }
        if (code !== 0) {
          fail(new Error(`locking ${file}: flock ended (${code ?? signal}) ${err.trim()}`.trim()));
          return;
        }
        const lock = new HeldLock(fd);
        try {
          // The records may have changed while another writer held the folder: they are judged again under the lock.
          const refused = unusablePlace(folder, { manifest });
          if (refused) {
            lock.release().then(() => resolve({ unusable: refused.message }));
            return;
          }
          fs.ftruncateSync(fd, 0);
          writeAll(fd, Buffer.from(`${HOLDER_NAME} pid ${process.pid}\n`), 0, file);
        } catch (error) {
          lock.release().then(() => reject(error));
          return;
        }
        resolve({ lock });
      });
    });
  });
}
