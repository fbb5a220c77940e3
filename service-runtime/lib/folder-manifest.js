// An output folder's download manifest as the controller reads it: who its success and exists rows record at each
// file name, kept in step with the rows this service writes there.

import fs from 'node:fs';
import path from 'node:path';
import { MANIFEST_COLUMNS, MANIFEST_FILE, appendManifestLines, discard, syncFolder } from './distributed-storage.js';
import { normalizeName } from './name-claims.js';

/**
 * Splits CSV text into records, each [fields, its text]. Quoted fields may hold commas, doubled quotes and line ends.
 * Returns the complete records and the text of an unfinished last one, so a large manifest can be read piece by piece.
 */
function csvRecords(text, final) {
  const records = [];
  let fields = [];
  let field = '';
  let quoted = false;
  let start = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (quoted) {
      if (c !== '"') field += c;
      else if (text[i + 1] === '"') {
        field += '"';
        i += 1;
      } else quoted = false;
    } else if (c === '"') {
      quoted = true;
    } else if (c === ',') {
      fields.push(field);
      field = '';
    } else if (c === '\n') {
      fields.push(field.endsWith('\r') ? field.slice(0, -1) : field);
      records.push([fields, text.slice(start, i + 1)]);
      fields = [];
      field = '';
      start = i + 1;
    } else {
      field += c;
    }
  }
  if (final && (field !== '' || fields.length > 0)) {
    fields.push(field);
    records.push([fields, text.slice(start)]);
    start = text.length;
  }
  return { records, rest: text.slice(start) };
}

/**
 * Calls `onRecord(fields, text)` for each record of a CSV file, reading it a piece at a time. The file lies in a
 * user's folder: a FIFO or a device there is refused, never waited on.
 */
function eachCsvRecord(file, onRecord) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  } catch (error) {
    if (error.code === 'ENOENT') return;
    throw error;
  }
  try {
    if (!fs.fstatSync(fd).isFile()) throw new Error(`${file} is not a regular file`);
    const chunk = Buffer.alloc(1 << 20);
    const decoder = new TextDecoder('utf-8');
    let pending = '';
    for (;;) {
      const read = fs.readSync(fd, chunk, 0, chunk.length, null);
      const text = pending + decoder.decode(chunk.subarray(0, read), { stream: read > 0 });
      const { records, rest } = csvRecords(text, read === 0);
      for (const [fields, raw] of records) onRecord(fields, raw);
      pending = rest;
      if (read === 0) return;
    }
  } finally {
    fs.closeSync(fd);
  }
}

const SUCCESS_STATUSES = new Set(['success', 'exists']);

/** Where a manifest's header puts the columns that say who a row records at which name; null without them. */
function columnsOf(header) {
  const columns = { panoid: header.indexOf('panoid'), status: header.indexOf('status'), file: header.indexOf('filename') };
  return Object.values(columns).some((i) => i < 0) ? null : columns;
}
const OWN_COLUMNS = columnsOf(MANIFEST_COLUMNS);

/** The [normalised name, panoid] a success or exists row records a file under, or null for any other row. */
function recordedName(columns, fields) {
  if (!columns || !SUCCESS_STATUSES.has(fields[columns.status])) return null;
  const panoid = fields[columns.panoid] ?? '';
  const name = normalizeName(fields[columns.file] ?? '');
  return panoid === '' || name === '' ? null : [name, panoid];
}

/** A line from manifestLine as [normalised name, panoid] (see recordedName). */
export const recordedNameOf = (line) => recordedName(OWN_COLUMNS, csvRecords(`${line}\n`, true).records[0][0]);

// Names with one panoid (nearly all) keep it as a string, the others an array in row order.
function addHolder(names, name, panoid) {
  const held = names.get(name);
  if (held === undefined) names.set(name, panoid);
  else if (typeof held === 'string') {
    if (held !== panoid) names.set(name, [held, panoid]);
  } else if (!held.includes(panoid)) held.push(panoid);
}

const holdersIn = (held) => (held === undefined ? [] : typeof held === 'string' ? [held] : held);

/** What tells a manifest changed since it was read: a rewrite (a new file), a write (its size, its time). */
function stampOf(file) {
  const stat = fs.statSync(file, { throwIfNoEntry: false, bigint: true });
  return stat ? `${stat.ino}:${stat.size}:${stat.mtimeNs}` : '';
}

// The rewritten manifest before it takes the manifest's place; hidden, beside it.
const REWRITE_TEMP = `.${MANIFEST_FILE}.part`;
const REWRITE_FLAGS = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_TRUNC | fs.constants.O_NOFOLLOW;

/** Removes what a rewrite that was cut short left (see FolderManifest.record). */
export function discardManifestRewrite(outputDir) {
  discard(path.join(outputDir, REWRITE_TEMP));
}

/**
 * An output folder's manifest, with who its success and exists rows record at each name. A panorama that takes over
 * a name (its file was removed, and then written for it) leaves the rows that recorded the name for others naming a
 * file that is no longer theirs: recording its row drops them, as a local download's end does with the rows it
 * carries over. Read once, then kept in step with this service's own writes, and read again when the file changed
 * otherwise (the engine rewrites it at a local job's end, under the same folder lock, which the caller holds).
 */
export class FolderManifest {
  #folder;
  #file;
  // Normalised name -> the panoid(s) of the success and exists rows that name it (see addHolder).
  #names = null;
  #stamp = '';

  constructor(outputDir) {
    this.#folder = outputDir;
    this.#file = path.join(outputDir, MANIFEST_FILE);
  }

  #current() {
    const stamp = stampOf(this.#file);
    if (this.#names === null || stamp !== this.#stamp) {
      const names = new Map();
      let columns;
      eachCsvRecord(this.#file, (fields) => {
        if (columns === undefined) columns = columnsOf(fields);
        else {
          const recorded = recordedName(columns, fields);
          if (recorded) addHolder(names, ...recorded);
        }
      });
      this.#names = names;
      this.#stamp = stamp;
    }
    return this.#names;
  }

  /** The panoid of the first success or exists row that names `name` (in any spelling), or undefined. */
  firstHolder(name) {
    return holdersIn(this.#current().get(normalizeName(name)))[0];
  }

  /** [normalised name, first holder] of every name the manifest records a file under. */
  *firstHolders() {
    for (const [name, held] of this.#current()) yield [name, holdersIn(held)[0]];
  }

  /**
   * Writes lines (from manifestLine) at the manifest's end. Appended, unless a success or exists row among them names
   * a file that rows of other panoramas record: then the manifest is rewritten without those rows, with the lines at
   * its end, and takes the old one's place in one rename, so that a kill leaves either file whole and the lines, once
   * there, are where missingManifestLines looks for them.
   */
  record(lines) {
    const recorded = lines.map(recordedNameOf).filter(Boolean);
    const names = this.#current();
    if (recorded.some(([name, panoid]) => holdersIn(names.get(name)).some((p) => p !== panoid))) {
      this.#names = this.#rewrite(lines, new Map(recorded));
    } else {
      appendManifestLines(this.#folder, lines);
    }
    for (const [name, panoid] of recorded) addHolder(this.#names, name, panoid);
    this.#stamp = stampOf(this.#file);
  }

  /**
   * Writes the manifest anew without the success and exists rows of other panoramas than `taken` gives for their
   * names, and `lines` at its end. Returns who the rows kept record at each name.
   */
  #rewrite(lines, taken) {
    const temp = path.join(this.#folder, REWRITE_TEMP);
    const names = new Map();
    const fd = fs.openSync(temp, REWRITE_FLAGS, 0o644);
    try {
      let text = '';
      let columns;
      eachCsvRecord(this.#file, (fields, raw) => {
        if (columns === undefined) columns = columnsOf(fields);
        else {
          const recorded = recordedName(columns, fields);
          if (recorded && (taken.get(recorded[0]) ?? recorded[1]) !== recorded[1]) return;
          if (recorded) addHolder(names, ...recorded);
        }
        text += raw.endsWith('\n') ? raw : `${raw}\n`;
        if (text.length >= 1 << 20) {
          fs.writeSync(fd, text);
          text = '';
        }
      });
      if (columns === undefined) text += `${MANIFEST_COLUMNS.join(',')}\n`;
      for (const line of lines) text += `${line}\n`;
      fs.writeSync(fd, text);
      fs.fsyncSync(fd);
    } catch (error) {
      fs.closeSync(fd);
      discard(temp);
      throw error;
    }
    fs.closeSync(fd);
    fs.renameSync(temp, this.#file);
    syncFolder(this.#folder);
    return names;
  }
}
