// Where distributed jobs put what their workers send back: uploaded files under the job's output folder, and the
// rows of its download manifest, in the same layout a local download leaves so the dataset browser reads both alike.

import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import { promisify } from 'node:util';
import { HttpError, badRequest } from './http.js';
import { fileNameProblem, withinEntry } from './file-name-rule.js';
import { imageSizeOf } from './image-header.js';
import {
  NotAFolder,
  NotRegularFile,
  Place,
  PublishRefused,
  UnusableFile,
  appendWhole,
  createTemp,
  inUserWords,
  openFolder,
  openForRead,
  osError,
  publishWritten,
  removeRecorded,
  removeRecordedTemp,
  removeWritten,
  syncRegular,
  truncateRegular,
  writeAllAsync,
} from './user-folder.js';


/** The manifest columns, in the order the engine writes them. */
export const MANIFEST_COLUMNS = Object.freeze([
  'provider',
  'source_id',
  'captured_at',
  'image_type',
  'sequence_id',
  'metadata_path',
  'schemaVersion',
  'panoid',
  'status',
  'stage',
  'failure_stage',
  'failure_category',
  'lat',
  'lon',
  'year',
  'month',
  'heading',
  'width',
  'height',
  'zoom',
  'filename',
  'depthMapStatus',
  'depthMapPath',
  'depthMapWidth',
  'depthMapHeight',
  'depthMapError',
  'error',
]);
export const MANIFEST_FILE = 'download_manifest.csv';

/**
 * Checks a worker's relative artifact name (already percent-decoded once) and returns its '/'-separated parts, or
 * throws a 400. Only plain relative names of image and sidecar files pass, so an upload can never land outside the
 * job's folder or replace a file of another kind.
 */
export function artifactNameParts(name) {
  const why = fileNameProblem(name);
  if (why !== null) throw badRequest(`artifact name ${why}`, 'invalid_artifact_name');
  return name.split('/');
}

const conflict = (where) => new HttpError(409, 'artifact_path_conflict', { message: `${where} is not a plain folder` });

/**
 * Creates the sub-folders of `parts` (all but the last) under `root` (the job's Folder) and opens the last of them
 * (a Folder, for the caller to close), refusing any that exists as a symbolic link or as something other than a
 * folder, so a link planted in the output folder cannot steer a write elsewhere.
 */
function ensureFolders(root, parts) {
  try {
    return openFolder(root, parts.slice(0, -1).join('/'), { create: true });
  } catch (error) {
    if (error instanceof NotAFolder) throw conflict(error.file);
    throw inUserWords(error);
  }
}

/** The name of an upload's temporary file: hidden, beside its target, marked as ours by its ending. */
export const TEMP_NAME_PATTERN = /^\..+\.[0-9a-f]{12}\.part$/;

/**
 * Streams the request body into a new temporary file beside the artifact's final place, at most `limit` bytes, and
 * syncs it. Every byte of every chunk is written, or the upload fails with the OS's words and its temporary goes.
 * Resolves with { target, temp, size, folder, name, tempName, written }: `folder` (a Folder held open, which the
 * caller closes) holds the temporary `tempName` and is where the artifact goes at `name`; target and temp are their
 * paths as a user reads them, `written` the identity of the file written (see publishWritten). The caller places it
 * (placeArtifact) once it has accepted the upload, or discards it (discardUpload). A body over the limit is refused with 413 and leaves nothing behind.
 *
 * `tracker.created(temp)` runs before the file exists, `tracker.written(temp, identity)` once it does (what it was
 * made as, see publishWritten) and `tracker.removed(temp)` once a failed upload has deleted it,
 * so whoever keeps the list can remove what a kill of this process leaves between the two; `tracker.left(temp,
 * identity)` when the folder refused its removal (made read-only meanwhile), for it to be removed once it can be.
 */
export async function receiveArtifact(req, root, parts, limit, tracker = { created() {}, removed() {} }) {
  const declared = Number(req.headers['content-length']);
  if (Number.isFinite(declared) && declared > limit) {
    throw new HttpError(413, 'body_too_large', { limitBytes: limit });
  }
  const folder = ensureFolders(root, parts);
  const leaf = parts[parts.length - 1];
  const target = folder.shown(leaf);
  const suffix = `.${randomBytes(6).toString('hex')}.part`;
  const name = `.${withinEntry(leaf, suffix.length + 1)}${suffix}`;
  const temp = folder.shown(name);
  let fd = null;
  let written = null;
  let size = 0;
  try {
    if (folder.lstat(leaf)?.isDirectory()) throw conflict(target);
  } catch (error) {
    inUserWords(error);
    folder.close();
    throw error;
  }
  tracker.created(temp);
  try {
    ({ fd, written } = createTemp(folder, name));
    tracker.written?.(temp, written);
    for await (const chunk of req) {
      if (size + chunk.length > limit) throw new HttpError(413, 'body_too_large', { limitBytes: limit });
      await writeAllAsync(fd, chunk, size, target);
      size += chunk.length;
    }
    await fsync(fd).catch((error) => {
      throw osError(error, 'writing', target);
    });
    const closing = fd;
    fd = null;
    await close(closing);
  } catch (error) {
    // Told while the folder is held, so that its descriptor's path still reads as the user's.
    inUserWords(error);
    if (fd !== null) await close(fd).catch(() => {});
    let removed = true;
    try {
      if (written !== null) removeWritten(folder, name, written);
    } catch {
      // The upload's own failure is what its sender is told; the temporary stays on record.
      removed = false;
    } finally {
      folder.close();
    }
    if (removed || !tracker.left) tracker.removed(temp);
    else tracker.left(temp, written);
    throw asTooLarge(error);
  }
  return { target, temp, size, folder, name: leaf, tempName: name, written };
}

/**
 * A write that went past what a file may hold here (EFBIG: the file system's bound, or the service's file size
 * limit), as the reply that tells the worker so (507, the OS's words): a file of its own, which freeing space on the
 * disk does not help, so its try counts. A disk or a quota without room is the folder's condition instead: the job
 * waits on it (see JobRecords.notWritable).
 */
export const asTooLarge = (error) =>
  error.code === 'EFBIG' ? new HttpError(507, 'insufficient_storage', { message: error.message }) : error;
const fsync = promisify(fs.fsync);
const close = promisify(fs.close);

/**
 * Removes a temporary of ours recorded by its path, whatever stands at its name by now, its folder reached by that
 * path: only for folders that no job holds (temporaries that services older than the records left).
 */
export function discard(temp) {
  removeRecorded(temp);
}

/**
 * Removes a temporary of ours recorded by its path, reached from the job's output folder `root` (a Folder): only
 * while it is the file it was made as, when that was recorded (`written`, "dev:ino"). Returns whether it was there
 * to remove.
 */
export function discardIn(root, temp, written = null) {
  const [dev, ino] = written?.split(':') ?? [];
  return removeRecordedTemp(root, temp, written === null ? null : { dev: BigInt(dev), ino: BigInt(ino) });
}

/**
 * Removes an upload's temporary (from receiveArtifact), through the folder that holds it, while it still is the file
 * the upload wrote: another file put at its name stays.
 */
export function discardUpload(upload) {
  removeWritten(upload.folder, upload.tempName, upload.written);
}

/**
 * Publishes an accepted upload's temporary file (from receiveArtifact) at its target, within the folder that holds
 * both (publishWritten): the file the upload wrote, or nothing. With `replace` whatever stands there is replaced.
 * Without it nothing is: not even a file that appeared a moment ago (another process writing into the same folder).
 * Returns whether the upload was placed; when not, the temporary file is left to the caller. A temporary that another
 * file took the place of throws the 409 artifact_replaced (replacedUpload), the earlier file kept.
 */
export function placeArtifact(upload, replace) {
  const { folder, name, tempName, written } = upload;
  try {
    return publishWritten(folder, tempName, name, written, { replace });
  } catch (error) {
    if (error instanceof PublishRefused) throw replacedUpload(error);
    throw error;
  }
}

/** What a worker is told of an upload whose temporary was replaced by another file: sent again, it can succeed. */
export const replacedUpload = (error) =>
  new HttpError(409, 'artifact_replaced', { message: `${error.message}; send the upload again` });

/**
 * Whether the file `name` of `folder` may stand for an upload as a file kept from before ("exists" in the manifest):
 * a regular file, not a link to one, of at most `maxBytes` (what an upload may be), that the engine would keep as an
 * image present at the name (its header states a size: imageSizeOf) or a sidecar (any content). With `size`, the
 * image must be of that size, as the engine asks in the automatic size mode. Anything else at the name, such as a
 * dangling link, a FIFO, an empty or a huge file, a page of text or the first bytes of a JPEG, is no image of the
 * panorama and is replaced; only its header is ever read.
 */
export function isKeepableFile(folder, name, maxBytes, { size } = {}) {
  let fd;
  try {
    fd = openForRead(folder, name, { follow: false });
  } catch {
    return false;
  }
  if (fd === null) return false;
  try {
    const stat = fs.fstatSync(fd);
    if (stat.size === 0 || stat.size > maxBytes) return false;
    if (name.toLowerCase().endsWith('.json')) return true;
    const stated = imageSizeOf(fd);
    return stated !== null && (size === undefined || (stated.width === size.width && stated.height === size.height));
  } catch {
    return false;
  } finally {
    fs.closeSync(fd);
  }
}

/** The { width, height } the header of an upload's image states (imageSizeOf), or undefined where it states none. */
export function uploadedSize(upload) {
  let fd;
  try {
    fd = openForRead(upload.folder, upload.tempName, { follow: false });
    return (fd !== null && imageSizeOf(fd)) || undefined;
  } catch {
    return undefined;
  } finally {
    if (fd) fs.closeSync(fd);
  }
}

/**
 * The { width, height } the header of the image `relative` ('/'-separated) of the output folder `root` states
 * (imageSizeOf), reached one plain folder at a time and not through a link; null where it states none.
 */
export function statedSizeAt(root, relative) {
  const cut = relative.lastIndexOf('/');
  let folder = null;
  let fd = null;
  try {
    folder = openFolder(root, cut < 0 ? '' : relative.slice(0, cut));
    fd = folder && openForRead(folder, relative.slice(cut + 1), { follow: false });
    return fd === null ? null : imageSizeOf(fd);
  } catch {
    return null;
  } finally {
    if (fd !== null) fs.closeSync(fd);
    folder?.close();
  }
}

/** The size of the file `name` of `folder`, or 0 if there is none. */
export function sizeOf(folder, name) {
  return folder.lstat(name)?.size ?? 0;
}

function csvField(text) {
  return /[",\r\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

/** A worker's manifest row checked field by field: every manifest column as a key, schemaVersion a whole number, every other one a text. */
export function readManifestRow(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw badRequest('row must be a JSON object or null');
  }
  const row = {};
  for (const column of MANIFEST_COLUMNS) {
    const cell = value[column];
    if (column === 'schemaVersion') {
      if (!Number.isSafeInteger(cell) || cell < 0 || cell > 0xffffffff) {
        throw badRequest('row.schemaVersion must be a whole number');
      }
    } else if (typeof cell !== 'string') {
      throw badRequest(`row.${column} must be a string`);
    }
    row[column] = cell;
  }
  return row;
}

// Manifests with rows written since their last sync, each with whether another sync is owed after the running one.
const pendingSyncs = new Map();

/**
 * Brings a manifest to the disk off the event loop. A synchronous fsync per row held every request of every worker
 * behind the disk; now rows arriving while one sync runs share the next. Best effort: the row is already written,
 * so it survives a kill of this process as the database's own commits do, and only a power cut in the moment
 * between could lose it.
 */
function syncSoon(folder) {
  const file = folder.shown(MANIFEST_FILE);
  const pending = pendingSyncs.get(file);
  if (pending) {
    pending.again = true;
    return;
  }
  const state = { again: true };
  pendingSyncs.set(file, state);
  (async () => {
    while (state.again) {
      state.again = false;
      await syncRegular(folder, MANIFEST_FILE);
    }
    pendingSyncs.delete(file);
  })();
}

/** A row as one manifest line, without its line end. */
export function manifestLine(row) {
  return MANIFEST_COLUMNS.map((c) => csvField(String(row[c]))).join(',');
}

const NEW_LINE = Buffer.from('\n');

/**
 * Manifest lines (each a text, or a Buffer of a row whose bytes are not all UTF-8, carried as they are) as the bytes
 * of a file's rows, each ended by a line feed.
 */
export function linesBytes(lines) {
  if (lines.every((line) => typeof line === 'string')) return Buffer.from(lines.map((line) => `${line}\n`).join(''));
  return Buffer.concat(lines.flatMap((line) => [Buffer.from(line), NEW_LINE]));
}

/**
 * Appends lines (from manifestLine) to the manifest of the output folder `folder` (a job's Folder), writing the header
 * first into a new or empty file; the file is synced moments later (syncSoon). Written whole (appendWhole): all the
 * lines, or none and the OS's words thrown; a manifest that is no regular file throws its UnusableFile. Returns the
 * bytes appended (appendWhole).
 */
export function appendManifestLines(folder, lines) {
  let written;
  try {
    const rows = linesBytes(lines);
    written = appendWhole(folder, MANIFEST_FILE, rows, { header: `${MANIFEST_COLUMNS.join(',')}\n` });
  } catch (error) {
    throw asUnusable(error, folder.path, Place.manifest);
  }
  syncSoon(folder);
  return written;
}

/** A NotRegularFile met at `relative` of the folder, as that place's UnusableFile; any other error as it is. */
export function asUnusable(error, outputDir, relative) {
  return error instanceof NotRegularFile ? new UnusableFile(outputDir, relative) : error;
}

export function appendManifestRows(folder, rows) {
  return appendManifestLines(folder, rows.map(manifestLine));
}

/**
 * Of `lines` that were due in the manifest when this process stopped, the ones it does not hold yet. Lines are
 * appended in one write right after the commit that made them due, so one that made it is among the file's last
 * bytes: only that tail is read, however long the manifest. A last line cut short by the stop, the start of one of
 * `lines`, is removed, so the whole line can follow.
 */
export function missingManifestLines(folder, lines) {
  let fd;
  try {
    fd = openForRead(folder, MANIFEST_FILE);
  } catch (error) {
    throw asUnusable(error, folder.path, Place.manifest);
  }
  if (fd === null) return lines;
  try {
    const { size } = fs.fstatSync(fd);
    const wanted = lines.reduce((sum, line) => sum + Buffer.byteLength(line) + 1, 0);
    const length = Math.min(size, wanted + 64 * 1024);
    const tail = Buffer.alloc(length);
    fs.readSync(fd, tail, 0, length, size - length);
    // Compared byte for byte, one latin1 character a byte: a line may hold bytes that are not UTF-8.
    const text = tail.toString('latin1');
    const bytesOf = (line) => Buffer.from(line).toString('latin1');
    const cut = text.lastIndexOf('\n');
    const torn = text.slice(cut + 1);
    if (torn !== '' && lines.some((line) => bytesOf(line).startsWith(torn))) {
      truncateRegular(folder, MANIFEST_FILE, size - torn.length);
    }
    const whole = new Set(text.slice(0, cut + 1).split('\n'));
    return lines.filter((line) => !whole.has(bytesOf(line)));
  } finally {
    fs.closeSync(fd);
  }
}
