// An output folder's download manifest as the controller reads and writes it: who its success and exists rows record
// at each file name, kept in step with the rows this service writes there. A manifest of a folder used for years holds
// hundreds of thousands of rows, so it is read and rewritten a piece at a time, never holding the event loop for
// longer than one piece takes.

import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { MANIFEST_COLUMNS, MANIFEST_FILE, appendManifestLines, discard } from './distributed-storage.js';
import { HolderIndex } from './holder-index.js';
import { ManifestReader, readManifestBytes } from './manifest-csv.js';
import { WHITE_SPACE, normalizeName } from './name-claims.js';
import {
  commitTemp,
  createTemp,
  discardTemp,
  openForRead,
  osError,
  replaceLinkedManifest,
  writeAll,
} from './user-folder.js';

const read = promisify(fs.read);
const fsync = promisify(fs.fsync);

// How much of a manifest is read at a time, and handled (read into the index, written out) between two looks at
// other work: a few milliseconds each.
const READ_BYTES = 1 << 20;
const PIECE_BYTES = 64 * 1024;

// What normalizeName may change in a name: anything else is in its one spelling already, as nearly every name a
// manifest records is, and is taken as it is (a large manifest's index is built several times faster).
const MAY_CHANGE = new RegExp(`[\\\\?*:"<>|]|\\.\\.|//|^/|/$|^\\./|/\\./|^\\.$|/\\.$|${WHITE_SPACE}`, 'u');

const SUCCESS = Buffer.from('success');
const EXISTS = Buffer.from('exists');

/**
 * Reads the manifest of the output folder `outputDir` into `sink` (see ManifestReader) a piece at a time, letting other
 * work run between pieces, and no further than the file reached when it was opened. A manifest that is not there
 * reads as an empty one; one that is no regular file throws the door's NotRegularFile, never waited on.
 */
async function readManifestFile(outputDir, sink) {
  const reader = new ManifestReader(sink);
  const fd = openForRead(outputDir, MANIFEST_FILE);
  if (fd === null) {
    reader.end();
    return reader;
  }
  try {
    const { size } = fs.fstatSync(fd);
    for (let position = 0; position < size;) {
      const piece = Buffer.allocUnsafe(READ_BYTES);
      const { bytesRead } = await read(fd, piece, 0, Math.min(READ_BYTES, size - position), position);
      if (bytesRead === 0) break;
      position += bytesRead;
      for (let from = 0; from < bytesRead; from += PIECE_BYTES) {
        if (from > 0) await new Promise(setImmediate);
        reader.push(piece.subarray(from, Math.min(bytesRead, from + PIECE_BYTES)));
        while (reader.backlog) {
          await new Promise(setImmediate);
          reader.resume();
        }
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  reader.end();
  return reader;
}

/** Where a header puts the columns that say who a row records at which name; null without them. */
function columnsOf(columns) {
  const at = { panoid: columns.get('panoid'), status: columns.get('status'), file: columns.get('filename') };
  return Object.values(at).some((i) => i === undefined) ? null : at;
}

/**
 * The [normalised name, panoid] a success or exists row records a file under, or null for any other row. A file name
 * that is not UTF-8 names no file an upload can take, so it is left out.
 */
function recordedName(at, record) {
  if (!at || !(record.fieldIs(at.status, SUCCESS) || record.fieldIs(at.status, EXISTS))) return null;
  if (record.isEmpty(at.panoid) || record.isEmpty(at.file)) return null;
  const file = record.text(at.file);
  if (file === null) return null;
  const name = MAY_CHANGE.test(file) ? normalizeName(file) : file;
  return name === '' ? null : [name, record.looseText(at.panoid)];
}

const OWN_HEADER = Buffer.from(`${MANIFEST_COLUMNS.join(',')}\n`);

/** A line from manifestLine as [normalised name, panoid] (see recordedName). */
export function recordedNameOf(line) {
  let at = null;
  let recorded = null;
  readManifestBytes(Buffer.concat([OWN_HEADER, Buffer.from(`${line}\n`)]), {
    header: (columns) => {
      at = columnsOf(columns);
    },
    record: (record) => {
      recorded = recordedName(at, record);
    },
  });
  return recorded;
}

/** Adds what a row records (see recordedName) to the index, its bytes as they are wherever that can be. */
function indexRow(index, at, record) {
  if (!at || !(record.fieldIs(at.status, SUCCESS) || record.fieldIs(at.status, EXISTS))) return;
  if (record.isEmpty(at.panoid) || record.isEmpty(at.file)) return;
  const file = record.text(at.file);
  if (file === null) return;
  if (!MAY_CHANGE.test(file)) {
    index.add(record.field(at.file), record.field(at.panoid));
    return;
  }
  const name = normalizeName(file);
  if (name !== '') index.add(Buffer.from(name), record.field(at.panoid));
}

/** What tells a manifest changed since it was read: a rewrite (a new file), a write (its size, its time). */
function stampOf(file) {
  const stat = fs.statSync(file, { throwIfNoEntry: false, bigint: true });
  return stat ? `${stat.ino}:${stat.size}:${stat.mtimeNs}` : '';
}

// The rewritten manifest before it takes the manifest's place; hidden, beside it.
const REWRITE_TEMP = `.${MANIFEST_FILE}.part`;

/** Removes what a rewrite that was cut short left (see FolderManifest.write). */
export function discardManifestRewrite(outputDir) {
  discard(path.join(outputDir, REWRITE_TEMP));
}

/**
 * Bytes gathered for a file and written a piece at a time, each piece whole (writeAll), so that a full disk fails the
 * write with the OS's words instead of leaving a short file behind.
 */
class PieceWriter {
  #fd;
  #file;
  #buffer = Buffer.allocUnsafe(PIECE_BYTES);
  #used = 0;
  #position = 0;
  lastByte = -1;

  constructor(fd, file) {
    this.#fd = fd;
    this.#file = file;
  }

  put(bytes) {
    if (bytes.length === 0) return;
    this.lastByte = bytes[bytes.length - 1];
    for (let from = 0; from < bytes.length;) {
      const n = bytes.copy(this.#buffer, this.#used, from);
      this.#used += n;
      from += n;
      if (this.#used === this.#buffer.length) this.flush();
    }
  }

  flush() {
    writeAll(this.#fd, this.#buffer.subarray(0, this.#used), this.#position, this.#file);
    this.#position += this.#used;
    this.#used = 0;
  }
}

/**
 * An output folder's manifest, with who its success and exists rows record at each name: the panoid of a name's last
 * such row holds it (rows are appended in time order, so the last is the newest). A panorama that takes over a name
 * (its file was removed, and then written for it) leaves the rows that recorded the name for others naming a file that
 * is no longer theirs: writing its row drops them, as a local download's end does with the rows it carries over.
 * Read once, then kept in step with this service's own writes, and read again when the file changed otherwise (the
 * engine rewrites it at a local job's end, under the same folder lock, which the caller holds).
 */
export class FolderManifest {
  #folder;
  #file;
  // Who the success and exists rows record at each normalised name (a HolderIndex).
  #names = null;
  #stamp = '';
  // Reads and writes, one at a time.
  #queue = Promise.resolve();

  constructor(outputDir) {
    this.#folder = outputDir;
    this.#file = path.join(outputDir, MANIFEST_FILE);
  }

  get file() {
    return this.#file;
  }

  #serially(work) {
    const done = this.#queue.then(work);
    this.#queue = done.catch(() => {});
    return done;
  }

  #isCurrent() {
    return this.#names !== null && stampOf(this.#file) === this.#stamp;
  }

  /** Reads the manifest unless what was read is still what the file holds. Resolves once holder() may be asked. */
  load() {
    if (this.#isCurrent()) return Promise.resolve();
    return this.#serially(() => this.#reload());
  }

  async #reload() {
    if (this.#isCurrent()) return;
    const stamp = stampOf(this.#file);
    const names = new HolderIndex();
    let at = null;
    await readManifestFile(this.#folder, {
      header: (columns) => {
        at = columnsOf(columns);
      },
      record: (record) => indexRow(names, at, record),
    });
    this.#names = names;
    this.#stamp = stamp;
  }

  /** The panoid that the manifest records as holding `name` (in any spelling), or undefined. Needs load(). */
  holder(name) {
    return this.#names.holder(normalizeName(name));
  }

  /** [normalised name, holder] of every name the manifest records a file under. Needs load(). */
  *holders() {
    yield* this.#names.entries();
  }

  /**
   * Whether writing `line` (from manifestLine) drops rows: it records a file that rows of other panoramas record
   * too. Needs load().
   */
  takesOver(line) {
    const recorded = recordedNameOf(line);
    return recorded !== null && this.#names.heldByOther(...recorded);
  }

  /**
   * Writes lines (from manifestLine) at the manifest's end, all of them or none: a write that fails (a full disk)
   * throws the OS's words and leaves the manifest as it was. Appended, unless one of them takes over a name
   * (takesOver): then the manifest is rewritten without the rows of other panoramas at the names they take, with the
   * lines at its end, and takes the old one's place in one rename, so that a kill leaves either file whole and the
   * lines, once there, are where missingManifestLines looks for them.
   */
  write(lines) {
    return this.#serially(async () => {
      // A manifest that is a link is taken into the folder first, so that the rows go into the folder.
      await replaceLinkedManifest(this.#folder);
      await this.#reload();
      const recorded = lines.map(recordedNameOf).filter(Boolean);
      const names = this.#names;
      if (recorded.some(([name, panoid]) => names.heldByOther(name, panoid))) {
        await this.#rewrite(lines, new Map(recorded));
        for (const [name, panoid] of recorded) names.only(name, panoid);
      } else {
        appendManifestLines(this.#folder, lines);
        for (const [name, panoid] of recorded) names.add(Buffer.from(name), Buffer.from(panoid));
      }
      this.#stamp = stampOf(this.#file);
    });
  }

  /**
   * Writes the manifest anew beside it without the success and exists rows of other panoramas than `taken` gives for
   * their names, every other byte as it was, and `lines` at its end; then puts it in the manifest's place.
   */
  async #rewrite(lines, taken) {
    const temp = createTemp(this.#folder, REWRITE_TEMP);
    try {
      const out = new PieceWriter(temp.fd, this.#file);
      let at = null;
      const reader = await readManifestFile(this.#folder, {
        header: (columns, record) => {
          at = columnsOf(columns);
          out.put(record.raw);
        },
        record: (record) => {
          const recorded = recordedName(at, record);
          if (recorded && (taken.get(recorded[0]) ?? recorded[1]) !== recorded[1]) return;
          out.put(record.raw);
        },
        other: (bytes) => out.put(bytes),
      });
      if (!reader.hasRecords) out.put(OWN_HEADER);
      if (out.lastByte !== -1 && out.lastByte !== 0x0a && out.lastByte !== 0x0d) out.put(Buffer.from('\n'));
      out.put(Buffer.from(lines.map((line) => `${line}\n`).join('')));
      out.flush();
      // Synced off the event loop: what commitTemp syncs again is then already on the disk.
      await fsync(temp.fd).catch((error) => {
        throw osError(error, 'writing', this.#file);
      });
    } catch (error) {
      discardTemp(temp);
      throw error;
    }
    commitTemp(temp, MANIFEST_FILE);
  }
}
