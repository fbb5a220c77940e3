// The failed lists a job's end leaves in its output folder beside the manifest, as a local download's end does:
// failed_panoids.txt (each failed panorama's id on a line) and failed_retries.json (what a retry narrows its choice
// by). `garvik-tui download --retry-failed` and the page's retry read them, so a run on workers must leave them as
// a local run would, byte for byte (both test suites play tests/fixtures/failed-lists.json):
// - a failed row is one of this job's rows whose status is failed, no_metadata or no_streetview, in the order the job
//   wrote its rows, a panorama that failed twice listed twice;
// - failed_panoids.txt holds their panoids, each followed by LF;
// - failed_retries.json is a JSON array, two spaces an indent, no line end after its closing bracket, of one entry a
//   row: provider, panoid, category (the row's failure_category, or its status), stage (its failure_stage, or its
//   stage), message (its error) and attempts 1;
// - a job without failed rows writes neither, and leaves lists an earlier run left as they are.
// Each file is written whole through a temporary and one rename. The job's rows come from the database a slice at a
// time, so the lists of a million failures are written without holding them.

import { MANIFEST_COLUMNS } from './distributed-storage.js';
import { OWN_HEADER, PieceWriter } from './folder-manifest.js';
import { ROW_SLICE } from './manifest-merge.js';
import { ManifestReader } from './manifest-csv.js';
import { commitTemp, createTemp, discardTemp, tempNameFor } from './user-folder.js';

export const FAILED_LIST_FILE = 'failed_panoids.txt';
export const FAILED_RETRIES_FILE = 'failed_retries.json';

const FAILURE_WORDS = ['failed', 'no_metadata', 'no_streetview'];
const FAILURES = FAILURE_WORDS.map((status) => Buffer.from(status));
const column = (name) => MANIFEST_COLUMNS.indexOf(name);
const AT = {
  provider: column('provider'),
  panoid: column('panoid'),
  status: column('status'),
  stage: column('stage'),
  failureStage: column('failure_stage'),
  failureCategory: column('failure_category'),
  error: column('error'),
};
const NEW_LINE = Buffer.from('\n');
const HEX = '0123456789abcdef';

/** `bytes` as a JSON string, escaped as the engine's writer escapes it: other bytes, UTF-8 or not, go as they are. */
export function quotedBytes(bytes) {
  const parts = [Buffer.from('"')];
  let run = 0;
  for (let i = 0; i < bytes.length; i += 1) {
    const c = bytes[i];
    if (c >= 0x20 && c !== 0x22 && c !== 0x5c) continue;
    parts.push(bytes.subarray(run, i));
    run = i + 1;
    const named = { 0x22: '\\"', 0x5c: '\\\\', 0x08: '\\b', 0x09: '\\t', 0x0a: '\\n', 0x0c: '\\f', 0x0d: '\\r' }[c];
    parts.push(Buffer.from(named ?? `\\u00${HEX[c >> 4]}${HEX[c & 0xf]}`));
  }
  parts.push(bytes.subarray(run), Buffer.from('"'));
  return Buffer.concat(parts);
}

/** One entry of failed_retries.json as the engine's pretty writer leaves it inside the array, from a failed row. */
function retryEntry(record) {
  const either = (field, fallback) => record.field(record.isEmpty(field) ? fallback : field);
  const members = [
    ['provider', record.field(AT.provider)],
    ['panoid', record.field(AT.panoid)],
    ['category', either(AT.failureCategory, AT.status)],
    ['stage', either(AT.failureStage, AT.stage)],
    ['message', record.field(AT.error)],
  ];
  const parts = [Buffer.from('\n  {')];
  for (const [key, value] of members) parts.push(Buffer.from(`\n    "${key}": `), quotedBytes(value), Buffer.from(','));
  parts.push(Buffer.from('\n    "attempts": 1\n  }'));
  return Buffer.concat(parts);
}

/**
 * What tells whether an end that lists failures has landed in `folder` (a Folder) since this was taken: each such
 * end, a local run's and a job's here, writes failed_retries.json last, as a new file. Its device, inode, size and
 * modification time, or '-' while there is none. An end that lists nothing leaves it as it is.
 */
export function failedListsStamp(folder) {
  const stat = folder.lstat(FAILED_RETRIES_FILE);
  return stat === null ? '-' : `${stat.dev}:${stat.ino}:${stat.size}:${stat.mtimeMs}`;
}

/**
 * A list being written: its temporary, made at its first row, and what stopped it (`failed`), once something did. A
 * list that failed takes nothing more, and its temporary is gone; the other list goes on.
 */
class ListFile {
  temp = null;
  out = null;
  failed = null;

  constructor(folder, tracker, name) {
    this.folder = folder;
    this.tracker = tracker;
    this.name = name;
  }

  put(bytes) {
    if (this.failed) return;
    try {
      if (this.temp === null) {
        this.temp = createTemp(this.folder, tempNameFor(this.name), this.tracker);
        this.out = new PieceWriter(this.temp.fd, this.folder.shown(this.name));
      }
      this.out.put(bytes);
    } catch (error) {
      this.fail(error);
    }
  }

  flush() {
    if (this.failed) return;
    try {
      this.out.flush();
    } catch (error) {
      this.fail(error);
    }
  }

  fail(error) {
    this.failed ??= error;
    this.discard();
  }

  discard() {
    if (this.temp) discardTemp(this.temp);
    this.temp = null;
  }

  /** Puts the list in place of its name; a failure is kept (`failed`), the earlier file left as it was. */
  commit() {
    if (this.failed) return;
    try {
      commitTemp(this.temp, this.name);
    } catch (error) {
      this.failed = error;
    }
    this.temp = null;
  }
}

/**
 * Writes the failed lists of the job's rows (the store's keptRows: the rows it wrote, in that order; with `due`, its
 * rows still due after them, in the job's order, as a local run's end lists the rows it could not write) into
 * `folder`, the job's output folder held under its lock; `tracker` hears of the temporaries (see createTemp).
 * Resolves with how many failed rows were listed (`count`, 0: nothing was written) and, with `each`, the lists that
 * could not be written, [{ file, error }]: each list is then written on its own, as a local run's end writes them,
 * the one that failed left as it was. Without `each`, a failure throws the OS's words, and `error.written` names the
 * list already in place (replaced whole) when there is one; the other is left as it was.
 */
export async function writeFailedLists(store, jobId, folder, tracker = null, { due = false, each = false } = {}) {
  const list = new ListFile(folder, tracker, FAILED_LIST_FILE);
  const retries = new ListFile(folder, tracker, FAILED_RETRIES_FILE);
  const files = [list, retries];
  let count = 0;
  const reader = new ManifestReader({
    header: () => {},
    record: (record) => {
      if (!FAILURES.some((status) => record.fieldIs(AT.status, status))) return;
      if (count === 0) retries.put(Buffer.from('['));
      list.put(record.field(AT.panoid));
      list.put(NEW_LINE);
      if (count > 0) retries.put(Buffer.from(','));
      retries.put(retryEntry(record));
      count += 1;
    },
  });
  // Only a line that holds a failure's word anywhere can be a failed row: the others are not read field by field.
  const push = async (lines) => {
    const failing = lines.filter((line) => FAILURE_WORDS.some((word) => line.includes(word)));
    if (failing.length > 0) reader.push(Buffer.from(failing.map((line) => `${line}\n`).join('')));
    while (reader.backlog) {
      await new Promise(setImmediate);
      reader.resume();
    }
    await new Promise(setImmediate);
  };
  try {
    reader.push(OWN_HEADER);
    for (let after = 0; ;) {
      const slice = store.keptRows(jobId, after, ROW_SLICE);
      if (slice.length === 0) break;
      await push(slice.map(({ line }) => line));
      after = slice[slice.length - 1].at;
    }
    if (due) {
      const owed = store.owedLines(jobId);
      for (let at = 0; at < owed.length; at += ROW_SLICE) {
        await push(owed.slice(at, at + ROW_SLICE).map((t) => t.manifest_line));
      }
    }
    reader.end();
    if (count === 0) return { count, unwritten: [] };
    retries.put(Buffer.from('\n]'));
    for (const file of files) file.flush();
  } catch (error) {
    for (const file of files) file.discard();
    throw error;
  }
  if (!each) {
    const failed = files.find((file) => file.failed);
    if (failed) {
      for (const file of files) file.discard();
      throw failed.failed;
    }
  }
  // In the engine's order: the ids, then the entries. Each commit removes its own temporary when it fails.
  list.commit();
  if (!each && list.failed) {
    retries.discard();
    throw list.failed;
  }
  retries.commit();
  if (!each && retries.failed) throw Object.assign(retries.failed, { written: [FAILED_LIST_FILE] });
  return { count, unwritten: files.filter((file) => file.failed).map((file) => ({ file: file.name, error: file.failed })) };
}
