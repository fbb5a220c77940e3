// A distributed job's end in its folder's download manifest. While the job runs, each row is appended as its task
// completes, so a kill loses none; at its end the manifest is rewritten as a local download's end leaves it: the job's
// rows in the order they were written, then the earlier rows still worth keeping. The engine's merge decides what
// that is (both test suites play tests/fixtures/manifest-reruns.json):
// - an earlier row is kept only when it is a success or exists row that names a file, of no panorama this job
//   recorded, and the newest row naming its file still gives the file to its panorama (the job's rows being the
//   newest, whether or not the file holds them: a copy of it put back may not);
// - every other earlier row goes: a failed one, one of a panorama the job recorded again (so a rerun leaves one row
//   a panorama, and mends a folder that an older controller left with doubled rows), one whose file another
//   panorama took.
// Which rows are still the job's, once another writer acted on the file, manifest-reconcile.js decides first.
// The job's rows come from the database a slice at a time and the earlier ones from the file a piece at a time, so
// a manifest of a million rows is rewritten without holding it, and without holding the event loop.

import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { MANIFEST_FILE, linesBytes } from './distributed-storage.js';
import { failedListsStamp } from './failed-lists.js';
import { OWN_HEADER, PieceWriter, asOwnLine, columnsOf, readManifestFile, recordedName } from './folder-manifest.js';
import { ManifestReader } from './manifest-csv.js';
import { HolderIndex } from './holder-index.js';
import { normalizeName } from './name-claims.js';
import { nextTurn } from './turns.js';
import { commitTemp, createTemp, discardTemp, osError, tempNameFor, textOrBytes } from './user-folder.js';

const fsync = promisify(fs.fsync);

/** How many of the job's rows are read from the database at a time, between two looks at other work. */
export const ROW_SLICE = 2048;

const SUCCESS = Buffer.from('success');
const EXISTS = Buffer.from('exists');
const NEW_LINE = Buffer.from('\n');
const NONE = Buffer.alloc(0);

// What a job's stored manifest stamp begins with while its end's rewrite is put in place: "<ENDING><its stamp>|<the
// folder's failed lists then>" (endingStamp). A stop before the database notes the end then finds the end done
// (manifest-reconcile.js), rather than doing it again over a file that no longer holds its failed rows, and finds
// whether another end listed failures since.
export const ENDING = 'end:';
// What it begins with once the failed lists are written after that rewrite too: only the job's rows are left to forget.
export const LISTED = 'listed:';

/** The stamp of a job whose end puts the manifest of stamp `manifest` in place, the folder's lists being `lists`. */
export const endingStamp = (manifest, lists) => `${ENDING}${manifest}|${lists}`;

/**
 * What a stored stamp of endingStamp says: { manifest, lists } (lists undefined where an older service stored it), or
 * null for a stamp of another kind.
 */
export function endingOf(seen) {
  if (!seen?.startsWith(ENDING)) return null;
  const [manifest, lists] = seen.slice(ENDING.length).split('|');
  return { manifest, lists };
}

/**
 * What a stop left of a job's end, found as its temporary `temp` (a path as a user reads it, recorded by the job) is
 * removed at the next start: a rewrite of the manifest still there under its own name never took the manifest's
 * place, so the end is still to be done, and the job's rows are compared with the file as it stands. Once the
 * rewrite is in place its temporary's name is gone: the end is done then, whatever another writer did since.
 */
export function rewriteNotInPlace(store, jobId, temp) {
  const ending = endingOf(store.job(jobId)?.manifest_stamp);
  if (!ending || !path.basename(temp).startsWith(`.${MANIFEST_FILE}.`)) return;
  store.setManifestStamp(jobId, ending.manifest);
}

/**
 * Test seams: `beforeMerge(jobId)` runs (and is awaited) before a job's manifest is rewritten; `afterRename(jobId)`
 * right after the new manifest took the old one's place, before anything else is noted.
 */
export const mergeHooks = { beforeMerge: null, afterRename: null };

/** Each slice of the rows the job wrote, in the order written: [{ at, line, panoid }] from the store's keptRows. */
async function* keptSlices(store, jobId) {
  for (let after = 0; ;) {
    const slice = store.keptRows(jobId, after, ROW_SLICE);
    if (slice.length === 0) return;
    yield slice;
    after = slice[slice.length - 1].at;
    await new Promise(setImmediate);
  }
}

/**
 * Whether an earlier record is carried after the job's rows: see the head of this file. `current` holds the job's
 * panoids; `holder(name)` is the panoid the job's rows record at a name, else the newest success or exists row of
 * the file.
 */
function carried(record, at, current, holder) {
  if (at.status === undefined || at.file === undefined) return false;
  const kept = record.fieldIs(at.status, SUCCESS) || record.fieldIs(at.status, EXISTS);
  if (!kept || record.isEmpty(at.file)) return false;
  const panoid = at.panoid === undefined ? NONE : record.field(at.panoid);
  if (current.has(panoid)) return false;
  // A name that is not UTF-8 is its bytes: a row the job kept may record it too.
  const held = holder(normalizeName(textOrBytes(record.field(at.file))));
  return held === undefined || (panoid.length > 0 && held === record.looseText(at.panoid));
}

/**
 * Rewrites the manifest of the job's folder (`manifest`, the job's FolderManifest) with the rows the job wrote first,
 * then the earlier rows still worth keeping, in one rename; a failure throws the OS's words and leaves the manifest
 * as it was. The job must hold its folder's lock, and nothing else may write the manifest meanwhile.
 */
export async function mergeJobManifest(store, jobId, manifest) {
  await mergeHooks.beforeMerge?.(jobId);
  const current = new HolderIndex();
  // Who the job's own success and exists rows record at each name, read as the file's rows are.
  const named = new HolderIndex();
  let ownAt = null;
  const lines = new ManifestReader({
    header: (columns) => {
      ownAt = columnsOf(columns);
    },
    record: (record) => {
      const recorded = recordedName(ownAt, record);
      if (recorded) named.add(Buffer.from(recorded[0]), Buffer.from(recorded[1]));
    },
  });
  lines.push(OWN_HEADER);
  for await (const slice of keptSlices(store, jobId)) {
    for (const { panoid } of slice) current.add(Buffer.from(panoid), NONE);
    lines.push(linesBytes(slice.map(({ line }) => line)));
    while (lines.backlog) {
      await nextTurn();
      lines.resume();
    }
  }
  lines.end();
  const seen = store.job(jobId).manifest_stamp;
  await manifest.exclusive(async ({ folder, tracker, holder: fileHolder }) => {
    const holder = (name) => named.holder(name) ?? fileHolder(name);
    const file = folder.shown(MANIFEST_FILE);
    const temp = createTemp(folder, tempNameFor(MANIFEST_FILE), tracker);
    let out;
    try {
      out = new PieceWriter(temp.fd, file);
      out.put(OWN_HEADER);
      for await (const slice of keptSlices(store, jobId)) {
        out.put(linesBytes(slice.map(({ line }) => line)));
      }
      let columns = null;
      let at = null;
      await readManifestFile(folder, {
        header: (named) => {
          columns = named;
          at = { panoid: named.get('panoid'), status: named.get('status'), file: named.get('filename') };
        },
        record: (record) => {
          if (!carried(record, at, current, holder)) return;
          const line = asOwnLine(columns, record);
          if (line !== null) out.put(Buffer.concat([line, NEW_LINE]));
        },
      });
      out.flush();
      await fsync(temp.fd).catch((error) => {
        throw osError(error, 'writing', file);
      });
    } catch (error) {
      discardTemp(temp);
      throw error;
    }
    const lists = failedListsStamp(folder);
    store.transaction(() => store.setManifestStamp(jobId, endingStamp(out.content.text, lists)));
    try {
      commitTemp(temp, MANIFEST_FILE);
    } catch (error) {
      store.transaction(() => store.setManifestStamp(jobId, seen));
      throw error;
    }
    await mergeHooks.afterRename?.(jobId);
  });
}
