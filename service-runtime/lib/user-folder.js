// The one way this service opens files in a user's output folder and its .garvik. Whatever stands there was put
// there by someone else, or by a crash: a read never waits on a FIFO or a device and never reads without bound, a
// write never lands outside the folder, and a record is written whole or not at all (a full disk, a file size limit,
// an I/O error each fail the write and leave the record as it was before).

import fs from 'node:fs';
import path from 'node:path';
import util from 'node:util';
import { MAX_RECORD_BYTES, ManifestReader } from './manifest-csv.js';

const { O_RDONLY, O_RDWR, O_WRONLY, O_CREAT, O_EXCL, O_APPEND, O_NOFOLLOW, O_NONBLOCK } = fs.constants;

/** Where this service keeps each of its records in an output folder, relative to it. */
export const Place = Object.freeze({
  records: '.garvik',
  manifest: 'download_manifest.csv',
  claims: path.join('.garvik', 'claims'),
  lock: path.join('.garvik', 'folder.lock'),
  checkpoints: path.join('.garvik', 'tasks'),
});

// What each place must be, and what the folder keeps there, in the words the engine prints too.
const PLACES = new Map([
  [Place.records, ['plain folder', 'job records and name claims']],
  [Place.manifest, ['regular file', 'record of downloads']],
  [Place.claims, ['plain folder', 'name claims']],
  [Place.lock, ['regular file', 'lock']],
  [Place.checkpoints, ['plain folder', 'checkpoints']],
]);

/**
 * What a user is told when `relative` in their output `folder` is not what it must be. `what` (what the folder keeps
 * there) defaults to the place's own words.
 */
export function unusableText(folder, relative = Place.records, what = PLACES.get(relative)?.[1] ?? 'records') {
  const kind = PLACES.get(relative)?.[0] ?? 'regular file';
  return `${folder}/${relative} is not a ${kind}; Garvik keeps this folder's ${what} there: ` +
    'move it away, or choose another output folder';
}

/**
 * A file of the user's folder that is not what it must be (a FIFO for the manifest, a link for the lock, ...). Its
 * message is the whole text a user sees; a job's creation answers it with 409 output_folder_unusable, a task fails
 * with it.
 */
export class UnusableFile extends Error {
  constructor(folder, relative, what, why) {
    super(why ? `${folder}/${relative} ${why}; Garvik keeps this folder's ${what} there: ` +
      'move it away, or choose another output folder' : unusableText(folder, relative, what));
    this.folder = folder;
    this.relative = relative;
  }
}

/** A file that the door was asked to open as a regular one, and is not; `what` says what it is. */
export class NotRegularFile extends Error {
  constructor(file, what) {
    super(`${file} ${what}`);
    this.file = file;
    this.what = what;
    this.code = 'ENOTREG';
  }
}

/** A file larger than its reader allows. */
export class TooLarge extends Error {
  constructor(file, maxBytes) {
    super(`${file} is larger than ${maxBytes} bytes`);
    this.file = file;
    this.code = 'ETOOLARGE';
  }
}

/** What stands at a place instead of a regular file, in the words the engine uses. */
export function kindOf(stat) {
  if (stat.isSymbolicLink()) return 'is a symbolic link';
  if (stat.isDirectory()) return 'is a folder';
  if (stat.isFile()) return 'is a regular file';
  return 'is not a regular file';
}

const lstatOrNull = (file) => fs.lstatSync(file, { throwIfNoEntry: false });

/** What a link leads to: its target's stat, undefined for nothing, or null for a loop of links. */
function followedStat(file) {
  try {
    return fs.statSync(file, { throwIfNoEntry: false });
  } catch (error) {
    if (error.code === 'ELOOP') return null;
    throw error;
  }
}

/**
 * The OS's own words for `error` (a failed write, sync, rename) with the file it was about: "no space left on device
 * writing <file>". The error's code is kept, so callers can still tell a full disk from the rest.
 */
export function osError(error, doing, file) {
  const said = util.getSystemErrorMap().get(error.errno)?.[1] ?? error.message;
  const wrapped = new Error(`${said} ${doing} ${file}`, { cause: error });
  return Object.assign(wrapped, { code: error.code, errno: error.errno });
}

/**
 * Opens `file` as a regular file failing that, refusing whatever else is there with a NotRegularFile rather than
 * open it; `flags` must hold O_NONBLOCK, and O_NOFOLLOW where a link must not be followed.
 */
function openRegular(file, flags, mode) {
  let fd;
  try {
    fd = fs.openSync(file, flags, mode);
  } catch (error) {
    if (error.code === 'ENOENT') throw error;
    const stat = lstatOrNull(file);
    // ELOOP: a link refused by O_NOFOLLOW; EISDIR: a folder opened to write; ENXIO: a socket, or a FIFO without a
    // reader opened to write.
    const followed = stat?.isSymbolicLink() && !(flags & O_NOFOLLOW) ? followedStat(file) : null;
    const met = followed ?? stat;
    if (met && !met.isFile()) throw new NotRegularFile(file, kindOf(met));
    throw error;
  }
  let stat;
  try {
    stat = fs.fstatSync(fd);
  } catch (error) {
    fs.closeSync(fd);
    throw error;
  }
  if (!stat.isFile()) {
    fs.closeSync(fd);
    throw new NotRegularFile(file, kindOf(stat));
  }
  return fd;
}

/**
 * Opens a file of the user's folder to read: an fd, or null when nothing is there (a dangling link included when
 * links are followed). Never waits on a FIFO or a device: anything but a regular file throws a NotRegularFile, which
 * the caller turns into the words for that place (an UnusableFile, a damaged claim). With `follow: false` a link is
 * refused as one.
 */
export function openForRead(file, { follow = true } = {}) {
  try {
    return openRegular(file, O_RDONLY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw error;
  }
}

/**
 * Opens a file of the user's folder to read and write it in place (the folder's lock), made when `create` and absent:
 * never through a link, never a FIFO or a device (NotRegularFile).
 */
export function openForUpdate(file, { create = false } = {}) {
  return openRegular(file, O_RDWR | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0o644);
}

/** Reads from `fd` at `position` until `buffer` is full or the file ends; returns the count read. */
export function readFull(fd, buffer, position) {
  let size = 0;
  while (size < buffer.length) {
    const read = fs.readSync(fd, buffer, size, buffer.length - size, position + size);
    if (read === 0) break;
    size += read;
  }
  return size;
}

/** A whole small file of the user's folder as a Buffer, or null when there is none; over `maxBytes` throws TooLarge. */
export function readWhole(file, { maxBytes, follow = true }) {
  const fd = openForRead(file, { follow });
  if (fd === null) return null;
  try {
    const bytes = Buffer.alloc(maxBytes + 1);
    const size = readFull(fd, bytes, 0);
    if (size > maxBytes) throw new TooLarge(file, maxBytes);
    return bytes.subarray(0, size);
  } finally {
    fs.closeSync(fd);
  }
}

/**
 * Writes every byte of `buffer` to `fd` at `position` (null: at the file's offset, as an append), going on after a
 * short write. A write that fails throws the OS's words with `file` (osError); a write that takes nothing at all
 * counts as a full disk rather than a loop that never ends.
 */
export function writeAll(fd, buffer, position, file = `descriptor ${fd}`) {
  let done = 0;
  while (done < buffer.length) {
    let wrote;
    try {
      wrote = fs.writeSync(fd, buffer, done, buffer.length - done, position === null ? null : position + done);
    } catch (error) {
      throw osError(error, 'writing', file);
    }
    if (wrote === 0) {
      throw osError(Object.assign(new Error('ENOSPC'), { code: 'ENOSPC', errno: -28 }), 'writing', file);
    }
    done += wrote;
  }
}

const writeAsync = util.promisify(fs.write);

/** writeAll without holding the event loop: for uploads, which arrive a chunk at a time. */
export async function writeAllAsync(fd, buffer, position, file = `descriptor ${fd}`) {
  let done = 0;
  while (done < buffer.length) {
    let wrote;
    try {
      const at = position === null ? null : position + done;
      ({ bytesWritten: wrote } = await writeAsync(fd, buffer, done, buffer.length - done, at));
    } catch (error) {
      throw osError(error, 'writing', file);
    }
    if (wrote === 0) {
      throw osError(Object.assign(new Error('ENOSPC'), { code: 'ENOSPC', errno: -28 }), 'writing', file);
    }
    done += wrote;
  }
}

/**
 * Creates `file` holding `buffer`, never through a link and never over anything there: false when the name is taken.
 * A write cut short removes the file and throws, so nobody reads a record half made.
 */
export function createWhole(file, buffer) {
  let fd;
  try {
    fd = fs.openSync(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0o644);
  } catch (error) {
    if (error.code === 'EEXIST') return false;
    throw error;
  }
  try {
    writeAll(fd, buffer, 0, file);
  } catch (error) {
    fs.closeSync(fd);
    fs.rmSync(file, { force: true });
    throw error;
  }
  fs.closeSync(fd);
  return true;
}

/** Cuts the regular file at `file` to `size` bytes; a link or anything else there is left alone. */
export function truncateRegular(file, size) {
  let fd;
  try {
    fd = openRegular(file, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
  } catch (error) {
    if (error instanceof NotRegularFile) return;
    throw error;
  }
  try {
    fs.ftruncateSync(fd, size);
  } finally {
    fs.closeSync(fd);
  }
}

/**
 * A new temporary file `name` in `folder`, for a record that takes its place by one rename (commitTemp). Whatever a
 * crash or anyone else left at that name goes first, a FIFO, a link or a folder alike; the file is then made anew and
 * never through a link. Returns { fd, file }.
 */
export function createTemp(folder, name) {
  const file = path.join(folder, name);
  fs.rmSync(file, { recursive: true, force: true });
  return { fd: fs.openSync(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0o644), file };
}

/** Brings a rename in `folder` to the disk; best effort: the rename itself is already done. */
export function syncFolder(folder) {
  try {
    const fd = fs.openSync(folder, O_RDONLY | O_NONBLOCK);
    try {
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
  } catch {}
}

/**
 * Puts a written temporary (from createTemp) in `target`'s place: synced, closed, renamed, the rename synced. Any
 * failure removes the temporary and throws; `target` then stays as it was, whole.
 */
export function commitTemp(temp, target) {
  let open = true;
  try {
    try {
      fs.fsyncSync(temp.fd);
    } catch (error) {
      throw osError(error, 'writing', target);
    }
    open = false;
    fs.closeSync(temp.fd);
    try {
      fs.renameSync(temp.file, target);
    } catch (error) {
      throw osError(error, 'replacing', target);
    }
  } catch (error) {
    if (open) fs.closeSync(temp.fd);
    fs.rmSync(temp.file, { force: true });
    throw error;
  }
  syncFolder(path.dirname(target));
}

/** Gives up a temporary from createTemp: closed and removed. */
export function discardTemp(temp) {
  try {
    fs.closeSync(temp.fd);
  } catch {}
  fs.rmSync(temp.file, { force: true });
}

const COPY_CHUNK = 1 << 20;

/**
 * Replaces the link at `file` by a plain file holding what it points at, as the engine does with a linked manifest:
 * what is written next stays in the folder. A link to nothing becomes no file at all.
 */
function unlink(file) {
  const source = openForRead(file);
  if (source === null) {
    fs.rmSync(file, { force: true });
    return;
  }
  let temp;
  try {
    temp = createTemp(path.dirname(file), `.${path.basename(file)}.part`);
    const chunk = Buffer.alloc(COPY_CHUNK);
    for (let at = 0; ;) {
      const read = fs.readSync(source, chunk, 0, chunk.length, at);
      if (read === 0) break;
      writeAll(temp.fd, chunk.subarray(0, read), at, file);
      at += read;
    }
  } catch (error) {
    if (temp) discardTemp(temp);
    throw error;
  } finally {
    fs.closeSync(source);
  }
  commitTemp(temp, file);
}

/**
 * Appends `buffer` (whole lines) to `file`, writing `header` first into an empty or new file and ending a torn last
 * line (a crash can leave one) first. All of it is written, or the file is cut back to its size before the append and
 * the OS's words are thrown: no record is ever left half written for the next append to extend. A link at `file` is
 * first replaced by a plain file holding what it pointed at; a FIFO, a device or a folder there throws a
 * NotRegularFile. Not synced: the caller brings the file to disk when it sees fit.
 */
export function appendWhole(file, buffer, { header = null } = {}) {
  if (lstatOrNull(file)?.isSymbolicLink()) unlink(file);
  // Read and write: the last byte tells a torn line.
  const fd = openRegular(file, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0o644);
  try {
    const { size } = fs.fstatSync(fd);
    const parts = [];
    if (size === 0 && header !== null) parts.push(Buffer.from(header));
    if (size > 0) {
      const last = Buffer.alloc(1);
      if (fs.readSync(fd, last, 0, 1, size - 1) === 1 && last[0] !== 0x0a) parts.push(Buffer.from('\n'));
    }
    parts.push(Buffer.from(buffer));
    try {
      writeAll(fd, Buffer.concat(parts), null, file);
    } catch (error) {
      try {
        fs.ftruncateSync(fd, size);
      } catch {}
      throw error;
    }
  } finally {
    fs.closeSync(fd);
  }
}

/**
 * Makes `relative` (a folder of Place) in `folder`, each level a plain folder of its own: a link, a file or anything
 * else at one of them throws the UnusableFile of that place. The output folder itself is the user's to choose, links
 * in its path included.
 */
export function ensureFolder(folder, relative) {
  if (!fs.statSync(folder, { throwIfNoEntry: false })?.isDirectory()) fs.mkdirSync(folder, { recursive: true });
  let at = '';
  for (const part of relative.split(path.sep)) {
    at = at ? path.join(at, part) : part;
    const place = path.join(folder, at);
    // Looked at first: claims are made by the thousand, and nearly always find their folder there.
    let stat = lstatOrNull(place);
    if (!stat) {
      try {
        fs.mkdirSync(place);
      } catch (error) {
        if (error.code !== 'EEXIST') throw error;
      }
      stat = lstatOrNull(place);
    }
    if (!stat?.isDirectory()) throw new UnusableFile(folder, PLACES.has(at) ? at : relative);
  }
  return path.join(folder, relative);
}

/**
 * Looks, without opening anything, whether the places of Garvik's records in `folder` can be used: .garvik, its
 * claims folder and lock a plain folder, folder and regular file (or nothing yet), the manifest a regular file or a
 * link to one (replaced by a plain file at its first write) or nothing. Returns the UnusableFile of the first that
 * cannot, or null.
 */
export function unusablePlace(folder) {
  const checks = [
    [Place.records, (s) => s.isDirectory()],
    [Place.claims, (s) => s.isDirectory()],
    [Place.lock, (s) => s.isFile()],
  ];
  for (const [relative, fits] of checks) {
    const stat = lstatOrNull(path.join(folder, relative));
    if (stat && !fits(stat)) return new UnusableFile(folder, relative);
    // Nothing is looked at below a .garvik that is missing or refused.
    if (relative === Place.records && !stat) break;
  }
  const manifest = path.join(folder, Place.manifest);
  const stat = lstatOrNull(manifest);
  const followed = stat?.isSymbolicLink() ? followedStat(manifest) : stat;
  if (followed === null || (followed && !followed.isFile())) return new UnusableFile(folder, Place.manifest);
  if (followed && !headerReadable(manifest)) {
    return new UnusableFile(folder, Place.manifest, 'record of downloads', DAMAGED_HEADER);
  }
  return null;
}

// What stands in the refusal of a manifest whose header no reader can take: rows written after it could never be
// read back, so nothing is written there (the engine gives the same words).
const DAMAGED_HEADER = 'cannot be read as a manifest (its first line, the header, is damaged or names a column twice)';

/**
 * Whether a manifest's header can be read: true for an empty file or one of blank lines. Only its head is read; a
 * header runs no further than a record may.
 */
function headerReadable(manifest) {
  let fd;
  try {
    fd = openForRead(manifest);
  } catch {
    return true;  // refused or unreadable: said where it is opened
  }
  if (fd === null) return true;
  let head;
  try {
    head = Buffer.alloc(MAX_RECORD_BYTES + 2);
    head = head.subarray(0, readFull(fd, head, 0));
  } finally {
    fs.closeSync(fd);
  }
  let readable = false;
  const reader = new ManifestReader({ header() { readable = true; } });
  reader.push(head);
  reader.end();
  return readable || !/[^\r\n]/.test(head.subarray(head.subarray(0, 3).equals(BOM) ? 3 : 0).toString('latin1'));
}
const BOM = Buffer.from([0xef, 0xbb, 0xbf]);
