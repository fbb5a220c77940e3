// The looks at a job's folder that a large rerun makes by the hundred thousand, a file or two each: whether a
// present file is an image, the claims of its name, the claims a manifest's rows are seeded into, the holders of the
// names of rows about to be written. Each step takes a Folder held open and a batch of items and answers one result
// an item, synchronously; folder-looks.js runs them on threads of their own (this file is also those threads' entry)
// or, without them, on the caller's.

import { parentPort, workerData } from 'node:worker_threads';
import { isImageInside } from './existing-outputs.js';
import { ClaimError, FolderClaims, claimName, claimRecorded, normalizeName } from './name-claims.js';
import { Folder, UnusableFile, inUserWords, unusableOf } from './user-folder.js';

/**
 * The claims of `folder` for one batch; one whose claims folder cannot be opened (a link or a file at its place)
 * claims each name on its own, so that each fails with the reason.
 */
function claimsOf(folder) {
  try {
    return FolderClaims.open(folder);
  } catch {
    return { claim: (name, panoid, holders) => claimName(folder, name, panoid, holders), close() {} };
  }
}

export const steps = {
  /** Whether each name (a manifest row's filename) leads to an image inside the folder. */
  images: (folder, names) => names.map((name) => isImageInside(folder, name)),

  /**
   * Claims each [normalised name, panoid] a manifest records, where its file is there and no claim stands (seedClaims'
   * work); a name that cannot be claimed is left to whoever writes it next. Anything else ends the batch.
   */
  seed(folder, pairs) {
    claimRecorded(folder, pairs);
    return pairs.map(() => null);
  },

  /**
   * Claims each { normalized, panoid, ofJob, recorded } name of a file found present for its panorama, as an upload's
   * name is claimed: `ofJob` the panoid the job placed a file at the name for, `recorded` the one the manifest records
   * there (each undefined for none). Answers {} for a name now the panorama's, { holder } for one another panorama
   * holds, { refused } with the words of a claim that cannot be made (the panorama fails with them), or { passed }
   * with those of a look the system refused just now (the panorama goes to a worker).
   */
  claims(folder, asks) {
    const claims = claimsOf(folder);
    try {
      return asks.map(({ normalized, panoid, ofJob, recorded }) => {
        try {
          const { holder } = claims.claim(normalized, panoid, { ofJob: () => ofJob, recorded: () => recorded });
          return holder === undefined ? {} : { holder };
        } catch (thrown) {
          const refusal = unusableOf(thrown, folder.path);
          if (refusal instanceof ClaimError || refusal instanceof UnusableFile) return { refused: refusal.message };
          return { passed: inUserWords(thrown).message };
        }
      });
    } finally {
      claims.close();
    }
  },

  /** The panoid whose claim holds each name, or null: none, a claim unread, or no claims folder to read. */
  holders(folder, names) {
    let claims = null;
    try {
      claims = FolderClaims.open(folder, { create: false });
    } catch {
      // Unread: none holds a name.
    }
    if (claims === null) return names.map(() => null);
    try {
      return names.map((name) => {
        try {
          return claims.holderOf(name) ?? null;
        } catch {
          return null;
        }
      });
    } finally {
      claims.close();
    }
  },
};

/** The key by which items go to threads: items of one name (and names whose claims share files) share a thread. */
export const nameOfItem = {
  images: (name) => name,
  seed: ([normalized]) => normalized,
  claims: ({ normalized }) => normalized,
  holders: (name) => normalizeName(name),
};

/** `value` as it crossed from another thread: the Buffers a name of bytes travels as arrive as plain byte arrays. */
function withBuffers(value) {
  if (value instanceof Uint8Array) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return value.map(withBuffers);
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([key, field]) => [key, withBuffers(field)]));
  }
  return value;
}

/** What crosses back of an error that ended a batch: its words, its code and number, and the class it was of. */
export function carriedError(error) {
  const words = inUserWords(error);
  return {
    kind: words instanceof ClaimError ? 'claim' : words instanceof UnusableFile ? 'unusable' : 'other',
    message: words?.message ?? String(error),
    code: words?.code,
    errno: words?.errno,
    place: words?.place,
    folder: words?.folder,
    relative: words?.relative,
  };
}

// As a thread of folder-looks.js: each message { id, step, fd, path, items } is answered { id, results } or
// { id, error }. The folder's descriptor is the caller's, held open until the answer; it is never closed here.
if (workerData?.folderLooks === true) {
  parentPort.on('message', ({ id, step, fd, path, items }) => {
    try {
      parentPort.postMessage({ id, results: steps[step](new Folder(fd, path), withBuffers(items)) });
    } catch (error) {
      parentPort.postMessage({ id, error: carriedError(error) });
    }
  });
}
