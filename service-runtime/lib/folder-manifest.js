// An output folder's download manifest as the controller reads and writes it: who its success and exists rows record
// at each file name, kept in step with the rows this service writes there. A manifest of a folder used for years holds
// hundreds of thousands of rows, so it is read and rewritten a piece at a time, never holding the event loop for
// longer than one piece takes.

import { createHash } from 'node:crypto';
import fs from 'node:fs';
import { promisify } from 'node:util';
import { MANIFEST_COLUMNS, MANIFEST_FILE, appendManifestLines, linesBytes } from './distributed-storage.js';
import { HolderIndex } from './holder-index.js';
import { ManifestReader, columnsOfHeader, readManifestBytes } from './manifest-csv.js';
import { nameKey, normalizeName } from './name-claims.js';
import {
  commitTemp,
  createTemp,
  discardTemp,
  inUserWords,
  openForRead,
  osError,
  replaceLinkedManifest,
  tempNameFor,
  textOrBytes,
  writeAll,
} from './user-folder.js';

const read = promisify(fs.read);
const fsync = promisify(fs.fsync);

// How much of a manifest is read at a time, and handled (read into the index, written out) between two looks at
// other work: a few milliseconds each.
const READ_BYTES = 1 << 20;
const PIECE_BYTES = 64 * 1024;

const SUCCESS = Buffer.from('success');
const EXISTS = Buffer.from('exists');

/**
 * Reads the manifest of the output folder `folder` (a job's Folder) into `sink` (see ManifestReader) a piece at a
 * time, letting other work run between pieces, and no further than the file reached when it was opened. A manifest
 * that is not there reads as an empty one; one that is no regular file throws the door's NotRegularFile, never waited
 * on. `bytes(piece)`, when given, is handed every byte read, in order, before the reader sees it.
 */
export async function readManifestFile(folder, sink, { bytes = null } = {}) {
  const fd = openForRead(folder, MANIFEST_FILE);
  if (fd === null) {
    const reader = new ManifestReader(sink);
    reader.end();
    return reader;
  }
  try {
    return await readManifestFrom(fd, sink, null, bytes);
  } finally {
    fs.closeSync(fd);
  }
}

/**
 * readManifestFile's reading, of a manifest the caller opened (and closes): for one who reads it again later.
 * `afterPiece`, when given, is awaited after each piece is handed on: for a sink whose work is done between pieces.
 */
export async function readManifestFrom(fd, sink, afterPiece = null, bytes = null) {
  const reader = new ManifestReader(sink);
  const { size } = fs.fstatSync(fd);
  for (let position = 0; position < size;) {
    const piece = Buffer.allocUnsafe(READ_BYTES);
    const { bytesRead } = await read(fd, piece, 0, Math.min(READ_BYTES, size - position), position);
    if (bytesRead === 0) break;
    position += bytesRead;
    bytes?.(piece.subarray(0, bytesRead));
    for (let from = 0; from < bytesRead; from += PIECE_BYTES) {
      if (from > 0) await new Promise(setImmediate);
      reader.push(piece.subarray(from, Math.min(bytesRead, from + PIECE_BYTES)));
      await afterPiece?.();
      while (reader.backlog) {
        await new Promise(setImmediate);
        reader.resume();
        await afterPiece?.();
      }
    }
  }
  reader.end();
  await afterPiece?.();
  return reader;
}

/** Where a header puts the columns that say who a row records at which name; null without them. */
export function columnsOf(columns) {
  const at = { panoid: columns.get('panoid'), status: columns.get('status'), file: columns.get('filename') };
  return Object.values(at).some((i) => i === undefined) ? null : at;
}

/**
 * The [normalised name, panoid] a success or exists row records a file under, or null for any other row. A file name
 * that is not UTF-8 (a hand-edited row, an older system's) is its bytes, a Buffer, as the engine reads it.
 */
export function recordedName(at, record) {
  if (!at || !(record.fieldIs(at.status, SUCCESS) || record.fieldIs(at.status, EXISTS))) return null;
  if (record.isEmpty(at.panoid) || record.isEmpty(at.file)) return null;
  const name = normalizeName(textOrBytes(record.field(at.file)));
  return name.length === 0 ? null : [name, record.looseText(at.panoid)];
}

export const OWN_HEADER = Buffer.from(`${MANIFEST_COLUMNS.join(',')}\n`);
const OWN_COLUMNS = columnsOfHeader(OWN_HEADER);
const OWN_AT = columnsOf(OWN_COLUMNS);

/**
 * Reads `line`, a line of the manifest's own layout without its line end (manifestLine's, or a row the manifest
 * holds), into `sink` as ManifestReader does: record(record) once for a readable row, with columns as the header's.
 */
export function readOwnLine(line, sink) {
  readManifestBytes(linesBytes([line]), sink, OWN_COLUMNS);
}

/** Whether a readable header is the manifest's own: its columns, in its order, and no other. */
export const isOwnHeader = (columns) =>
  columns.size === MANIFEST_COLUMNS.length && MANIFEST_COLUMNS.every((column, i) => columns.get(column) === i);

// What a column the file lacks holds in the manifest's own layout, as the engine reads such a file.
const ABSENT = new Map([['provider', Buffer.from('google')], ['schemaVersion', Buffer.from('0')]]);
const EMPTY = Buffer.alloc(0);
const NEW_LINE = Buffer.from('\n');
const COMMA_BYTES = Buffer.from(',');
const NEEDS_QUOTES = /[",\r\n]/;

/**
 * schemaVersion's text as the engine reads the number (decimal, or hex after 0x, a leading + allowed, at most
 * 2^32 - 1) and writes it back, in decimal; null for anything else, a row the engine cannot read.
 */
export function schemaVersionOf(text) {
  const hex = text.startsWith('0x');
  const digits = (hex ? text.slice(2) : text).replace(/^\+/, '');
  if (!(hex ? /^[0-9a-fA-F]+$/ : /^[0-9]+$/).test(digits)) return null;
  const value = BigInt(hex ? `0x${digits}` : digits);
  return value <= 0xffffffffn ? Buffer.from(value.toString()) : null;
}

/** A field's bytes as one CSV field, quoted as the engine quotes it. */
function csvFieldBytes(bytes) {
  if (!NEEDS_QUOTES.test(bytes.toString('latin1'))) return bytes;
  return Buffer.from(`"${bytes.toString('latin1').replaceAll('"', '""')}"`, 'latin1');
}

/**
 * A row read under another header as a line of the manifest's own (without its line end), columns taken by name
 * and every byte as it is, the ones the file lacks filled in as the engine reads them; null for a row the engine
 * cannot read (a schemaVersion that is no whole number), which its merge drops too. `replaced` (a Map of column to
 * bytes) gives some columns other bytes, as the engine's row once changed.
 */
export function asOwnLine(columns, record, replaced = null) {
  const fields = [];
  for (const column of MANIFEST_COLUMNS) {
    const i = columns.get(column);
    let bytes = replaced?.get(column) ?? (i === undefined ? ABSENT.get(column) ?? EMPTY : record.field(i));
    if (column === 'schemaVersion' && i !== undefined) {
      bytes = schemaVersionOf(bytes.toString('latin1'));
      if (bytes === null) return null;
    }
    if (fields.length > 0) fields.push(COMMA_BYTES);
    fields.push(csvFieldBytes(bytes));
  }
  return Buffer.concat(fields);
}

/** A line from manifestLine as [normalised name, panoid] (see recordedName). */
export function recordedNameOf(line) {
  let recorded = null;
  readOwnLine(line, {
    record: (record) => {
      recorded = recordedName(OWN_AT, record);
    },
  });
  return recorded;
}

/** Adds what a row records (see recordedName) to the index, its bytes as they are wherever that can be. */
function indexRow(index, at, record) {
  if (!at || !(record.fieldIs(at.status, SUCCESS) || record.fieldIs(at.status, EXISTS))) return;
  if (record.isEmpty(at.panoid) || record.isEmpty(at.file)) return;
  const file = record.text(at.file);
  // A name in its one spelling is indexed as the bytes it already is.
  const name = normalizeName(file ?? record.field(at.file));
  if (name === file) index.add(record.field(at.file), record.field(at.panoid));
  else if (name.length > 0) index.add(Buffer.from(name), record.field(at.panoid));
}

/** What tells the manifest of `folder` changed since it was read: a rewrite (a new file), a write (its size, time). */
function stampOf(folder) {
  const stat = fs.statSync(folder.at(MANIFEST_FILE), { throwIfNoEntry: false, bigint: true });
  return stat ? `${stat.ino}:${stat.size}:${stat.mtimeNs}` : '';
}

/**
 * What a manifest's bytes are, as a job compares them with what it last saw there: their count and their SHA-256, as
 * "<size>:<hex>". A file saved again unchanged, or a copy put back, has the same; any other writer's change does not.
 */
export class ContentStamp {
  #hash = createHash('sha256');
  #size = 0;

  add(bytes) {
    this.#hash.update(bytes);
    this.#size += bytes.length;
  }

  /** The stamp of the bytes added so far; more may still be added after. */
  get text() {
    return `${this.#size}:${this.#hash.copy().digest('hex')}`;
  }
}

/**
 * Bytes gathered for a file and written a piece at a time, each piece whole (writeAll), so that a full disk fails the
 * write with the OS's words instead of leaving a short file behind. `content`, a ContentStamp, is given every byte
 * written.
 */
export class PieceWriter {
  #fd;
  #file;
  #buffer = Buffer.allocUnsafe(PIECE_BYTES);
  #used = 0;
  #position = 0;
  lastByte = -1;
  content;

  constructor(fd, file, content = new ContentStamp()) {
    this.#fd = fd;
    this.#file = file;
    this.content = content;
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
    this.content.add(this.#buffer.subarray(0, this.#used));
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
  #tracker;
  // Who the success and exists rows record at each normalised name (a HolderIndex).
  #names = null;
  #stamp = '';
  // What the file's bytes are as read and since written by this service (a ContentStamp); null until read.
  #content = null;
  // The file holds something other than the manifest's own header as its first record (another header, or blank
  // lines alone): rows appended there would be read by no reader, so it is rewritten under the manifest's own first.
  #foreignHeader = false;
  // Reads and writes, one at a time.
  #queue = Promise.resolve();

  /**
   * `folder`: the output folder, a Folder its job holds. `tracker` hears of each temporary this writes (see
   * createTemp), so that one a kill leaves is removed at the next start.
   */
  constructor(folder, tracker = null) {
    this.#folder = folder;
    this.#file = folder.shown(MANIFEST_FILE);
    this.#tracker = tracker;
  }

  get file() {
    return this.#file;
  }

  /** Who hears of the temporaries written beside it (see the constructor). */
  get tracker() {
    return this.#tracker;
  }

  /** From now on `tracker` hears of the temporaries this writes (see the constructor). */
  track(tracker) {
    this.#tracker = tracker;
  }

  #serially(work) {
    // Told in the user's words while the folder is held: /proc/self/fd/23/... names nothing a user knows.
    const done = this.#queue.then(work).catch((error) => {
      throw inUserWords(error);
    });
    this.#queue = done.catch(() => {});
    return done;
  }

  #isCurrent() {
    return this.#names !== null && stampOf(this.#folder) === this.#stamp;
  }

  /**
   * Reads the manifest unless what was read is still what the file holds. Resolves once holder() may be asked; a
   * folder that cannot be looked into rejects, as any failed read does, never throws.
   */
  load() {
    try {
      if (this.#isCurrent()) return Promise.resolve();
    } catch (error) {
      return Promise.reject(inUserWords(error));
    }
    return this.#serially(() => this.#reload());
  }

  async #reload() {
    if (this.#isCurrent()) return;
    const stamp = stampOf(this.#folder);
    const names = new HolderIndex();
    const content = new ContentStamp();
    let at = null;
    let own = false;
    let bytes = false;
    const reader = await readManifestFile(this.#folder, {
      header: (columns) => {
        at = columnsOf(columns);
        own = isOwnHeader(columns);
        bytes = true;
      },
      record: (record) => indexRow(names, at, record),
      other: () => {
        bytes = true;
      },
    }, { bytes: (piece) => content.add(piece) });
    this.#names = names;
    this.#stamp = stamp;
    this.#content = content;
    // A damaged header is left as it is: the folder is refused for it.
    this.#foreignHeader = reader.readable ? !own : bytes && !reader.hasRecords;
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
   * Runs `work({ folder, tracker, holder })` while nothing else of this service writes the manifest, once it is read
   * (a manifest that is a link taken into the folder first): `holder(name)` as holder() for what the file holds when
   * the work starts. Resolves with what the work resolves with; the manifest is read again when next asked.
   */
  exclusive(work) {
    return this.#serially(async () => {
      await replaceLinkedManifest(this.#folder, this.#tracker);
      await this.#reload();
      const names = this.#names;
      try {
        return await work({ folder: this.#folder, tracker: this.#tracker, holder: (name) => names.holder(name) });
      } finally {
        this.#names = null;
      }
    });
  }

  /**
   * What the manifest's bytes are now (see ContentStamp): what tells whether another writer changed it since a job
   * last looked. The file is read only when it changed otherwise since this service read or wrote it.
   */
  async contentStamp() {
    await this.load();
    return this.#content.text;
  }

  /** The manifest file as "dev:ino", or null when there is none: how an older service knew the file a job wrote. */
  fileIdentity() {
    let stat;
    try {
      stat = fs.lstatSync(this.#folder.at(MANIFEST_FILE), { throwIfNoEntry: false, bigint: true });
    } catch (error) {
      throw inUserWords(error);
    }
    return stat ? `${stat.dev}:${stat.ino}` : null;
  }

  /** contentStamp as of this service's own last read or write, without looking at the file; null before any. */
  knownStamp() {
    return this.#names === null ? null : this.#content.text;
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
   * lines, once there, are where missingManifestLines looks for them. A file whose first record is not the
   * manifest's own header (a spreadsheet's columns, blank lines alone) is rewritten under it the same way first, so
   * that both the engine and this service read the lines back.
   */
  write(lines) {
    return this.#serially(async () => {
      // A manifest that is a link is taken into the folder first, so that the rows go into the folder.
      await replaceLinkedManifest(this.#folder, this.#tracker);
      await this.#reload();
      const recorded = lines.map(recordedNameOf).filter(Boolean);
      const names = this.#names;
      const taken = () => new Map(recorded.map(([name, panoid]) => [nameKey(name), panoid]));
      if (this.#foreignHeader) {
        await this.#rewrite(lines, taken(), { ownHeader: true });
        // Read again: what the rows carried under the manifest's header record is what holds now.
        await this.#reload();
        return;
      }
      if (recorded.some(([name, panoid]) => names.heldByOther(name, panoid))) {
        this.#content = await this.#rewrite(lines, taken());
        for (const [name, panoid] of recorded) names.only(name, panoid);
      } else {
        const written = appendManifestLines(this.#folder, lines);
        this.#content.add(written);
        for (const [name, panoid] of recorded) names.add(Buffer.from(name), Buffer.from(panoid));
      }
      this.#stamp = stampOf(this.#folder);
    });
  }

  /**
   * Writes the manifest anew beside it without the success and exists rows of other panoramas than `taken` (by
   * nameKey) gives for their names, every other byte as it was, and `lines` at its end; then puts it in the
   * manifest's place. With `ownHeader` the file is written under the manifest's own header: each readable row carried
   * by column name (asOwnLine), every other byte (a byte order mark, blank lines, damaged records) left out, as the
   * engine's merge does. Resolves with the new file's ContentStamp.
   */
  async #rewrite(lines, taken, { ownHeader = false } = {}) {
    let out;
    const temp = createTemp(this.#folder, tempNameFor(MANIFEST_FILE), this.#tracker);
    try {
      out = new PieceWriter(temp.fd, this.#file);
      if (ownHeader) out.put(OWN_HEADER);
      let columns = null;
      let at = null;
      const reader = await readManifestFile(this.#folder, {
        header: (named, record) => {
          columns = named;
          at = columnsOf(named);
          if (!ownHeader) out.put(record.raw);
        },
        record: (record) => {
          const recorded = recordedName(at, record);
          if (recorded && (taken.get(nameKey(recorded[0])) ?? recorded[1]) !== recorded[1]) return;
          if (!ownHeader) {
            out.put(record.raw);
            return;
          }
          const line = asOwnLine(columns, record);
          if (line !== null) out.put(Buffer.concat([line, NEW_LINE]));
        },
        other: (bytes) => ownHeader || out.put(bytes),
      });
      if (!ownHeader && !reader.hasRecords) out.put(OWN_HEADER);
      if (out.lastByte !== -1 && out.lastByte !== 0x0a && out.lastByte !== 0x0d) out.put(Buffer.from('\n'));
      out.put(linesBytes(lines));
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
    return out.content;
  }
}
