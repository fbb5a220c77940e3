// The one way this service opens files in a user's output folder and its .garvik. Whatever stands there was put
// there by someone else, or by a crash: a read never waits on a FIFO or a device and never reads without bound, a
// write never lands outside the folder, and a record is written whole or not at all (a full disk, a file size limit,
// an I/O error each fail the write and leave the record as it was before).
//
// Every name below the output folder is reached from a descriptor of the folder that holds it, one folder at a time,
// and never through a link: a path looked at first and opened after could meet a link swapped in between, and lead a
// write into any folder this service's user can write. Node has no openat; /proc/self/fd/<fd>/<name> does its work:
// the kernel follows the descriptor's entry to the very folder the descriptor holds, wherever that folder's path leads
// by now, and looks <name> up there. The output folder itself is the user's to choose, links in its path included.

import { isUtf8 } from 'node:buffer';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import util from 'node:util';
import { MAX_RECORD_BYTES, ManifestReader } from './manifest-csv.js';
import { systemWords } from './system-errors.js';

const { O_RDONLY, O_RDWR, O_WRONLY, O_CREAT, O_EXCL, O_APPEND, O_NOFOLLOW, O_NONBLOCK, O_DIRECTORY } = fs.constants;

/** Where this service keeps each of its records in an output folder, relative to it. */
export const Place = Object.freeze({
  records: '.garvik',
  manifest: 'download_manifest.csv',
  claims: path.join('.garvik', 'claims'),
  lock: path.join('.garvik', 'folder.lock'),
  checkpoints: path.join('.garvik', 'tasks'),
  folderMark: path.join('.garvik', 'folder.id'),
});

// What each place must be, and what the folder keeps there, in the words the engine prints too.
const PLACES = new Map([
  [Place.records, ['plain folder', 'job records and name claims']],
  [Place.manifest, ['regular file', 'record of downloads']],
  [Place.claims, ['plain folder', 'name claims']],
  [Place.lock, ['regular file', 'lock']],
  [Place.checkpoints, ['plain folder', 'checkpoints']],
  [Place.folderMark, ['regular file', 'mark that tells it from any other folder']],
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

/**
 * A file of the folder's records that is not what it must be, as the UnusableFile of its place: a NotRegularFile met
 * in reading the manifest is the manifest's. Anything else is returned as it is.
 */
export function unusableOf(error, outputDir) {
  return error instanceof NotRegularFile ? new UnusableFile(outputDir, Place.manifest) : error;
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

/** A sub-folder of the output folder (one a naming template asks for) that is not a plain folder, a link included. */
export class NotAFolder extends Error {
  constructor(file) {
    super(`${file} is not a plain folder`);
    this.file = file;
    this.code = 'ENOTAFOLDER';
  }
}

/** What stands at a place instead of a regular file, in the words the engine uses. */
export function kindOf(stat) {
  if (stat.isSymbolicLink()) return 'is a symbolic link';
  if (stat.isDirectory()) return 'is a folder';
  if (stat.isFile()) return 'is a regular file';
  return 'is not a regular file';
}

/**
 * For tests only: `beforeOpen(file)` runs each time the door is about to reach `file` (a path as a user reads it)
 * through its folder's descriptor, so that a test can put a link in its place at that very moment. `descriptors` is
 * where the paths of open descriptors are found, which a test points elsewhere to play a system without /proc.
 * `publishing(stage, target)` runs at each step of a publish (see publishWritten) with `target` as a user reads it:
 * 'before' just before the temporary is moved or linked into place, 'landed' just after, 'undo' once what landed
 * was taken off the target and before the earlier file is put back.
 */
export const testHooks = { beforeOpen: null, descriptors: '/proc/self/fd', publishing: null };

/** The path that reaches the open descriptor `fd`. */
const descriptorPath = (fd) => `${testHooks.descriptors}/${fd}`;

// The path a user reads of each folder held open, by its descriptor: what an error that names the descriptor's path
// (/proc/self/fd/23/download_manifest.csv) is told in. An entry outlives its folder's close until a folder opened
// later takes the number, so that an error read just after its folder was let go still finds its words.
const shownPaths = new Map();
const DESCRIBED = /\/(\d+)(?:\/([^'"]*))?$/;

/**
 * Where the door was refused what `error` tells (an fs error raised through a folder held open, or one wrapping it):
 * the path, as a user reads it, of the folder that refused it, or of the file, when a file that is there could not
 * be opened or replaced; undefined when the error names no folder of the door.
 */
export function refusedPlace(error) {
  for (let e = error; e; e = e.cause) {
    if (e.place) return e.place;
    // A rename is refused by its folder, or by the file it replaces (an immutable one): the folder let the temporary
    // be made a moment ago, so a file there is the place named (see isRenameRefusal for how it is looked at).
    const renamed = e.syscall === 'rename' && typeof e.dest === 'string';
    const file = [renamed ? e.dest : null, e.path]
      .find((at) => typeof at === 'string' && at.startsWith(`${testHooks.descriptors}/`)) ?? null;
    const match = file && DESCRIBED.exec(file.slice(testHooks.descriptors.length));
    if (!match || !shownPaths.has(Number(match[1]))) continue;
    const folder = shownPaths.get(Number(match[1]));
    const name = match[2];
    if (name && name !== '.' && (e.syscall === 'open' || renamed)) {
      try {
        if (fs.lstatSync(file, { throwIfNoEntry: false })?.isFile()) return path.join(folder, name);
      } catch {}
    }
    return folder;
  }
  return undefined;
}

/**
 * Whether `error` is a rename's refusal (a record that could not take its place): what it needs of the place is that
 * its folder lets a file be replaced, which no file opened there tells. An immutable file refuses it too, and nothing
 * short of the rename tells that.
 */
export const isRenameRefusal = (error) => {
  for (let e = error; e; e = e.cause) if (e.syscall === 'rename') return true;
  return false;
};

/** Whether `error` is the refusal of a file opened to read (openForRead): what it needs is to be readable. */
export const isReadRefusal = (error) => {
  for (let e = error; e; e = e.cause) if (e.reading === true) return true;
  return false;
};

/**
 * `error` told in a user's words: every descriptor's path in its message (and `path`, `dest`) replaced by the path of
 * the folder as the user reads it, the place refused kept as `error.place` (see refusedPlace). The same error, for
 * its code to tell it still; anything else is returned as it is.
 */
export function inUserWords(error) {
  if (!(error instanceof Error)) return error;
  const place = refusedPlace(error);
  if (place !== undefined) error.place = place;
  const escaped = testHooks.descriptors.replace(/[.*+?^$()|[\]\\{}]/g, '\\$&');
  const described = new RegExp(`${escaped}/(\\d+)`, 'g');
  const shown = (text) => text.replace(described, (whole, fd) => shownPaths.get(Number(fd)) ?? whole);
  error.message = shown(error.message);
  if (typeof error.path === 'string') error.path = shown(error.path);
  if (typeof error.dest === 'string') error.dest = shown(error.dest);
  if (typeof error.stack === 'string') error.stack = shown(error.stack);
  return error;
}

/** What a user is told when this system's paths of open descriptors lead nowhere: nothing can be reached safely. */
export const NO_DESCRIPTOR_PATHS =
  '/proc/self/fd does not lead to open folders (is /proc mounted?); Garvik reaches every file of an output folder ' +
  'through it and cannot write one safely without it';

/**
 * Checks that a folder held open is reached through its descriptor's path, and a name in it too; throws an Error
 * with NO_DESCRIPTOR_PATHS when not (a container or a chroot without /proc, where every name would read as absent).
 */
export function checkDescriptorPaths(folder = path.parse(process.cwd()).root) {
  let fd;
  try {
    fd = fs.openSync(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    const held = fs.fstatSync(fd, { bigint: true });
    const reached = fs.statSync(`${descriptorPath(fd)}/.`, { bigint: true });
    if (reached.dev !== held.dev || reached.ino !== held.ino) throw new Error('another folder');
  } catch (error) {
    throw new Error(NO_DESCRIPTOR_PATHS, { cause: error });
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

const FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK;

/**
 * What a look at a path answers when what it names is proven not there as a folder: nothing at the name (ENOENT), a
 * file where a folder is on the way (ENOTDIR), a loop of links (ELOOP). Any other refusal proves nothing.
 */
export const PROVEN_ABSENT = new Set(['ENOENT', 'ENOTDIR', 'ELOOP']);

/**
 * A name of a folder, read from its bytes as the engine reads it (to_valid_utf8): every ill-formed part a U+FFFD, so
 * that a file of a folder copied from an older system (a Latin-1 name) is matched and recorded as both programs do.
 * The text of such a name does not open it: its bytes do.
 */
export const nameText = (name) => (typeof name === 'string' ? name : name.toString('utf8'));

/**
 * Bytes of a name or a record as the service carries them: their text when they are UTF-8, else the Buffer itself,
 * whose bytes are the only thing that opens or records it (an older system's Latin-1 name, a hand-edited row).
 */
export const textOrBytes = (bytes) => (isUtf8(bytes) ? bytes.toString('utf8') : bytes);

/** The '/'-separated parts of a relative name; those of a name of bytes as Buffers. */
function partsOf(relative) {
  if (typeof relative === 'string') return relative === '' ? [] : relative.split('/');
  return relative.length === 0 ? [] : relative.toString('latin1').split('/').map((part) => Buffer.from(part, 'latin1'));
}

const SLASH = 0x2f;
const isDots = (bytes) => bytes.length <= 2 && bytes.every((byte) => byte === 0x2e);

/**
 * A folder of a user's output folder, held open: every name in it is reached through the descriptor (see the top of
 * this file), so what the folder's own path leads to later changes nothing. Closed by its opener. A name of it is a
 * text, or a Buffer of its bytes as the folder lists them: a name that is not UTF-8 is reached by those only.
 */
export class Folder {
  #fd;

  constructor(fd, shown) {
    this.#fd = fd;
    /** The folder's path, for the texts a user reads. */
    this.path = shown;
    shownPaths.set(fd, shown);
  }

  get fd() {
    return this.#fd;
  }

  /** The path that reaches `name`, one name of this folder, in this very folder: a Buffer for a name of bytes. */
  at(name) {
    const bytes = typeof name === 'string' ? null : name;
    if (bytes === null ? name === '' || name === '.' || name === '..' || name.includes('/')
      : bytes.length === 0 || isDots(bytes) || bytes.includes(SLASH)) {
      throw new Error(`${JSON.stringify(nameText(name))} is not a name of a folder`);
    }
    if (this.#fd === -1) throw new Error(`${this.path} is no longer held open`);
    testHooks.beforeOpen?.(this.shown(name));
    const inside = `${descriptorPath(this.#fd)}/`;
    return bytes === null ? `${inside}${name}` : Buffer.concat([Buffer.from(inside), bytes]);
  }

  /** The names this folder holds, as Buffers of their bytes. */
  names() {
    return fs.readdirSync(descriptorPath(this.#fd), { encoding: 'buffer' });
  }

  /**
   * The folder's entries one at a time, in the order the system lists them (as the engine's walk meets them), so a
   * folder of a million names is never held whole: next() gives { name, kind } (name a Buffer of the name's bytes,
   * kind 'folder', 'file' or 'other', a link being other: never followed), or null at the end. The caller closes it.
   */
  listing() {
    if (this.#fd === -1) throw new Error(`${this.path} is no longer held open`);
    const dir = fs.opendirSync(descriptorPath(this.#fd), { bufferSize: 128, encoding: 'buffer' });
    return {
      next() {
        const entry = dir.readSync();
        if (entry === null) return null;
        const kind = entry.isDirectory() ? 'folder' : entry.isFile() ? 'file' : 'other';
        return { name: entry.name, kind };
      },
      close() {
        dir.closeSync();
      },
    };
  }

  /**
   * This very folder opened once more, wherever its path leads by now: a Folder of its own for work that outlives
   * this one's holder (an operation off the event loop), closed by whoever asked for it.
   */
  reopen() {
    if (this.#fd === -1) throw new Error(`${this.path} is no longer held open`);
    return new Folder(fs.openSync(`${descriptorPath(this.#fd)}/.`, FOLDER_FLAGS), this.path);
  }

  /**
   * The folder's device and inode numbers, as decimal texts: what tells it from any other live folder; and its birth
   * time in nanoseconds ('0' where the file system keeps none), which tells it from a folder made later with the
   * inode number it left free.
   */
  identity() {
    const { dev, ino, birthtimeNs } = fs.fstatSync(this.#fd, { bigint: true });
    return { dev: String(dev), ino: String(ino), birth: String(birthtimeNs) };
  }

  /**
   * Whether this folder is still the one at its path: not removed, not renamed away, not replaced by another folder
   * or a link to one. Its path is followed as a user's path is (links in it included).
   */
  stillAtPath() {
    if (this.#fd === -1) return false;
    const held = fs.fstatSync(this.#fd, { bigint: true });
    if (held.nlink === 0n) return false;
    let now;
    try {
      now = fs.statSync(this.path, { bigint: true, throwIfNoEntry: false });
    } catch (error) {
      // Only what proves that no folder, or another one, is at the path answers false: a refused look (EACCES), a
      // failing disk or a stale handle proves nothing and is thrown for the caller to wait on.
      if (PROVEN_ABSENT.has(error.code)) return false;
      throw error;
    }
    return Boolean(now?.isDirectory()) && now.dev === held.dev && now.ino === held.ino;
  }

  /** `name` of this folder as a user reads it. */
  shown(name) {
    return path.join(this.path, nameText(name));
  }

  /** What stands at `name`, links not followed, or null for nothing. */
  lstat(name) {
    return fs.lstatSync(this.at(name), { throwIfNoEntry: false }) ?? null;
  }

  /**
   * The sub-folder `name`, opened without following a link, made first when `create` and missing; null when missing
   * and not `create`. Anything but a plain folder there throws refused() (by default a NotAFolder).
   */
  sub(name, { create = false, refused = () => new NotAFolder(this.shown(name)) } = {}) {
    for (let made = false; ; made = true) {
      try {
        return new Folder(fs.openSync(this.at(name), FOLDER_FLAGS), this.shown(name));
      } catch (error) {
        // ENOTDIR: a file, a FIFO or a link to one; ELOOP: a link to a folder.
        if (error.code === 'ENOTDIR' || error.code === 'ELOOP') throw refused();
        // A folder this one shows but that may not be opened is refused for its own sake, not this one's.
        if (error.code === 'EACCES' && this.#shows(name)) error.place = this.shown(name);
        if (error.code !== 'ENOENT' || made) throw error;
        if (!create) return null;
      }
      try {
        fs.mkdirSync(this.at(name));
      } catch (error) {
        if (error.code !== 'EEXIST') throw error;
      }
    }
  }

  #shows(name) {
    try {
      return this.lstat(name) !== null;
    } catch {
      return false;
    }
  }

  close() {
    if (this.#fd === -1) return;
    fs.closeSync(this.#fd);
    this.#fd = -1;
  }
}

/**
 * Opens `relative` ('/'-separated, '' for the folder itself; a Buffer for a name of bytes) of the output folder
 * `root`, one folder at a time, each a plain folder of its own: a link, a file or anything else at one of them throws
 * the UnusableFile of that place of Garvik's records, or a NotAFolder. `root` is a Folder held open (a job's: what
 * its path leads to by now changes nothing), or an output folder's path, opened by it. With `create` what is missing
 * is made (by a path, the output folder too); without, a missing folder gives null. The caller closes what it gets.
 */
export function openFolder(root, relative = '', { create = false } = {}) {
  const outputDir = root instanceof Folder ? root.path : root;
  let folder = root instanceof Folder ? root.reopen() : openByPath(root, create);
  if (folder === null) return null;
  let at = '';
  try {
    for (const part of partsOf(relative)) {
      at = at === '' ? part : `${at}/${part}`;
      const place = at;
      const refused = () => (PLACES.has(place) ? new UnusableFile(outputDir, place) : new NotAFolder(folder.shown(part)));
      const inner = folder.sub(part, { create, refused });
      folder.close();
      folder = inner;
      if (folder === null) return null;
    }
  } catch (error) {
    folder?.close();
    throw error;
  }
  return folder;
}

/** The output folder at `outputDir` opened by its path, links in it followed; made when `create`, else null. */
function openByPath(outputDir, create) {
  let fd;
  try {
    fd = fs.openSync(outputDir, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  } catch (error) {
    if (error.code !== 'ENOENT') throw error;
    if (!create) return null;
    fs.mkdirSync(outputDir, { recursive: true });
    fd = fs.openSync(outputDir, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  }
  return new Folder(fd, outputDir);
}

/**
 * A job's output folder, opened by its path once for the job's whole life (made first when `create` and missing), or
 * null when missing. Every file of the job is then reached through it (see the top of this file).
 */
export function holdFolder(outputDir, { create = false } = {}) {
  return openByPath(outputDir, create);
}

/**
 * Whether `folder` (a Folder) is still `relative` ('/'-separated) of `root` (a Folder): that very folder, reached from
 * `root` now one folder at a time. A look that fails for a reason that proves nothing throws.
 */
export function stillUnder(root, relative, folder) {
  let now;
  try {
    now = openFolder(root, relative);
  } catch (error) {
    if (error instanceof NotAFolder || error instanceof UnusableFile || PROVEN_ABSENT.has(error.code)) return false;
    throw error;
  }
  if (now === null) return false;
  try {
    const [a, b] = [now, folder].map((f) => fs.fstatSync(f.fd, { bigint: true }));
    return a.dev === b.dev && a.ino === b.ino;
  } finally {
    now.close();
  }
}

/** Runs work(folder) on `where` (a Folder, or an output folder's path, opened for the while and made when `create`). */
function within(where, work, { create = false } = {}) {
  if (where instanceof Folder) return work(where);
  const folder = openFolder(where, '', { create });
  try {
    return work(folder);
  } finally {
    folder?.close();
  }
}

/** What stands at `relative` ('/'-separated; a text, or a Buffer of bytes) of the output folder, links not followed;
 * null for nothing, or for a path that leads through anything but plain folders: nothing there is this folder's. */
export function lstatUnder(outputDir, relative) {
  // A name of bytes (a Buffer) is looked at by those bytes, each folder on the way too.
  const cut = relative.lastIndexOf(typeof relative === 'string' ? '/' : SLASH);
  // A name of a folder held open is looked at through it: a rerun asks this of every file it keeps.
  if (cut < 0 && outputDir instanceof Folder) return outputDir.lstat(relative);
  let folder;
  try {
    folder = openFolder(outputDir, cut < 0 ? '' : relative.slice(0, cut));
  } catch (error) {
    if (error instanceof NotAFolder || error instanceof UnusableFile) return null;
    throw error;
  }
  if (folder === null) return null;
  try {
    return folder.lstat(relative.slice(cut + 1));
  } finally {
    folder.close();
  }
}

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
  const wrapped = new Error(`${systemWords(error)} ${doing} ${file}`, { cause: error });
  return Object.assign(wrapped, { code: error.code, errno: error.errno, file, doing });
}

/** The OS's no-space error, as a write of `file` meets it (osError). */
const noSpaceWriting = (file) =>
  osError(Object.assign(new Error('ENOSPC'), { code: 'ENOSPC', errno: -28 }), 'writing', file);

/**
 * Opens `name` of `folder` as a regular file failing that, refusing whatever else is there with a NotRegularFile
 * rather than open it; `flags` must hold O_NONBLOCK, and O_NOFOLLOW where a link must not be followed.
 */
function openRegular(folder, name, flags, mode) {
  let fd;
  try {
    fd = fs.openSync(folder.at(name), flags, mode);
  } catch (error) {
    if (error.code === 'ENOENT') throw error;
    const stat = folder.lstat(name);
    // ELOOP: a link refused by O_NOFOLLOW; EISDIR: a folder opened to write; ENXIO: a socket, or a FIFO without a
    // reader opened to write.
    const followed = stat?.isSymbolicLink() && !(flags & O_NOFOLLOW) ? followedStat(folder.at(name)) : null;
    const met = followed ?? stat;
    if (met && !met.isFile()) throw new NotRegularFile(folder.shown(name), kindOf(met));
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
    throw new NotRegularFile(folder.shown(name), kindOf(stat));
  }
  return fd;
}

/**
 * Opens `name` of `where` (a Folder or an output folder's path) to read: an fd, or null when nothing is there (a
 * dangling link included when links are followed). Never waits on a FIFO or a device: anything but a regular file
 * throws a NotRegularFile, which the caller turns into the words for that place (an UnusableFile, a damaged claim).
 * With `follow: false` a link is refused as one.
 */
export function openForRead(where, name, { follow = true } = {}) {
  return within(where, (folder) => {
    if (folder === null) return null;
    try {
      return openRegular(folder, name, O_RDONLY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
    } catch (error) {
      if (error.code === 'ENOENT') return null;
      // A file that may not be read (mode 0200) is told as such, and looked at by reading it (isReadRefusal).
      throw Object.assign(error, { reading: true });
    }
  });
}

/**
 * Opens `name` of `folder` to read and write it in place (the folder's lock), made when `create` and absent: never
 * through a link, never a FIFO or a device (NotRegularFile).
 */
export function openForUpdate(folder, name, { create = false } = {}) {
  return openRegular(folder, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0o644);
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

/**
 * A whole small file `name` of `where` as a Buffer, or null when there is none; over `maxBytes` throws TooLarge.
 */
export function readWhole(where, name, { maxBytes, follow = true }) {
  return within(where, (folder) => {
    const fd = folder === null ? null : openForRead(folder, name, { follow });
    if (fd === null) return null;
    try {
      const bytes = Buffer.alloc(maxBytes + 1);
      const size = readFull(fd, bytes, 0);
      if (size > maxBytes) throw new TooLarge(folder.shown(name), maxBytes);
      return bytes.subarray(0, size);
    } finally {
      fs.closeSync(fd);
    }
  });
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
      throw noSpaceWriting(file);
    }
    done += wrote;
  }
}

const writeAsync = util.promisify(fs.write);
const readAsync = util.promisify(fs.read);
const fsyncAsync = util.promisify(fs.fsync);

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
      throw noSpaceWriting(file);
    }
    done += wrote;
  }
}

/**
 * Creates `name` in `folder` holding `buffer`, never through a link and never over anything there: false when the
 * name is taken. A write cut short removes the file and throws, so nobody reads a record half made.
 */
export function createWhole(folder, name, buffer) {
  let fd;
  try {
    fd = fs.openSync(folder.at(name), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0o644);
  } catch (error) {
    if (error.code === 'EEXIST') return false;
    throw error;
  }
  try {
    writeAll(fd, buffer, 0, folder.shown(name));
  } catch (error) {
    fs.closeSync(fd);
    remove(folder, name);
    throw error;
  }
  fs.closeSync(fd);
  return true;
}

// How deep remove() goes into a folder left at a name of ours; deeper ones stay, and the name stays taken.
const MAX_REMOVE_DEPTH = 16;

/**
 * Removes whatever stands at `name` of `folder`: a file, a link (never what it leads to), or a folder with what it
 * holds, each level reached through its own descriptor, so that no link swapped in leads the removal elsewhere.
 */
export function remove(folder, name, depth = 0) {
  try {
    fs.unlinkSync(folder.at(name));
    return;
  } catch (error) {
    if (error.code === 'ENOENT') return;
    if (error.code !== 'EISDIR' && error.code !== 'EPERM') throw error;
    // Linux answers EPERM for a folder too, and for a file it may not remove (its folder or itself immutable).
    if (!folderAt(folder, name)) throw error;
  }
  if (depth >= MAX_REMOVE_DEPTH) return;
  let inner;
  try {
    inner = folder.sub(name);
  } catch (error) {
    if (error instanceof NotAFolder) return;
    throw error;
  }
  if (inner === null) return;
  try {
    for (const entry of inner.names()) remove(inner, entry, depth + 1);
  } finally {
    inner.close();
  }
  try {
    fs.rmdirSync(folder.at(name));
  } catch (error) {
    // Gone, refilled or swapped for a link meanwhile: left as it stands.
    if (!['ENOENT', 'ENOTEMPTY', 'ENOTDIR'].includes(error.code)) throw error;
  }
}

/**
 * Removes a temporary file of this service's making, `name` of `folder`: unlinked, a link too (never what it leads
 * to). A folder that stands at its name is someone else's and stays.
 */
export function removeTemp(folder, name) {
  try {
    fs.unlinkSync(folder.at(name));
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'EISDIR') return;
    // EPERM is a folder's answer only when a folder stands there: for a file it is a refusal (an immutable folder),
    // and the temporary is still there.
    if (error.code !== 'EPERM' || !folderAt(folder, name)) throw error;
  }
}

/** Whether a folder stands at `name` of `folder` (links not followed); false when that cannot be looked at. */
function folderAt(folder, name) {
  try {
    return Boolean(folder.lstat(name)?.isDirectory());
  } catch {
    return false;
  }
}

/**
 * Removes a temporary this service recorded by its path as a user reads it (`file`, an upload's or a rewrite's),
 * reached from the job's output folder `root` (a Folder) one folder at a time; one recorded outside it, or whose
 * folders are no plain folders any more, is left where it is. Returns whether it was there to remove.
 */
export function removeRecordedTemp(root, file, written = null) {
  const relative = path.relative(root.path, file);
  if (relative === '' || relative.startsWith('..') || path.isAbsolute(relative)) return false;
  let folder;
  try {
    folder = openFolder(root, path.dirname(relative) === '.' ? '' : path.dirname(relative));
  } catch (error) {
    if (error instanceof NotAFolder || error instanceof UnusableFile || error.code === 'ENOTDIR') return false;
    throw error;
  }
  if (folder === null) return false;
  try {
    const name = path.basename(relative);
    const keep = keepNameFor(name);
    if (keep !== null) settleKeep(folder, keep, targetOfTemp(name), written);
    if (written) return removeWritten(folder, name, written);
    const there = folder.lstat(name) !== null;
    removeTemp(folder, name);
    return there;
  } finally {
    folder.close();
  }
}

// What a look for room writes at most: enough for a quota nearly spent to refuse it, little enough to make every few
// seconds.
const ROOM_PROBE_BYTES = 64 * 1024;

/**
 * Throws noSpaceWriting(`shown`) unless the file system that holds the folder `folder` has `bytes` free for this
 * process (root may fill the blocks kept back for it).
 */
function checkRoom(folder, bytes, shown) {
  const { bavail, bfree, bsize } = fs.statfsSync(`${descriptorPath(folder.fd)}/.`, { bigint: true });
  const free = (process.getuid?.() === 0 ? bfree : bavail) * bsize;
  if (free < BigInt(bytes)) throw noSpaceWriting(shown);
}

/**
 * Whether `relative` ('/'-separated, '' for the folder itself) of the output folder `root` (a Folder) can be written
 * now: a temporary made and removed in it, for a folder; opened to write (to read, with `read`: one whose reading was
 * refused), for a file (nothing written). A place that
 * is missing by now is tried through the folder that holds it. With `room` (bytes), it must also hold that much more:
 * on a full file system an empty file can still be made, so its free space is asked and a few bytes really written.
 * Throws the OS's refusal in the user's words (inUserWords), or a NotAFolder or UnusableFile for a place that is no
 * longer what it was.
 */
export function tryWrite(root, relative, { room = 0, read = false } = {}) {
  const cut = relative.lastIndexOf('/');
  const above = cut < 0 ? '' : relative.slice(0, cut);
  const name = relative === '' ? null : relative.slice(cut + 1);
  let parent = null;
  let folder = null;
  try {
    parent = openFolder(root, above);
    if (parent === null) return tryWrite(root, above, { room });
    const stat = name === null ? null : parent.lstat(name);
    if (stat?.isFile()) {
      fs.closeSync(openRegular(parent, name, (read ? O_RDONLY : O_WRONLY) | O_NOFOLLOW | O_NONBLOCK));
      if (room === 0) return undefined;
      // The room a file needs is its folder's.
      folder = parent;
    } else {
      folder = stat?.isDirectory() ? parent.sub(name) : parent;
      if (folder === null) folder = parent;
    }
    const shown = folder.shown(tempNameFor('garvik-write-check'));
    if (room > 0) checkRoom(folder, room, shown);
    const temp = createTemp(folder, path.basename(shown));
    try {
      if (room > 0) writeAll(temp.fd, Buffer.alloc(Math.min(room, ROOM_PROBE_BYTES), 0x47), 0, shown);
    } finally {
      fs.closeSync(temp.fd);
      removeWritten(folder, temp.name, temp.written);
    }
    return undefined;
  } catch (error) {
    throw inUserWords(error);
  } finally {
    if (folder !== null && folder !== parent) folder.close();
    parent?.close();
  }
}

/** A new name for a temporary beside `name`: hidden, unique, marked as ours by its ending. */
export const tempNameFor = (name) => `.${name}.${randomBytes(6).toString('hex')}.part`;

/**
 * Removes a file this service recorded by its whole path (an upload's temporary, after a restart or a lost lease):
 * what stands at it goes, a link included, never what a link leads to. Its folder is reached by that path, which
 * only the random name of a temporary of ours makes safe: nothing else anywhere bears it.
 */
export function removeRecorded(file) {
  let folder;
  try {
    folder = openFolder(path.dirname(file));
  } catch (error) {
    if (error.code === 'ENOTDIR') return;
    throw error;
  }
  if (folder === null) return;
  try {
    remove(folder, path.basename(file));
  } finally {
    folder.close();
  }
}

/** Cuts the regular file `name` of `where` to `size` bytes; a link or anything else there is left alone. */
export function truncateRegular(where, name, size) {
  within(where, (folder) => {
    if (folder === null) return;
    let fd;
    try {
      fd = openRegular(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    } catch (error) {
      if (error instanceof NotRegularFile) return;
      throw error;
    }
    try {
      fs.ftruncateSync(fd, size);
    } finally {
      fs.closeSync(fd);
    }
  });
}

/**
 * A new temporary file `name` in `where` (a Folder, or an output folder's path), for a record that takes its place by
 * one rename (commitTemp): made anew, never through a link and never over anything there (a name taken throws
 * EEXIST; tempNameFor gives one that is free). `tracker.created(file)` runs before the file exists, so whoever keeps
 * the list can remove what a kill leaves, and `tracker.written(file, identity)` once it does (see writtenIdentity), so
 * that it removes only that file; commitTemp and discardTemp call `tracker.removed(file)` once it is gone.
 * Returns { fd, folder, name, file, written }, `file` the path a user reads, `written` the file's identity (see
 * publishWritten); the temporary holds its folder open until it is committed or discarded.
 */
export function createTemp(where, name, tracker = null) {
  const folder = where instanceof Folder ? where : openFolder(where, '', { create: true });
  const owned = folder !== where;
  const file = folder.shown(name);
  try {
    tracker?.created(file);
    const fd = fs.openSync(folder.at(name), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0o644);
    let written;
    try {
      written = writtenIdentity(fd);
    } catch (error) {
      fs.closeSync(fd);
      fs.unlinkSync(folder.at(name));
      throw error;
    }
    tracker?.written?.(file, written);
    return { fd, folder, name, file, owned, tracker, written };
  } catch (error) {
    if (error.code !== 'EEXIST') tracker?.removed(file);
    if (owned) folder.close();
    throw error;
  }
}

/**
 * Brings the regular file `name` of the output folder to the disk, off the event loop; best effort. Whatever took
 * its place meanwhile is not waited on, nor synced through a link.
 */
export async function syncRegular(where, name) {
  let folder;
  try {
    // A folder of its own: the path names the folder by its descriptor's number, which must outlive the wait.
    folder = where instanceof Folder ? where.reopen() : openFolder(where);
  } catch {
    return;
  }
  if (folder === null) return;
  try {
    const handle = await fs.promises.open(folder.at(name), O_RDONLY | O_NOFOLLOW | O_NONBLOCK).catch(() => null);
    if (handle && (await handle.stat().catch(() => null))?.isFile()) await handle.sync().catch(() => {});
    await handle?.close().catch(() => {});
  } finally {
    folder.close();
  }
}

/** Brings a rename in `folder` (a Folder) to the disk; best effort: the rename itself is already done. */
export function syncFolder(folder) {
  try {
    fs.fsyncSync(folder.fd);
  } catch {}
}

// What a file system without hard links answers to one.
export const NO_HARD_LINKS = new Set(['EPERM', 'ENOTSUP', 'EOPNOTSUPP', 'ENOSYS']);

/**
 * The device and inode of the file open at `fd`: the file a writer made, told from whatever may stand at its name
 * by the time it is published.
 */
export function writtenIdentity(fd) {
  const { dev, ino } = fs.fstatSync(fd, { bigint: true });
  return { dev, ino };
}

/**
 * A publish refused: what stood at the temporary's name, or what landed at the target, was not the file written
 * (someone else put another file there meanwhile), so nothing was published. `left` is where the target's earlier
 * file was left when it could not be put back at its name, or null.
 */
export class PublishRefused extends Error {
  constructor(temp, target, left) {
    super(`${target} was not written: its temporary ${temp} was replaced by another file before it took its ` +
      `place${left ? `; the earlier ${path.basename(target)} could not be put back and was kept at ${left}` : ''}`);
    this.code = 'EPUBLISHREFUSED';
    this.target = target;
    this.left = left;
  }
}

/** A hidden name of its own beside `target`, ending in `ending`, that fits a folder entry wherever `target` does. */
function besideName(target, ending) {
  const suffix = `.${randomBytes(6).toString('hex')}.${ending}`;
  const bytes = Buffer.from(target, 'utf8');
  let fits = Math.max(0, 255 - suffix.length - 1);
  if (bytes.length > fits) {
    while (fits > 0 && (bytes[fits] & 0xc0) === 0x80) fits -= 1;
  } else {
    fits = bytes.length;
  }
  return `.${bytes.subarray(0, fits).toString('utf8')}${suffix}`;
}

/** The publish rule both the engine and this service follow (publish-rule.json): the endings of its names. */
export const PUBLISH_RULE = Object.freeze(JSON.parse(fs.readFileSync(new URL('./publish-rule.json', import.meta.url), 'utf8')));

const lookAt = (folder, name) => fs.lstatSync(folder.at(name), { bigint: true, throwIfNoEntry: false }) ?? null;
const isWritten = (stat, written) => stat !== null && stat.dev === written.dev && stat.ino === written.ino;

/**
 * Removes `name` of `folder` only while it is the file written (`written`, from writtenIdentity): whatever else
 * stands there by now is someone else's and stays. Returns whether it was there to remove.
 */
export function removeWritten(folder, name, written) {
  if (!isWritten(lookAt(folder, name), written)) return false;
  removeTemp(folder, name);
  return true;
}

/** Removes `name` of `folder` as removeWritten does; false, rather than a throw, when the folder refuses it. */
function removedWritten(folder, name, written) {
  try {
    removeWritten(folder, name, written);
    return true;
  } catch {
    return false;
  }
}

/**
 * A second name for what stands at `target` now (a hard link, `.<target>.<hex>.garvik-keep`), so that the earlier file
 * outlives a replacing rename that has to be undone whatever happens to its own name meanwhile. Null when there is
 * nothing there, a folder, or no hard links. The name is never a temporary's: no clean-up of temporaries removes it.
 */
function keepEarlier(folder, target, name = besideName(target, PUBLISH_RULE.keepEnding)) {
  try {
    fs.linkSync(folder.at(target), folder.at(name));
    return name;
  } catch {
    return null;
  }
}

/**
 * The keep that a publish of the temporary `tempName` (from tempNameFor) gives the earlier file: the temporary's own
 * name with the keep's ending, so that whoever removes the temporary a kill left, on record, removes that too. Null
 * for a name of another form, or one too long for a folder entry.
 */
export function keepNameFor(tempName) {
  const match = /^(\..+\.[0-9a-f]{12})\.part$/.exec(tempName);
  const keep = match && `${match[1]}.${PUBLISH_RULE.keepEnding}`;
  return keep && Buffer.byteLength(keep) <= 255 ? keep : null;
}

/** The target a temporary with a keep of its own (keepNameFor) was published at: its name carries it whole. */
const targetOfTemp = (tempName) => /^\.(.+)\.[0-9a-f]{12}\.part$/.exec(tempName)[1];

/**
 * What a kill left in the middle of a publish of the temporary that names it: the earlier file's second name `keep`
 * of `folder`, and `target`, its own. The keep goes only while the earlier file has another name (it is still at its
 * own, or the user's link elsewhere holds it) or while the target holds the file written (`written`, when known): the
 * earlier file was replaced on purpose. Otherwise it is the earlier file's only name, the kill having come inside the
 * undo: the file is put back at its name, or left under a keep of its own where something else took that.
 */
function settleKeep(folder, keep, target, written) {
  const kept = lookAt(folder, keep);
  if (kept === null || kept.isDirectory()) return;
  const there = lookAt(folder, target);
  const same = (stat) => stat !== null && stat.dev === kept.dev && stat.ino === kept.ino;
  if (same(there) || (written && isWritten(there, written))) {
    removeTemp(folder, keep);
  } else if (there !== null && kept.nlink > 1n) {
    removeTemp(folder, keep);
  } else {
    putBack(folder, keep, target);
  }
}

/**
 * Publishes the temporary `tempName` of `folder`, a file this process wrote (`written`, its identity from the
 * descriptor it wrote through), at `target`, a name of the same folder, and checks that what then stands at
 * `target` is that very file. With `replace` whatever stood there is replaced (a rename); without, nothing is, not
 * even a file that appeared a moment ago (a hard link, which fails on a taken name; where links cannot be made, a
 * last look and a rename). Returns whether the file was published; false when `target` was taken and not `replace`.
 *
 * Someone else may put another file at the temporary's name, or at the target, at any moment: what is published is
 * the file written, else nothing. A temporary that is no longer the file written is not moved at all; another file
 * that landed at the target is taken off it to a name of its own (`.<target>.<hex>.garvik-aside`, dropped only when it
 * lives on under another name), and the earlier file is put back at the target from the second name it was given
 * before the rename. Where it cannot be put back it is left at that name, never removed: only the file written is
 * ever removed by its writer. Either way PublishRefused is thrown. What stands at the temporary's name afterwards is
 * for removeWritten.
 */
export function publishWritten(folder, tempName, target, written, { replace = true } = {}) {
  const shown = folder.shown(target);
  const refused = (left = null) => new PublishRefused(folder.shown(tempName), shown, left);
  if (!isWritten(lookAt(folder, tempName), written)) throw refused();
  const kept = keepNameFor(tempName);
  const keep = replace ? keepEarlier(folder, target, ...(kept === null ? [] : [kept])) : null;
  try {
    testHooks.publishing?.('before', shown);
    if (replace) {
      fs.renameSync(folder.at(tempName), folder.at(target));
    } else {
      try {
        fs.linkSync(folder.at(tempName), folder.at(target));
      } catch (error) {
        if (error.code === 'EEXIST') return false;
        if (!NO_HARD_LINKS.has(error.code)) throw error;
        // Where links cannot be made, a last look just before the move is the best there is.
        if (lookAt(folder, target)) return false;
        fs.renameSync(folder.at(tempName), folder.at(target));
      }
    }
  } catch (error) {
    // Nothing moved: the earlier file is still at the target, and its second name goes.
    if (keep) removeTemp(folder, keep);
    throw error;
  }
  testHooks.publishing?.('landed', shown);
  const landed = lookAt(folder, target);
  if (isWritten(landed, written)) {
    // The earlier file was replaced, as asked: its second name goes with it. A temporary linked into place leaves its
    // own name. The file is published either way: a folder that refuses these removals now leaves the names, which
    // are never taken for anything of the user's.
    if (keep) {
      try {
        removeTemp(folder, keep);
      } catch {}
    }
    removedWritten(folder, tempName, written);
    return true;
  }
  throw refused(undoPublish(folder, target, landed, keep, written));
}

/**
 * Takes what `landed` at `target` instead of the file written off it, and puts the earlier file back from its second
 * name `keep`. Returns where the earlier file was left when it could not be put back (a path as a user reads it),
 * else null.
 */
function undoPublish(folder, target, landed, keep, written) {
  if (landed !== null) {
    const aside = besideName(target, PUBLISH_RULE.asideEnding);
    let moved = true;
    try {
      fs.renameSync(folder.at(target), folder.at(aside));
    } catch (error) {
      // Emptied meanwhile: there is nothing to take off.
      if (error.code !== 'ENOENT') throw error;
      moved = false;
    }
    if (moved) {
      const stat = lookAt(folder, aside);
      // Only the file written, or a second name of a file that lives on under another, goes; anything else stays.
      if (isWritten(stat, written) || (stat && !stat.isDirectory() && stat.nlink > 1n)) removeTemp(folder, aside);
    }
  }
  testHooks.publishing?.('undo', folder.shown(target));
  return keep === null ? null : putBack(folder, keep, target);
}

/**
 * Puts the earlier file back at `target` from its second name `keep`, then lets the keep go. Returns where the earlier
 * file was left when it could not be put back (a path as a user reads it), else null.
 */
function putBack(folder, keep, target) {
  try {
    fs.linkSync(folder.at(keep), folder.at(target));
  } catch {
    // Left for good: under a name of its own, which no clean-up of the temporary's knows (keepNameFor), given by a
    // link rather than a rename, so that nothing standing at that name is replaced and the earlier file keeps its
    // second name when the link cannot be made.
    const left = besideName(target, PUBLISH_RULE.keepEnding);
    try {
      fs.linkSync(folder.at(keep), folder.at(left));
    } catch {
      return folder.shown(keep);
    }
    // Its second name goes; should that fail, the clean-up of the temporary's takes it, a name of a file that lives on.
    try {
      removeTemp(folder, keep);
    } catch {}
    return folder.shown(left);
  }
  removeTemp(folder, keep);
  return null;
}

/**
 * Puts a written temporary (from createTemp) in the place of `target`, a name of the same folder: synced, closed,
 * published (publishWritten: the file written, or nothing), the rename synced. Any failure removes the temporary
 * (while it still is the file written) and throws; the target then stays as it was, whole. A temporary the folder
 * does not let go (a folder made read-only meanwhile) is handed to `tracker.left(file, written)`, if it has one, to
 * be removed once it can be; the failure thrown is still the first one.
 */
export function commitTemp(temp, target) {
  const { folder } = temp;
  let open = true;
  let left = false;
  // The file being replaced, held open until it is no longer at any name: the disk space of a manifest of a million
  // rows is then given back as it is closed, off the event loop, rather than by the removal of its last name.
  const earlier = openEarlier(folder, target);
  try {
    try {
      fs.fsyncSync(temp.fd);
    } catch (error) {
      throw osError(error, 'writing', folder.shown(target));
    }
    open = false;
    fs.closeSync(temp.fd);
    try {
      publishWritten(folder, temp.name, target, temp.written);
    } catch (error) {
      throw error instanceof PublishRefused ? error : osError(error, 'replacing', folder.shown(target));
    }
    syncFolder(folder);
  } catch (error) {
    if (open) fs.closeSync(temp.fd);
    left = !removedWritten(folder, temp.name, temp.written);
    throw error;
  } finally {
    forgetTemp(temp, left);
    if (earlier !== null) fs.close(earlier, () => {});
  }
}

/** `name` of `folder` opened to read when it is a regular file there (never through a link), else null. */
function openEarlier(folder, name) {
  try {
    return openRegular(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  } catch {
    return null;
  }
}

/** Tells the temporary's tracker it is gone, or `left` behind (see commitTemp); lets its folder go. */
function forgetTemp(temp, left) {
  try {
    if (left && temp.tracker?.left) temp.tracker.left(temp.file, temp.written);
    else temp.tracker?.removed(temp.file);
  } finally {
    if (temp.owned) temp.folder.close();
  }
}

/**
 * Gives up a temporary from createTemp: closed and removed, while it still is the file written; one the folder does
 * not let go is left as commitTemp leaves it.
 */
export function discardTemp(temp) {
  try {
    fs.closeSync(temp.fd);
  } catch {}
  forgetTemp(temp, !removedWritten(temp.folder, temp.name, temp.written));
}

const COPY_CHUNK = 1 << 20;
// A run of zeros this long is left a hole in a copy, as it most likely was in the file copied.
const HOLE_BYTES = 64 * 1024;
const HOLE = Buffer.alloc(HOLE_BYTES);

/**
 * Replaces a link at `name` of the output folder by a plain file holding what it leads to, as the engine does with a
 * linked manifest, so that what is written next stays in the folder; a link to nothing becomes no file at all. The
 * file led to must be a regular one (a NotRegularFile otherwise), of at most `maxBytes` (TooLarge), and pass
 * `fits(fd)` (which throws its refusal) before anything is taken in. It is copied at most as large as it was when
 * opened, a slice at a time off the event loop, its holes kept as holes. Anything but a link at `name` is left as it
 * is.
 */
export async function replaceLink(outputDir, name, { maxBytes, fits = () => {}, tracker = null }) {
  const folder = openFolder(outputDir);
  if (folder === null) return;
  let source = null;
  let temp = null;
  try {
    if (!folder.lstat(name)?.isSymbolicLink()) return;
    source = openForRead(folder, name);
    if (source === null) {
      remove(folder, name);
      return;
    }
    const { size } = fs.fstatSync(source);
    if (size > maxBytes) throw new TooLarge(folder.shown(name), maxBytes);
    fits(source);
    temp = createTemp(folder, tempNameFor(name), tracker);
    const chunk = Buffer.alloc(COPY_CHUNK);
    let copied = 0;
    while (copied < size) {
      const { bytesRead } = await readAsync(source, chunk, 0, Math.min(chunk.length, size - copied), copied);
      if (bytesRead === 0) break;
      for (let from = 0; from < bytesRead; from += HOLE_BYTES) {
        const bytes = chunk.subarray(from, Math.min(bytesRead, from + HOLE_BYTES));
        if (bytes.equals(HOLE.subarray(0, bytes.length))) continue;
        await writeAllAsync(temp.fd, bytes, copied + from, folder.shown(name));
      }
      copied += bytesRead;
    }
    try {
      fs.ftruncateSync(temp.fd, copied);
      await fsyncAsync(temp.fd);
    } catch (error) {
      throw osError(error, 'writing', folder.shown(name));
    }
    const committing = temp;
    temp = null;
    commitTemp(committing, name);
  } catch (error) {
    if (temp) discardTemp(temp);
    throw error;
  } finally {
    if (source !== null) fs.closeSync(source);
    folder.close();
  }
}

/**
 * Appends `buffer` (whole lines) to `name` of the output folder, writing `header` first into an empty or new file and
 * ending a torn last line (a crash can leave one) first. All of it is written, or the file is cut back to its size
 * before the append and the OS's words are thrown: no record is ever left half written for the next append to extend.
 * A link, a FIFO, a device or a folder there throws a NotRegularFile (replaceLink takes a linked one in first). Not
 * synced: the caller brings the file to disk when it sees fit. Returns the bytes appended (a header or a line end put
 * first included), so that a caller that follows the file's content knows it without reading it back.
 */
export function appendWhole(outputDir, name, buffer, { header = null } = {}) {
  let written = null;
  within(outputDir, (folder) => {
    // Read and write: the last byte tells a torn line.
    const fd = openRegular(folder, name, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0o644);
    try {
      const { size } = fs.fstatSync(fd);
      const parts = [];
      if (size === 0 && header !== null) parts.push(Buffer.from(header));
      if (size > 0) {
        const last = Buffer.alloc(1);
        if (fs.readSync(fd, last, 0, 1, size - 1) === 1 && last[0] !== 0x0a) parts.push(Buffer.from('\n'));
      }
      parts.push(Buffer.from(buffer));
      written = Buffer.concat(parts);
      try {
        writeAll(fd, written, null, folder.shown(name));
      } catch (error) {
        try {
          fs.ftruncateSync(fd, size);
        } catch {}
        throw error;
      }
    } finally {
      fs.closeSync(fd);
    }
  }, { create: true });
  return written;
}

/**
 * Makes `relative` (a folder of Place) in `folder` and opens it (see openFolder): a link, a file or anything else at
 * one of its levels throws the UnusableFile of that place. The caller closes it.
 */
export function ensureFolder(folder, relative) {
  return openFolder(folder, relative, { create: true });
}

/**
 * Looks, without opening any file, whether the places of Garvik's records in `folder` can be used: .garvik, its
 * claims and checkpoints folders and lock a plain folder, folders and a regular file (or nothing yet), the manifest
 * a regular file or a link to one (replaced by a plain file at its first write) or nothing (unless `manifest` is
 * false). Returns the UnusableFile of the first that cannot, or null.
 */
export function unusablePlace(where, { manifest = true } = {}) {
  const root = openFolder(where);
  if (root === null) return null;
  const folder = root.path;
  try {
    return unusableRecords(folder, root) ?? (manifest ? unusableManifest(folder, root) : null);
  } finally {
    root.close();
  }
}

function unusableRecords(folder, root) {
  const stat = root.lstat(Place.records);
  // Nothing is looked at below a .garvik that is missing.
  if (stat === null) return null;
  if (!stat.isDirectory()) return new UnusableFile(folder, Place.records);
  let records;
  try {
    records = root.sub(Place.records, { refused: () => new UnusableFile(folder, Place.records) });
  } catch (error) {
    if (error instanceof UnusableFile) return error;
    throw error;
  }
  if (records === null) return null;
  try {
    const checks = [
      [Place.claims, (s) => s.isDirectory()],
      [Place.checkpoints, (s) => s.isDirectory()],
      [Place.lock, (s) => s.isFile()],
    ];
    for (const [relative, fits] of checks) {
      const found = records.lstat(path.basename(relative));
      if (found && !fits(found)) return new UnusableFile(folder, relative);
    }
  } finally {
    records.close();
  }
  return null;
}

function unusableManifest(folder, root) {
  const stat = root.lstat(Place.manifest);
  if (stat === null) return null;
  // undefined: a link to nothing, which counts as no manifest; null: a loop of links.
  const followed = stat.isSymbolicLink() ? followedStat(root.at(Place.manifest)) : stat;
  if (followed === undefined) return null;
  if (followed === null || !followed.isFile()) return new UnusableFile(folder, Place.manifest);
  let fd;
  try {
    fd = openForRead(root, Place.manifest);
  } catch {
    return null;  // refused or unreadable: said where it is opened
  }
  if (fd === null) return null;
  try {
    return headerReadable(fd) ? null : damagedManifest(folder);
  } finally {
    fs.closeSync(fd);
  }
}

// What stands in the refusal of a manifest whose header no reader can take: rows written after it could never be
// read back, so nothing is written there (the engine gives the same words).
const DAMAGED_HEADER = 'cannot be read as a manifest (its first line, the header, is damaged or names a column twice)';
const damagedManifest = (folder) => new UnusableFile(folder, Place.manifest, 'record of downloads', DAMAGED_HEADER);

// How much of a manifest is read first to judge its header, as the engine judges it: a header line that ends within
// these bytes, free of quotes, is judged from them alone. Only any other is read as far as a record may run.
const HEADER_PROBE_BYTES = 4096;
const [CR, LF, QUOTE] = [0x0d, 0x0a, 0x22];

/** The first `bytes` of the file open at `fd`, fewer where it ends before. */
function headOf(fd, bytes) {
  const head = Buffer.alloc(bytes);
  return head.subarray(0, readFull(fd, head, 0));
}

/**
 * Whether `head`, the first bytes of a manifest, holds its header's whole record: a first line (after a byte order
 * mark and blank lines) that ends within it and holds no quote, so that no quoted field can carry it further.
 */
function headerLineWithin(head) {
  let at = head.subarray(0, 3).equals(BOM) ? 3 : 0;
  while (at < head.length && (head[at] === CR || head[at] === LF)) at += 1;
  const start = at;
  for (; at < head.length; at += 1) {
    if (head[at] === QUOTE) return false;
    if (head[at] === CR || head[at] === LF) return at > start;
  }
  return false;
}

/**
 * Whether the header of the manifest open at `fd` can be read: true for an empty file or one of blank lines. Only its
 * head is read, as far as it takes to tell; a header runs no further than a record may.
 */
function headerReadable(fd) {
  let head = headOf(fd, HEADER_PROBE_BYTES);
  if (head.length === HEADER_PROBE_BYTES && !headerLineWithin(head)) head = headOf(fd, MAX_RECORD_BYTES + 2);
  let readable = false;
  const reader = new ManifestReader({ header() { readable = true; } });
  reader.push(head);
  reader.end();
  return readable || !/[^\r\n]/.test(head.subarray(head.subarray(0, 3).equals(BOM) ? 3 : 0).toString('latin1'));
}
const BOM = Buffer.from([0xef, 0xbb, 0xbf]);

// Far beyond any manifest a million panoramas leave.
const MAX_MANIFEST_BYTES = 2 ** 40;

/**
 * Replaces a manifest that is a link by a plain file holding what it leads to (see replaceLink), once its header is
 * found readable: a link to something no reader can take throws the manifest's UnusableFile and takes nothing in.
 */
export function replaceLinkedManifest(where, tracker = null) {
  return replaceLink(where, Place.manifest, {
    maxBytes: MAX_MANIFEST_BYTES,
    fits: (fd) => {
      if (!headerReadable(fd)) throw damagedManifest(where instanceof Folder ? where.path : where);
    },
    tracker,
  });
}
