// What a distributed job finds already in its output folder before any of its tasks goes to a worker: the scan a
// local download makes before it downloads (src/core/existing_outputs.cpp), rule for rule, so that a rerun on workers
// keeps the panoramas a local rerun keeps, and fetches none of them. Both test suites play the cases of
// tests/fixtures/existing-outputs.json. Two sources, in this order:
// - rows of the folder's manifest: a Google row whose status is "success" or "exists", with a panoid and a file name,
//   whose file the newest row naming it still gives to that panorama, and whose file is a JPEG of one byte or more
//   reached inside the folder with no link on the way; the last such row of a panorama is its row, kept byte for byte
//   (a file name that is not UTF-8 too, opened by its bytes);
// - image files found by a walk of the folder (no link followed, Garvik's own folders and "mapillary" left out)
//   whose names reveal a panorama that has no row yet: the naming template's pattern when it holds {panoid} once,
//   then the engine's fixed patterns; the first file met is the panorama's. Names are listed and opened by their
//   bytes, and matched and recorded as the engine reads them (nameText): a folder copied from an older system, named
//   in Latin-1, is kept as a local run keeps it.
// A folder of a job is a user's, and a rerun's folder holds as many images as the job has ids: it is read through
// the door (user-folder.js) a slice at a time between other work, and what is kept is set by the job's ids (a
// HolderIndex keyed by panoid: a manifest row is kept as its place in the file, read again when recorded).

import fs from 'node:fs';
import path from 'node:path';
import { MANIFEST_COLUMNS, MANIFEST_FILE } from './distributed-storage.js';
import { asOwnLine, readManifestFrom, readOwnLine, schemaVersionOf } from './folder-manifest.js';
import { HolderIndex } from './holder-index.js';
import { readManifestBytes } from './manifest-csv.js';
import { normalizeName } from './name-claims.js';
import { turnClock } from './turns.js';
import { nameText, openForRead, readFull, textOrBytes } from './user-folder.js';

/** The largest image file a job writes, as the engine bounds a present image (max_image_file_bytes). */
export const MAX_IMAGE_FILE_BYTES = Math.floor(2 ** 30 / 3) * 6 + 65536;

// Folder names the walk never enters, the engine's is_reserved_output_name.
const RESERVED = new Set(['.garvik', '.garvik-worker-cache', 'mapillary']);
// The engine's patterns read with PCRE2 in UTF mode with Unicode properties: its \d is any decimal digit, its
// (?i:jpg|jpeg) an ending of any case, and its $ also matches before a last line feed.
const DIGIT = '\\p{Nd}';
const JPEG_ENDING = '\\.(?:[jJ][pP][gG]|[jJ][pP][eE][gG])';
const END = '(?=\\n?$)';
const ID = '(?<panoid>[A-Za-z0-9_-]+)';
const FIXED_PATTERNS = [
  `^[^/]+_${DIGIT}{4}-${DIGIT}{2}_${ID}_d[^/]+_z${DIGIT}+${JPEG_ENDING}${END}`,
  `^${ID}_z${DIGIT}+${JPEG_ENDING}${END}`,
  `^${ID}${JPEG_ENDING}${END}`,
].map((pattern) => new RegExp(pattern, 'u'));
const TOKEN = /\{[^}]+\}/g;
const SYNTAX = /[\\^$.*+?()[\]{}|/]/g;

/**
 * The naming template a job's scan reads names by, or null when the job is not scanned, as a local download with its
 * settings would not be: a Mapillary job, one that overwrites, one in the automatic size mode (whose names need each
 * panorama's metadata, so its workers decide), or one whose tasks carry payloads of their own. `template`: the
 * payload every task shares (null for none).
 */
export function scannedTemplate(provider, options, template) {
  if (provider !== 'google' || template === null || options.overwrite) return null;
  const image = template.image ?? {};
  if (image.overwrite === true || image.sourceSizeMode === 'auto') return null;
  return typeof template.namingTemplate === 'string' ? template.namingTemplate : '';
}

/**
 * The patterns whose `panoid` group reveals a panorama in a file's relative name or its own name, in the order they
 * are tried: the template's own when it holds {panoid} exactly once (any text within one folder for every other
 * token), then the fixed ones.
 */
export function namePatterns(template) {
  const patterns = [];
  if (template.split('{panoid}').length === 2) {
    let name = normalizeName(template);
    const lower = name.replace(/[A-Z]/g, (c) => c.toLowerCase());
    if (!lower.endsWith('.jpg') && !lower.endsWith('.jpeg')) name += '.jpg';
    let pattern = '^';
    let from = 0;
    for (const token of name.matchAll(TOKEN)) {
      pattern += name.slice(from, token.index).replace(SYNTAX, '\\$&');
      pattern += token[0] === '{panoid}' ? ID : '[^/]+?';
      from = token.index + token[0].length;
    }
    pattern += name.slice(from).replace(SYNTAX, '\\$&') + END;
    try {
      patterns.push(new RegExp(pattern, 'u'));
    } catch {
      // A template the pattern cannot be made of only has the fixed patterns, as in the engine.
    }
  }
  return [...patterns, ...FIXED_PATTERNS];
}

/** The zoom digits after the last "_z" of a file name, up to the next '.'; '' when there are none. */
export function zoomFromFileName(name) {
  const marker = name.lastIndexOf('_z');
  if (marker < 0) return '';
  const rest = name.slice(marker + 2).split('.')[0];
  return /^[0-9]+$/.test(rest) ? rest : '';
}

/** The panoid a file's names reveal: the first pattern that matches its relative name, then its own name. */
function revealedId(patterns, relative, name) {
  for (const pattern of patterns) {
    for (const subject of [relative, name]) {
      const id = pattern.exec(subject)?.groups?.panoid;
      if (id !== undefined) return id;
    }
  }
  return undefined;
}

/** Whether the open file is an image a job may have written: one byte or more, within the bound, FF D8 FF first. */
function isJpegFile(fd) {
  const { size } = fs.fstatSync(fd);
  if (size === 0 || size > MAX_IMAGE_FILE_BYTES) return false;
  const head = Buffer.alloc(3);
  return readFull(fd, head, 0) === 3 && head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff;
}

/** Whether `name` of `folder` is a regular file (not a link) holding such an image. */
function isImageAt(folder, name) {
  let fd;
  try {
    fd = openForRead(folder, name, { follow: false });
  } catch {
    return false;
  }
  if (fd === null) return false;
  try {
    return isJpegFile(fd);
  } catch {
    return false;
  } finally {
    fs.closeSync(fd);
  }
}

/**
 * Whether the file a manifest row names is an image of the folder: reached from the folder one plain folder at a
 * time, never through a link nor above the folder ('\' read as '/', "." and empty parts skipped). A name of bytes
 * (a Buffer) is opened by its bytes.
 */
export function isImageInside(root, filename) {
  const bytes = typeof filename !== 'string';
  // Bytes are split as latin1 text, one character a byte, and each part opened as the bytes it is.
  const name = bytes ? filename.toString('latin1') : filename;
  if (name.startsWith('/') || name.startsWith('\\')) return false;
  const texts = name.replaceAll('\\', '/').split('/').filter((part) => part !== '' && part !== '.');
  if (texts.length === 0 || texts.includes('..')) return false;
  const parts = bytes ? texts.map((part) => Buffer.from(part, 'latin1')) : texts;
  const leaf = parts.pop();
  let folder = root;
  try {
    for (const part of parts) {
      const inner = folder.sub(part);
      if (folder !== root) folder.close();
      folder = inner;
      if (folder === null) return false;
    }
    return isImageAt(folder, leaf);
  } catch {
    return false;
  } finally {
    if (folder !== null && folder !== root) folder.close();
  }
}

/**
 * Lets other work run once the slice has taken its turn (turns.js; the clock looked at every few files); `stopped()`
 * ends the scan between two slices.
 */
class Turns {
  #clock = turnClock();
  #count = 0;
  #stopped;

  constructor(stopped) {
    this.#stopped = stopped;
  }

  stopped() {
    return this.#stopped();
  }

  async pass() {
    this.#count += 1;
    if (this.#count % 16 !== 0 || !this.#clock.over()) return;
    await this.#clock.next();
    if (this.#stopped()) throw new ScanStopped();
  }
}

/** Thrown by a scan whose `stopped()` said so. */
export class ScanStopped extends Error {
  constructor() {
    super('the scan of the output folder was stopped');
  }
}

const SUCCESS = Buffer.from('success');
const EXISTS = Buffer.from('exists');
const GOOGLE = Buffer.from('google');
const REPLACED = new Map([['status', EXISTS], ['stage', Buffer.from('done')]]);

/** The panoid of a row that says its Google panorama is present and that the engine can read; null otherwise. */
function presentRowId(columns, record) {
  const at = (column) => columns.get(column);
  if (at('panoid') === undefined || at('status') === undefined || at('filename') === undefined) return null;
  if (at('provider') !== undefined && !record.fieldIs(at('provider'), GOOGLE)) return null;
  if (!record.fieldIs(at('status'), SUCCESS) && !record.fieldIs(at('status'), EXISTS)) return null;
  if (record.isEmpty(at('panoid')) || record.isEmpty(at('filename'))) return null;
  if (at('schemaVersion') !== undefined && schemaVersionOf(record.field(at('schemaVersion')).toString('latin1')) === null) {
    return null;
  }
  // A name that is not UTF-8 is kept by its bytes, as the engine keeps it.
  if (normalizeName(textOrBytes(record.field(at('filename')))).length === 0) return null;
  return record.looseText(at('panoid'));
}

/** The "exists" row the engine builds for an image found by its name (build_status_row), as a manifest line. */
function foundImageLine(panoid, zoom, relative) {
  const row = ['google', panoid, '', '', '', '', '1', panoid, 'exists', 'done', '', '', '', '', '', '', '', '', '',
    zoom, relative, '', '', '', '', '', ''];
  return row.map((field) => (/[",\r\n]/.test(field) ? `"${field.replaceAll('"', '""')}"` : field)).join(',');
}

/** A line of the manifest's own layout as a row object (every column a text), as manifestLine writes it back. */
export function rowOfLine(line) {
  let row = null;
  readOwnLine(line, {
    record: (record) => {
      row = Object.fromEntries(MANIFEST_COLUMNS.map((column, i) => [column, record.looseText(i)]));
    },
  });
  return row;
}

/**
 * What a scan found: for each panorama of the job found present, its row. Holds the manifest it read open until
 * close(), so a row is read from the very file the scan judged.
 */
export class ExistingOutputs {
  #index;
  #fd;
  // The manifest's header, as its columns: each row read back is read under it.
  #columns;

  constructor(index, fd, columns) {
    this.#index = index;
    this.#fd = fd;
    this.#columns = columns;
  }

  /**
   * Each wanted panorama found present, in the order it was wanted: { tag, panoid, line, filename }, `line` its
   * manifest row as the engine records it (the earlier row, now "exists", "done"; or the row of an image found by its
   * name), `filename` the file it names; each a text, or a Buffer of its bytes where those are not UTF-8 (an earlier
   * row's, kept byte for byte as the engine keeps it). A row whose record in the manifest no longer reads as that
   * panorama's present row is left out: it is no longer known present. Slices of at most `slice`, with a turn of
   * other work between two.
   */
  async *rows(slice) {
    let rows = [];
    for (const [panoid, value] of this.#index.entries()) {
      const cut = value.indexOf('\n');
      if (cut < 0) continue;
      const row = this.#rowOf(panoid, value.slice(cut + 1));
      if (row !== null) rows.push({ tag: value.slice(0, cut), panoid, ...row });
      if (rows.length === slice) {
        yield rows;
        rows = [];
        await new Promise(setImmediate);
      }
    }
    if (rows.length > 0) yield rows;
  }

  /** { line, filename } of a panorama found at `place`, or null. */
  #rowOf(panoid, place) {
    if (place[0] === 'f') {
      const slash = place.indexOf('/');
      const filename = place.slice(slash + 1);
      return { line: foundImageLine(panoid, place.slice(1, slash), filename), filename };
    }
    const [offset, length] = place.slice(1).split(',').map(Number);
    const bytes = Buffer.alloc(length);
    if (this.#fd === null || readFull(this.#fd, bytes, offset) !== length) return null;
    let records = 0;
    let damaged = false;
    let line = null;
    let filename = null;
    const columns = this.#columns;
    readManifestBytes(bytes, {
      record: (record) => {
        records += 1;
        if (presentRowId(columns, record) !== panoid) return;
        line = asOwnLine(columns, record, REPLACED);
        filename = textOrBytes(record.field(columns.get('filename')));
      },
      other: () => {
        damaged = true;
      },
    }, columns);
    return records === 1 && !damaged && line !== null ? { line: textOrBytes(line), filename } : null;
  }

  close() {
    if (this.#fd !== null) fs.closeSync(this.#fd);
    this.#fd = null;
  }
}

/**
 * Scans `folder` (a job's Folder, held under its lock) for the panoramas `wanted` gives: an iterable, or async
 * iterable, of [panoid, tag] (a tag of the caller's without '\n', handed back with each row). `manifest` is the
 * folder's FolderManifest, loaded: who its rows record at each name. `template`: the job's naming template as the
 * job gives it (scannedTemplate; blank: none of its own). `looks` (folder-looks.js) looks at the files rows name.
 * `stopped()` ends the scan with ScanStopped between two slices. Resolves with what was found (ExistingOutputs),
 * which the caller closes.
 */
export async function scanExistingOutputs(folder, { manifest, template, wanted, looks, stopped = () => false }) {
  const turns = new Turns(stopped);
  const index = new HolderIndex();
  for await (const [panoid, tag] of wanted) {
    index.add(Buffer.from(panoid), Buffer.from(String(tag)));
    await turns.pass();
  }
  const tagOf = (panoid) => {
    const value = index.holder(panoid);
    return value === undefined ? undefined : value.split('\n')[0];
  };
  const place = (panoid, where) => index.only(panoid, `${tagOf(panoid)}\n${where}`);
  const kept = await manifestRows(folder, manifest, tagOf, place, turns, looks);
  try {
    if (!RESERVED.has(path.basename(folder.path))) {
      const patterns = namePatterns(template);
      await walkFiles(folder, turns, (dir, name, relative) => {
        const text = nameText(name);
        const id = revealedId(patterns, relative, text);
        if (id === undefined) return;
        const value = index.holder(id);
        if (value === undefined || value.includes('\n') || !isImageAt(dir, name)) return;
        place(id, `f${zoomFromFileName(text)}/${relative}`);
      });
    }
  } catch (error) {
    if (kept.fd !== null) fs.closeSync(kept.fd);
    throw error;
  }
  return new ExistingOutputs(index, kept.fd, kept.columns);
}

/**
 * Gives each wanted panorama the place of its last present row in the folder's manifest (see the head of this file).
 * Resolves with the manifest held open and its header's columns ({ fd: null } when there is none to read).
 */
async function manifestRows(folder, manifest, tagOf, place, turns, looks) {
  let fd;
  try {
    fd = openForRead(folder, MANIFEST_FILE);
  } catch {
    return { fd: null };
  }
  if (fd === null) return { fd: null };
  let offset = 0;
  let columns = null;
  // The present rows of wanted panoramas in the piece just read, whose files are looked at (through `looks`, a batch
  // at a time) before the next piece: the last row of a panorama whose file is there wins.
  const candidates = [];
  const lookAtFiles = async () => {
    const batch = candidates.splice(0);
    const images = await looks.run(folder, 'images', batch.map(([, file]) => file));
    batch.forEach(([panoid, , at, length], i) => {
      if (images[i]) place(panoid, `m${at},${length}`);
    });
    await turns.pass();
  };
  try {
    await readManifestFrom(fd, {
      header: (named, record) => {
        columns = named;
        offset += record.raw.length;
      },
      record: (record) => {
        const at = offset;
        offset += record.raw.length;
        const panoid = presentRowId(columns, record);
        if (panoid === null || tagOf(panoid) === undefined) return;
        const file = textOrBytes(record.field(columns.get('filename')));
        // The file a row names is its panorama's only while no newer row names it for another.
        if (manifest.holder(normalizeName(file)) !== panoid) return;
        candidates.push([panoid, file, at, record.raw.length]);
      },
      other: (bytes) => {
        offset += bytes.length;
      },
    }, lookAtFiles);
  } catch (error) {
    fs.closeSync(fd);
    throw error;
  }
  return { fd, columns };
}

/**
 * Calls visit(folder, name, relative) with every regular file below `root`, as the engine's walk meets them: the
 * files of a folder as its listing gives them, then its sub-folders one after another, each opened from its parent
 * without following a link; Garvik's own folders and "mapillary" are never entered. `name` is the file's name as its
 * bytes, which open it; `relative` its path as text ('/'-separated, each name read as nameText reads it), which is
 * what the engine matches and records. Holds as many folders open as it is deep.
 */
async function walkFiles(root, turns, visit) {
  const stack = [];
  const enter = async (folder, relative) => {
    const level = { folder, relative, subfolders: [], next: 0 };
    stack.push(level);
    let listing;
    try {
      listing = folder.listing();
    } catch {
      return;
    }
    try {
      for (let entry = listing.next(); entry !== null; entry = listing.next()) {
        const text = nameText(entry.name);
        if (RESERVED.has(text)) continue;
        if (entry.kind === 'folder') level.subfolders.push(entry.name);
        else if (entry.kind === 'file') visit(folder, entry.name, `${relative}${text}`.replaceAll('\\', '/'));
        await turns.pass();
      }
    } finally {
      listing.close();
    }
  };
  try {
    await enter(root, '');
    while (stack.length > 0) {
      const top = stack[stack.length - 1];
      if (top.next === top.subfolders.length) {
        if (top.folder !== root) top.folder.close();
        stack.pop();
        continue;
      }
      const name = top.subfolders[top.next];
      top.next += 1;
      let sub = null;
      try {
        sub = top.folder.sub(name);
      } catch {
        // A link, or anything but a folder, swapped in since the listing: not walked.
      }
      if (sub !== null) await enter(sub, `${top.relative}${nameText(name)}/`);
    }
  } finally {
    for (const { folder } of stack) if (folder !== root) folder.close();
  }
}
