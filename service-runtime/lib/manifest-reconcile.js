// Which of a distributed job's rows are still the newest recording of their panorama, once another writer may have
// acted on the folder's manifest since the job last looked at it: a local download's end while this service was
// stopped, another job of the folder, a copy of the file put back, an editor that saved it again.
//
// Every writer keeps one thing true of the file: a panorama's newest row is its last in file order (rows are
// appended at the end; a rewrite puts its own rows first and drops every other row of their panoramas). The job keeps
// the manifest's content stamp (folder-manifest.js ContentStamp) as it last saw it. Bytes unchanged since (a file
// saved again as it was, a copy put back, whatever its inode) mean no other writer acted; changed bytes are looked at
// line by line against the job's own, kept (written) and due (not written yet):
// - the job's line is in the file and is the last row of its panorama: still the newest (a due one is written
//   already: a stop came between its append and its note);
// - a later row of its panorama follows it that a later job of the folder wrote (it appended the row after the
//   job's, and its end lands after the job's): that row is newer, and the job takes it in its own row's place, so
//   that the job's end writes it first and the panorama keeps one row;
// - any other row of its panorama follows it, or the line is gone while the file holds another row of its panorama:
//   the file cannot tell which is newer (a newer writer, an older copy put back, or rows sorted or shuffled by an
//   editor, which keeps none of this). The folder's name claims say who holds a file: the row whose file its claim
//   gives to its panorama wins; where neither or both do, the file's row wins as the newer writer, unless the job's
//   row names a file no row would name then (an image the job published is never left without its row);
// - the line is gone and nothing conflicts with it (an older copy put back): still the newest.
// A job's row whose file name the file's newest row gives to another panorama keeps it only while the claim is its
// panorama's; otherwise the file's row wins and the job's row goes.

import { randomBytes } from 'node:crypto';
import { failedListsStamp } from './failed-lists.js';
import { LISTED, ROW_SLICE, endingOf, endingStamp } from './manifest-merge.js';
import { asOwnLine, columnsOf, isOwnHeader, readManifestFile, recordedName, recordedNameOf } from './folder-manifest.js';
import { holderOf, nameKey } from './name-claims.js';
import { textOrBytes } from './user-folder.js';

// The job's lines are found in the file by a hash of their bytes, drawn anew in each process, so that no manifest can
// be written to make lines meet in it.
const [BASIS_A, BASIS_B] = [randomBytes(4).readUInt32LE(0), randomBytes(4).readUInt32LE(0)];

/** A 53-bit key of bytes[start, end): two FNV-1a hashes from this process's own starts. */
function lineKey(bytes, start = 0, end = bytes.length) {
  let a = BASIS_A;
  let b = BASIS_B;
  for (let i = start; i < end; i += 1) {
    a = Math.imul(a ^ bytes[i], 0x01000193);
    b = Math.imul(b ^ bytes[i], 0x01000193) ^ (b >>> 15);
  }
  return (a >>> 0) * 0x200000 + ((b >>> 0) & 0x1fffff);
}

/** A record's bytes without its line end. */
function withoutLineEnd(raw) {
  let end = raw.length;
  while (end > 0 && (raw[end - 1] === 0x0a || raw[end - 1] === 0x0d)) end -= 1;
  return raw.subarray(0, end);
}

// How an older service stored the manifest a job last wrote: its "dev:ino".
const OLD_STAMP = /^\d+:\d+$/;

const KEEP = 0;
const ADOPT = 1;
const FORGET = 2;
const WRITTEN = 3;

/** The panoid that the folder's claim gives `name` to, or undefined (none, or one that cannot be read). */
function claimed(folder, name) {
  try {
    return holderOf(folder, name);
  } catch {
    return undefined;
  }
}

/**
 * Whether the job, whose end's rewrite took the manifest's place before another writer changed the file (now of stamp
 * `stamp`), still owes its failed lists. A local run's end followed by that writer leaves the job's lists, unless an
 * end that listed failures of its own landed since (a local run with failures): a run without failures, an editor's
 * save or sort leave them as they are. Owed, the end goes on over the file as it is now; else the job's rows are
 * forgotten, that writer's rows and lists being newer. `ending` is the job's endingOf, null once its lists were written.
 */
async function owesLists(store, jobId, ending, stamp, folder) {
  // A stamp stored by an older service does not say what the lists were.
  if (ending?.lists !== undefined && ending.lists === failedListsStamp(folder)) {
    store.transaction(() => store.setManifestStamp(jobId, endingStamp(stamp, ending.lists)));
    return true;
  }
  while (store.transaction(() => store.forgetKeptRows(jobId, ROW_SLICE)) > 0) await new Promise(setImmediate);
  return false;
}

/**
 * Brings the job's rows in line with the manifest as it stands (see the head of this file), and stores the content
 * stamp it found as the one the job last saw. `manifest` is the job's FolderManifest, `folder` the Folder it holds
 * under the folder's lock. Resolves with 'ended' when the file is the one the job's end was putting in place when a
 * stop came between (once its failed lists were written too, its rows are forgotten: the end is complete), or one
 * another writer changed since that left the job's lists still to be written (owesLists); with 'superseded' when that
 * writer's lists stand (its rows are forgotten, and nothing of the end is left to do), else with whether anything was
 * looked at.
 */
export async function reconcileJobRows(store, jobId, manifest, folder) {
  const stamp = await manifest.contentStamp();
  const seen = store.job(jobId)?.manifest_stamp ?? null;
  if (seen === stamp) return false;
  // A job stored by an older service knew its manifest by the file's device and inode, or, before its first write,
  // not at all: the file it last saw is taken as unchanged while it is still that file, as that service took it.
  if (seen === null || (OLD_STAMP.test(seen) && seen === manifest.fileIdentity())) {
    store.transaction(() => store.setManifestStamp(jobId, stamp));
    return false;
  }
  // The end's rewrite is in place: its failed lists are still to be written from the rows kept (job-end.js).
  const ending = endingOf(seen);
  if (ending?.manifest === stamp) return 'ended';
  if (seen === `${LISTED}${stamp}`) {
    while (store.transaction(() => store.forgetKeptRows(jobId, ROW_SLICE)) > 0) await new Promise(setImmediate);
    return 'ended';
  }
  // The end's rewrite took the manifest's place (see rewriteNotInPlace), and another writer acted on the file since.
  if (ending || seen.startsWith(LISTED)) {
    return (await owesLists(store, jobId, ending, stamp, folder)) ? 'ended' : 'superseded';
  }
  const due = store.owedLines(jobId);
  if (!store.hasKeptRows(jobId) && due.length === 0) {
    store.transaction(() => store.setManifestStamp(jobId, stamp));
    return false;
  }

  // The job's rows, kept first in the order written, then due: each by its panorama and its line's key.
  const byPanoid = new Map();
  const keys = [];
  const refs = [];
  const panoids = [];
  const add = (ref, panoid, line) => {
    byPanoid.set(panoid, keys.length);
    keys.push(lineKey(Buffer.from(line)));
    refs.push(ref);
    panoids.push(panoid);
  };
  for (let after = 0; ;) {
    const slice = store.keptRows(jobId, after, ROW_SLICE);
    if (slice.length === 0) break;
    for (const row of slice) add(row.at, row.panoid, row.line);
    after = slice[slice.length - 1].at;
    await new Promise(setImmediate);
  }
  for (const task of due) add(task.task_id, task.panoid, task.manifest_line);

  // Where each row's own line last stands in the file, where its panorama's last row does, and that row when it is
  // not the job's own line.
  const count = keys.length;
  const foundAt = new Float64Array(count).fill(-1);
  const lastAt = new Float64Array(count).fill(-1);
  const foundName = new Map();
  const lastRow = new Map();
  let columns = null;
  let at = null;
  let own = false;
  let position = 0;
  await readManifestFile(folder, {
    header: (named) => {
      columns = named;
      at = columnsOf(named);
      own = isOwnHeader(named);
    },
    record: (record) => {
      position += 1;
      if (!at) return;
      const i = byPanoid.get(record.looseText(at.panoid));
      if (i === undefined) return;
      const line = own ? withoutLineEnd(record.raw) : asOwnLine(columns, record);
      if (line === null) return;
      lastAt[i] = position;
      if (lineKey(line) === keys[i]) {
        foundAt[i] = position;
        foundName.set(i, recordedName(at, record));
        lastRow.delete(i);
      } else {
        lastRow.set(i, { line: textOrBytes(Buffer.from(line)), recorded: recordedName(at, record) });
      }
    },
  });

  // The rows that later jobs of the folder wrote there after the job's own, of the panoramas whose own line a row
  // follows: appended after it, they are newer. Any other row that follows the job's line may have been put there by
  // a sort or a shuffle of the file's rows.
  const following = new Set();
  for (const [i] of lastRow) if (foundAt[i] >= 0) following.add(panoids[i]);
  const later = new Set();
  if (following.size > 0) {
    for (const laterJob of store.laterKeeping(jobId)) {
      for (let after = 0; ;) {
        const slice = store.keptRows(laterJob, after, ROW_SLICE);
        if (slice.length === 0) break;
        for (const row of slice) if (following.has(row.panoid)) later.add(lineKey(Buffer.from(row.line)));
        after = slice[slice.length - 1].at;
        await new Promise(setImmediate);
      }
    }
  }

  // What becomes of each row: [ref, KEEP | ADOPT | FORGET, the adopted line].
  const decide = (i, line) => {
    const file = lastRow.get(i);
    let mine;
    if (lastAt[i] === -1) mine = true;
    else if (foundAt[i] === lastAt[i]) mine = true;
    else if (foundAt[i] >= 0 && later.has(lineKey(Buffer.from(file.line)))) return ADOPT;
    else {
      // Which of the two is newer the file cannot tell (the job's line gone, or another row of its panorama after it
      // where any order of rows may have put it): the claims can.
      const recorded = recordedNameOf(line);
      const panoid = file.recorded?.[1];
      const mineHeld = recorded !== null && claimed(folder, recorded[0]) === recorded[1];
      const fileHeld = file.recorded !== null && claimed(folder, file.recorded[0]) === panoid;
      if (mineHeld !== fileHeld) mine = mineHeld;
      else {
        // Never leave a file the job recorded without a row that names it.
        const name = recorded?.[0];
        const named = name !== undefined && (!file?.recorded || nameKey(name) !== nameKey(file.recorded[0])) &&
          [undefined, recorded[1]].includes(manifest.holder(name));
        mine = named;
      }
      if (!mine) return ADOPT;
    }
    // A row the job keeps, whose name the file's newest row gives to another panorama.
    const recorded = foundAt[i] >= 0 && foundAt[i] === lastAt[i] ? foundName.get(i) : recordedNameOf(line);
    if (recorded) {
      const holder = manifest.holder(recorded[0]);
      if (holder !== undefined && holder !== recorded[1] && claimed(folder, recorded[0]) !== recorded[1]) {
        return file ? ADOPT : FORGET;
      }
    }
    return KEEP;
  };

  const kept = count - due.length;
  const changes = [];
  const note = (i, line) => {
    const what = decide(i, line);
    if (what !== KEEP) changes.push([i, what, what === ADOPT ? lastRow.get(i).line : null]);
    // A due row the file already holds as its panorama's newest (appended just before a stop that left it due) is
    // written: appending it again would give its panorama a second row.
    else if (i >= kept && foundAt[i] >= 0 && foundAt[i] === lastAt[i]) changes.push([i, WRITTEN, null]);
  };
  let i = 0;
  for (let after = 0; ;) {
    const slice = store.keptRows(jobId, after, ROW_SLICE);
    if (slice.length === 0) break;
    for (const row of slice) note(i++, row.line);
    after = slice[slice.length - 1].at;
    await new Promise(setImmediate);
  }
  for (const task of due) note(i++, task.manifest_line);
  store.transaction(() => {
    for (const [j, what, line] of changes) {
      if (what === WRITTEN) {
        store.markWritten(refs[j]);
      } else if (j < kept) {
        if (what === ADOPT) store.replaceKeptRow(refs[j], line);
        else store.forgetKeptRow(refs[j]);
      } else if (what === ADOPT) {
        store.adoptDue(refs[j], line);
      } else {
        store.dropDue(refs[j]);
      }
    }
    store.setManifestStamp(jobId, stamp);
  });
  return true;
}
