// The output folder each distributed job holds open from its creation (or this service's start) to its end: every
// file of the job is reached through it, never through the folder's path again. What the path leads to is looked at
// only to tell whether the folder held is still the job's: a folder proven gone (removed, moved away, replaced by
// another folder, a file or a link) ends the job's remaining work; one that merely cannot be looked at now (a refused
// look, a failing disk, a stale handle, a drive not mounted yet) makes the job wait, with the error told, until it
// can be looked at again.
//
// Device and inode alone do not tell a folder after a restart: a file system hands a freed inode number to the next
// folder made, so a folder removed and made anew at the path can bear the very numbers of the job's. Each output
// folder therefore bears a random mark of its own in its records (.garvik/folder.id), made by the first job into it
// and recorded by every job with the folder's numbers.

import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  NotRegularFile,
  PROVEN_ABSENT,
  Place,
  TooLarge,
  UnusableFile,
  commitTemp,
  createTemp,
  createWhole,
  discardTemp,
  holdFolder,
  openFolder,
  readWhole,
  tempNameFor,
  writeAll,
} from './user-folder.js';
import { isStale, systemWords } from './system-errors.js';

/**
 * Why a job's remaining panoramas fail: the folder it holds is no longer the one at its path (removed, renamed away,
 * replaced by another folder or a link, or found another folder after a restart). Nothing of the job is written
 * through the path from then on: whatever now stands there is not the folder the job was given.
 */
export const folderGoneText = (outputDir) =>
  `${outputDir} is no longer the output folder this job started in (it was removed, moved away or replaced); ` +
  'the job\'s remaining panoramas were not downloaded';

const WAITS = 'the job waits, and goes on by itself once the folder can be reached again (or cancel it)';

/** Why a job waits: its folder cannot be looked at now, for the OS's reason `error`. */
export const folderUnreachableText = (outputDir, error) => {
  return `${outputDir} cannot be reached just now (${systemWords(error)}); ${WAITS}`;
};

/** Why a job waits after a restart: at its path stands no folder, or one without its mark, on another drive. */
export const folderElsewhereText = (outputDir) =>
  `${outputDir} is not the job's folder, and what is there lies on another drive than the job's (is the job's drive ` +
  `mounted?); ${WAITS}`;

const MARK = path.basename(Place.folderMark);
const MARK_PATTERN = /^[0-9a-f]{32}\n$/;

/**
 * The mark of `folder` (a Folder), or null when it has none that can be read as one (missing, damaged, no regular
 * file). Records that are no plain folder throw their UnusableFile; an error that proves nothing (EACCES, EIO) is
 * thrown too.
 */
export function readFolderMark(folder) {
  let records;
  try {
    records = openFolder(folder, Place.records);
  } catch (error) {
    if (PROVEN_ABSENT.has(error.code)) return null;
    throw error;
  }
  if (records === null) return null;
  try {
    const bytes = readWhole(records, MARK, { maxBytes: 64, follow: false });
    const text = bytes?.toString('latin1');
    return text && MARK_PATTERN.test(text) ? text.trim() : null;
  } catch (error) {
    if (error instanceof NotRegularFile || error instanceof TooLarge) return null;
    throw error;
  } finally {
    records.close();
  }
}

/**
 * What tells `folder` (a new job's Folder, held under its lock) from every other folder: its device, inode and birth
 * time (see Folder.identity), and its mark, made now when it has none (a damaged one is made anew). A mark that is a
 * link, a FIFO or a folder throws its UnusableFile.
 */
export function identify(folder) {
  const { dev, ino, birth } = folder.identity();
  const records = openFolder(folder, Place.records, { create: true });
  try {
    for (let round = 0; round < 3; round += 1) {
      let found;
      try {
        found = readWhole(records, MARK, { maxBytes: 64, follow: false });
      } catch (error) {
        if (error instanceof NotRegularFile) throw new UnusableFile(folder.path, Place.folderMark);
        if (!(error instanceof TooLarge)) throw error;
        found = Buffer.alloc(0);
      }
      const text = found?.toString('latin1');
      if (text && MARK_PATTERN.test(text)) return { dev, ino, birth, token: text.trim() };
      const token = randomBytes(16).toString('hex');
      const bytes = Buffer.from(`${token}\n`);
      if (found === null) {
        // Taken meanwhile: read again.
        if (createWhole(records, MARK, bytes)) return { dev, ino, birth, token };
        continue;
      }
      const temp = createTemp(records, tempNameFor(MARK));
      try {
        writeAll(temp.fd, bytes, 0, records.shown(MARK));
      } catch (error) {
        discardTemp(temp);
        throw error;
      }
      commitTemp(temp, MARK);
      return { dev, ino, birth, token };
    }
    throw new Error(`${folder.path}/${Place.folderMark} keeps changing; try again`);
  } finally {
    records.close();
  }
}

/**
 * Finds, as this service starts, the folder a job was created in at its path: `recorded` is what identify() gave
 * then ({ dev, ino, birth, token }; token and birth null for a job made before folders were marked, dev null for one
 * made before their numbers were kept). Answers { folder } (held open, for the caller to close), { gone: true } when
 * the folder is proven gone or another, or { waiting } (the text) when that cannot be told now.
 */
export function findJobFolder(outputDir, recorded) {
  let folder;
  try {
    folder = holdFolder(outputDir);
  } catch (error) {
    if (PROVEN_ABSENT.has(error.code)) return { gone: true };
    return { waiting: folderUnreachableText(outputDir, error) };
  }
  if (folder === null) return nothingAt(outputDir, recorded);
  let verdict;
  try {
    verdict = judge(folder, recorded);
  } catch (error) {
    folder.close();
    return { waiting: error instanceof UnusableFile ? error.message : folderUnreachableText(outputDir, error) };
  }
  if (verdict === 'same') return { folder };
  folder.close();
  return verdict === 'elsewhere' ? { waiting: folderElsewhereText(outputDir) } : { gone: true };
}

/**
 * Whether `folder` is the one `recorded` names: 'same', 'other', or 'elsewhere' (a folder without the job's mark on
 * another drive: an empty mount point whose drive is not mounted yet looks just so).
 */
function judge(folder, recorded) {
  const now = folder.identity();
  if (recorded.dev === null) return 'same';
  const sameNumbers = now.dev === recorded.dev && now.ino === recorded.ino;
  if (recorded.token === null) return sameNumbers ? 'same' : now.dev === recorded.dev ? 'other' : 'elsewhere';
  const mark = readFolderMark(folder);
  // The device's number is not compared: a removable drive may get another one each time it is plugged in.
  if (mark !== null) return mark === recorded.token && now.ino === recorded.ino ? 'same' : 'other';
  if (now.dev !== recorded.dev) return 'elsewhere';
  // No mark: the folder's records were removed, or the folder was made anew. Only its birth time, where the file
  // system keeps one, tells the two apart.
  const born = recorded.birth !== null && recorded.birth !== '0' && now.birth === recorded.birth;
  return sameNumbers && born ? 'same' : 'other';
}

/**
 * Nothing at the job's path: gone, unless the nearest folder above it lies on another drive than the job's folder did
 * (its drive not mounted yet), or cannot be looked at.
 */
function nothingAt(outputDir, recorded) {
  for (let above = path.dirname(outputDir); ; above = path.dirname(above)) {
    let stat;
    try {
      stat = fs.statSync(above, { bigint: true });
    } catch (error) {
      if (!PROVEN_ABSENT.has(error.code)) return { waiting: folderUnreachableText(outputDir, error) };
      if (above === path.dirname(above)) return { gone: true };
      continue;
    }
    if (recorded.dev !== null && String(stat.dev) !== recorded.dev) return { waiting: folderElsewhereText(outputDir) };
    return { gone: true };
  }
}

/**
 * The folders the jobs hold, by job, and what became of them: gone for good, or out of reach for now (waiting, with
 * the text the job shows).
 */
export class JobFolders {
  #held = new Map();
  #gone = new Set();
  #waiting = new Map();

  /** The folder the job holds, unchecked; undefined when it holds none. */
  held(jobId) {
    return this.#held.get(jobId);
  }

  hold(jobId, folder) {
    this.#held.set(jobId, folder);
    this.#waiting.delete(jobId);
  }

  jobIds() {
    return [...this.#held.keys()];
  }

  isGone(jobId) {
    return this.#gone.has(jobId);
  }

  /** Marks the job's folder gone; false when it was already. */
  markGone(jobId) {
    if (this.#gone.has(jobId)) return false;
    this.#gone.add(jobId);
    this.#waiting.delete(jobId);
    return true;
  }

  /** Why the job waits for its folder, or undefined. */
  waiting(jobId) {
    return this.#waiting.get(jobId);
  }

  wait(jobId, text) {
    this.#waiting.set(jobId, text);
  }

  /**
   * Looks whether the folder the job holds is still the one at its path: { folder }, { gone: true }, { waiting } (the
   * text: the look failed for a reason that proves nothing; with `stale` for a stale handle, which the folder held
   * will never get over: see drop), or {} when the job holds none.
   */
  check(jobId) {
    if (this.#gone.has(jobId)) return { gone: true };
    const folder = this.#held.get(jobId);
    if (!folder) return {};
    try {
      if (!folder.stillAtPath()) return { gone: true };
    } catch (error) {
      const text = folderUnreachableText(folder.path, error);
      this.#waiting.set(jobId, text);
      return { waiting: text, stale: isStale(error) };
    }
    this.#waiting.delete(jobId);
    return { folder };
  }

  /** Gives up the folder the job holds (a stale handle): the job waits, with `text`, until its folder is found again. */
  drop(jobId, text) {
    try {
      this.#held.get(jobId)?.close();
    } catch {}
    this.#held.delete(jobId);
    this.#waiting.set(jobId, text);
  }

  /** Closes the folder the job held and forgets the job. */
  letGo(jobId) {
    this.#held.get(jobId)?.close();
    this.#held.delete(jobId);
    this.#gone.delete(jobId);
    this.#waiting.delete(jobId);
  }
}
