// Who holds each file name of an output folder. Local downloads (the C++ engine) and this service's upload-back both
// write image files into users' folders, often the same folder over many runs; a name claim, one small file under
// <output>/.garvik/claims, says which panorama a name belongs to, so that neither kind of writer ever replaces a file
// recorded for another panorama. The engine reads and writes the same files: their names, content and the way they
// are made must stay byte for byte what it expects. `outputDir` below is the output folder as the door takes it: the
// Folder a job holds (see user-folder.js), or a path for a folder no job holds.

import path from 'node:path';
import {
  NotRegularFile,
  Place,
  TooLarge,
  createWhole,
  ensureFolder,
  lstatUnder,
  openFolder,
  readWhole,
  remove,
  textOrBytes,
} from './user-folder.js';

export const CLAIMS_FOLDER = Place.claims;
const SEEDED_MARK = '.seeded';

// The Unicode White_Space set, which the engine trims from each part of a name.
export const WHITE_SPACE =
  '[\\u0009-\\u000d\\u0020\\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
const EDGE_SPACE = new RegExp(`^${WHITE_SPACE}+|${WHITE_SPACE}+$`, 'gu');
// What normalizeName may change in a name; a name without any of it is its own spelling.
const MAY_CHANGE = new RegExp(`[\\\\?*:"<>|]|\\.\\.|//|^/|/$|^\\./|/\\./|^\\.$|/\\.$|${WHITE_SPACE}`, 'u');

// The same set as UTF-8 bytes, each byte one latin1 character: a name that is not UTF-8 is trimmed of whole
// characters of it alone, as the engine trims such a name.
const WHITE_SPACE_BYTES = '(?:[\\x09-\\x0d\\x20]|\\xc2[\\x85\\xa0]|\\xe1\\x9a\\x80|' +
  '\\xe2\\x80[\\x80-\\x8a\\xa8\\xa9\\xaf]|\\xe2\\x81\\x9f|\\xe3\\x80\\x80)';
const EDGE_SPACE_BYTES = new RegExp(`^${WHITE_SPACE_BYTES}+|${WHITE_SPACE_BYTES}+$`, 'g');

/**
 * A name relative to the output folder in the one spelling every writer compares and claims it by: `./same.jpg`,
 * `.//same.jpg` and `same.jpg` lead to one file and so are one name. A name of bytes (a Buffer) gives its text when
 * it is UTF-8, else a Buffer of the bytes the engine spells it by.
 */
export function normalizeName(name) {
  if (typeof name !== 'string') {
    const named = textOrBytes(name);
    if (typeof named === 'string') return normalizeName(named);
    return Buffer.from(spelled(named.toString('latin1'), EDGE_SPACE_BYTES), 'latin1');
  }
  // Nearly every name is in its one spelling already and is taken as it is: a large manifest's index is built
  // several times faster.
  if (!MAY_CHANGE.test(name)) return name;
  return spelled(name, EDGE_SPACE);
}

/**
 * A name as a key of a Map or Set, one for each spelling: its text, or for a name of bytes a text no text name can be
 * (names hold no NUL).
 */
export const nameKey = (name) => (typeof name === 'string' ? name : `\0${name.toString('latin1')}`);

/** normalizeName's work on a name's text, or on its bytes as latin1 text (`edges` the white space of either). */
function spelled(name, edges) {
  const kept = [];
  for (const raw of name.replaceAll('\\', '/').split('/')) {
    let part = raw.replace(edges, '');
    if (part === '.') continue;
    part = part.replace(/[?*:"<>|]/g, '_');
    while (part.includes('..')) part = part.replaceAll('..', '_');
    if (part !== '') kept.push(part);
  }
  return kept.join('/');
}

// FNV-1a's 64-bit offset basis, as its high and low 32 bits; its prime is 2^40 + 0x1b3.
const FNV_OFFSET_HIGH = 0xcbf29ce4;
const FNV_OFFSET_LOW = 0x84222325;
const FNV_PRIME_LOW = 0x1b3;
const TWO_32 = 2 ** 32;

/**
 * FNV-1a, 64 bits, over the name's UTF-8 bytes, as 16 lower-case hex digits. Worked in two 32-bit halves, exact in
 * doubles: a rerun hashes every name of its folder, and BigInt arithmetic a byte at a time cost more than its claim.
 */
export function nameHash(normalized) {
  // A name in ASCII is its own UTF-8 bytes: nothing needs to be encoded.
  const ascii = typeof normalized === 'string' && /^[\x00-\x7f]*$/.test(normalized);
  const bytes = ascii ? null : Buffer.from(normalized);
  const length = ascii ? normalized.length : bytes.length;
  let high = FNV_OFFSET_HIGH;
  let low = FNV_OFFSET_LOW;
  for (let i = 0; i < length; i += 1) {
    low = (low ^ (ascii ? normalized.charCodeAt(i) : bytes[i])) >>> 0;
    // hash * (2^40 + 0x1b3): the low half times 0x1b3 carries into the high half, and the low half shifted by 40
    // lands there by 8; what passes 2^64 is dropped.
    const lowProduct = low * FNV_PRIME_LOW;
    high = (Math.imul(high, FNV_PRIME_LOW) + Math.floor(lowProduct / TWO_32) + ((low << 8) >>> 0)) >>> 0;
    low = lowProduct >>> 0;
  }
  return high.toString(16).padStart(8, '0') + low.toString(16).padStart(8, '0');
}

export const claimsFolder = (outputDir) => path.join(outputDir, CLAIMS_FOLDER);

/** The n-th claim file a name may live in: the hash's own, then the ones that hash collisions move on to. */
const claimFile = (hash, n) => (n === 0 ? `${hash}.claim` : `${hash}-${n}.claim`);

// Far more than hash collisions of real names ever need; past it the name cannot be claimed.
const MAX_SLOTS = 64;
// How often one claim file is taken over or found gone again within one claim, before the name is given up on.
const MAX_TRIES = 4;
// A claim holds a panoid and a name; anything longer is damaged.
const MAX_CLAIM_BYTES = 4096;
export const VOID = 'void';

/**
 * A name that cannot be claimed, for a reason that another try would meet again: the message says what to do. The
 * panorama that asked fails with it; nothing is written.
 */
export class ClaimError extends Error {}

const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

/**
 * What a claim's bytes say: { panoid, name }, or VOID when they are not at most MAX_CLAIM_BYTES holding two whole,
 * non-empty lines of UTF-8 free of control characters (its writer died before filling it, or it was damaged since).
 * A claim given Windows line ends reads as the one it was. The engine reads every claim by this same rule, so both
 * agree on who holds a name.
 */
export function parseClaim(bytes) {
  if (bytes.length > MAX_CLAIM_BYTES) return VOID;
  let text;
  try {
    text = utf8.decode(bytes);
  } catch {
    return VOID;
  }
  const lines = text.split('\n').map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line));
  if (lines.length !== 3 || lines[2] !== '') return VOID;
  const [panoid, name] = lines;
  if (panoid === '' || name === '' || CONTROL.test(panoid) || CONTROL.test(name)) return VOID;
  return { panoid, name };
}

/**
 * What a claim file says: { panoid, name }, VOID, or null when there is no such file. Claims lie in a user's folder:
 * one is never followed as a link nor waited on as a FIFO, and anything but a small regular file is a ClaimError.
 */
function readClaim(folder, file, name) {
  const refuse = (why) => new ClaimError(`could not claim ${name}: ${folder.shown(file)} ${why}`);
  let bytes;
  try {
    bytes = readWhole(folder, file, { maxBytes: MAX_CLAIM_BYTES, follow: false });
  } catch (error) {
    if (error instanceof TooLarge) return VOID;
    if (error instanceof NotRegularFile) {
      throw refuse(`${error.what}, not a claim file; remove it and start the job again`);
    }
    throw refuse(`cannot be read (${error.message})`);
  }
  return bytes === null ? null : parseClaim(bytes);
}

const NEW_LINE = Buffer.from('\n');

/**
 * Creates a claim file; false when one is there already. Written whole or not at all: a claim cut short (a full
 * disk) is removed and the claim fails with the OS's words, to be tried again.
 */
function createClaim(folder, file, panoid, normalized) {
  try {
    return createWhole(folder, file, Buffer.concat([Buffer.from(`${panoid}\n`), Buffer.from(normalized), NEW_LINE]));
  } catch (error) {
    const failed = new Error(`could not claim ${normalized}: ${error.message}`, { cause: error });
    throw Object.assign(failed, { code: error.code });
  }
}

/**
 * Whether the folder's file `normalized` is missing: reached one plain folder at a time by its bytes, as it is
 * written. Only a look that finds nothing says so: one the system refuses (a name longer than it takes, a folder that
 * may not be read) counts as something there, as the engine counts it.
 */
function isAbsent(outputDir, normalized) {
  try {
    return lstatUnder(outputDir, normalized) === null;
  } catch (error) {
    if (error.code === undefined) throw error;
    return false;
  }
}

// claimSlot's answer for a slot that holds another name of the same hash.
const OTHER_NAME = Symbol('other name');

/** claimName's work on one claim file of the name. */
function claimSlot(outputDir, folder, file, normalized, panoid, holders) {
  const present = () => !isAbsent(outputDir, normalized);
  // Asked at most once: the job's own records first, the manifest only when a file is there.
  let known;
  const knownHolder = () => {
    if (known === undefined) {
      const own = holders.ofJob(normalized);
      known = { holder: own !== undefined ? own : present() ? holders.recorded(normalized) : undefined };
    }
    return known.holder;
  };
  for (let tries = 0; tries < MAX_TRIES; tries += 1) {
    const claim = readClaim(folder, file, normalized);
    if (claim !== null && claim !== VOID) {
      if (claim.name !== normalized) return OTHER_NAME;
      if (claim.panoid === panoid) return { own: folder.shown(file) };
      if (present()) return { holder: claim.panoid };
      // Its file is gone, yet a panorama of this job placed it: the name stays that panorama's for the job.
      if (holders.ofJob(normalized) === claim.panoid) return { holder: claim.panoid };
    }
    if (claim === null || claim === VOID || !present()) {
      // No claim, or a void one (or one naming a file that is gone): the claim was lost or damaged since its holder
      // wrote the file, or its holder never placed it. The panorama this job placed the name for keeps it, whether or
      // not its file is still there; else a file that is there goes to whom the folder's manifest records.
      const holder = knownHolder();
      if (holder !== undefined) {
        if (claim !== null) remove(folder, file);
        if (!createClaim(folder, file, holder, normalized)) continue;
        return holder === panoid ? { own: folder.shown(file) } : { holder };
      }
    }
    // Void while nothing was placed under it, or naming a file that is gone: taken over.
    if (claim !== null) remove(folder, file);
    if (createClaim(folder, file, panoid, normalized)) return { created: folder.shown(file) };
  }
  throw new ClaimError(`could not claim ${normalized}: its claim keeps changing`);
}

/**
 * The name claims of one output folder, with their folder opened once for many claims in a row (the panoramas a rerun
 * finds present, the rows of one write): each claim then costs its own file alone. Held for one synchronous stretch of
 * work under the folder's lock, in which no writer of ours changes the folder; closed by whoever opened it.
 */
export class FolderClaims {
  #outputDir;
  #folder;

  constructor(outputDir, folder) {
    this.#outputDir = outputDir;
    this.#folder = folder;
  }

  /**
   * The claims of `outputDir`, their folder made first when missing; with `create: false` null when there is none.
   * Anything but a plain folder at its place, or at .garvik's, is never looked into (an UnusableFile): a link there
   * would read, and write, the claims of some other folder.
   */
  static open(outputDir, { create = true } = {}) {
    const folder = create ? ensureFolder(outputDir, CLAIMS_FOLDER) : openFolder(outputDir, CLAIMS_FOLDER);
    return folder === null ? null : new FolderClaims(outputDir, folder);
  }

  /** See claimName. */
  claim(name, panoid, holders = {}) {
    const normalized = normalizeName(name);
    const hash = nameHash(normalized);
    const asked = { ofJob: () => undefined, recorded: () => undefined, ...holders };
    for (let n = 0; n < MAX_SLOTS; n += 1) {
      const claimed = claimSlot(this.#outputDir, this.#folder, claimFile(hash, n), normalized, panoid, asked);
      if (claimed !== OTHER_NAME) return claimed;
    }
    throw new ClaimError(`could not claim ${normalized}: too many names share its hash`);
  }

  /**
   * Claims `normalized` (a name in its one spelling, whose file is there) for `panoid` when no claim stands in its
   * first claim file, as claim() would claim it with no holder of the job's; false, having done nothing, when one
   * stands there. A folder written before claims existed has none for any name: one create each, nothing read.
   */
  claimUnclaimed(normalized, panoid) {
    return createClaim(this.#folder, claimFile(nameHash(normalized), 0), panoid, normalized);
  }

  /** See holderOf. */
  holderOf(name) {
    const normalized = normalizeName(name);
    const hash = nameHash(normalized);
    for (let n = 0; n < MAX_SLOTS; n += 1) {
      const claim = readClaim(this.#folder, claimFile(hash, n), normalized);
      if (claim === null) return undefined;
      if (claim !== VOID && claim.name === normalized) return claim.panoid;
    }
    return undefined;
  }

  close() {
    this.#folder.close();
  }
}

/**
 * Claims `name` of the folder for `panoid`. The caller must hold the folder's lock (folder-lock.js), which keeps
 * every other writer out while the claim is judged. Returns one of
 *   { created: file }   the claim is new: remove it with releaseClaim if nothing ends up recorded under it;
 *   { own: file }       the panorama claimed the name before (an earlier run, or an earlier try of its task);
 *   { holder: panoid }  another panorama holds the name: its file must not be replaced or counted as this one's.
 * A claim by another panorama whose file is gone is taken over: what it recorded names nothing any more. A name whose
 * claim is lost or damaged is claimed again for its holder, and a panorama of the job that placed the name keeps it
 * for the job's whole run:
 *   holders.ofJob(normalised name)     the panoid this job placed (or kept) a file at the name for, or undefined;
 *   holders.recorded(normalised name)  the panoid the folder's manifest records there, asked only while its file is
 *                                      there and the job placed nothing at it (undefined: nobody).
 * The job's own word comes first: its rows may not be in the manifest yet. Throws a ClaimError when the name's claim
 * file cannot be read as one. Many names in a row are claimed through one FolderClaims.
 */
export function claimName(outputDir, name, panoid, holders = {}) {
  const claims = FolderClaims.open(outputDir);
  try {
    return claims.claim(name, panoid, holders);
  } finally {
    claims.close();
  }
}

/** The panoid that holds `name`, or undefined; void claims count as none. Throws a ClaimError as claimName does. */
export function holderOf(outputDir, name) {
  // No folder of claims yet: none.
  const claims = FolderClaims.open(outputDir, { create: false });
  if (claims === null) return undefined;
  try {
    return claims.holderOf(name);
  } finally {
    claims.close();
  }
}

/**
 * Gives up a claim of the folder made by this attempt (`file` from claimName's `created`), when nothing was recorded
 * under it.
 */
export function releaseClaim(outputDir, file) {
  const folder = openFolder(outputDir, CLAIMS_FOLDER);
  if (folder === null) return;
  try {
    remove(folder, path.basename(file));
  } finally {
    folder.close();
  }
}

/**
 * Claims the names that a folder's manifest already records, for folders written before claims existed: the first
 * success or exists row of each name whose file is still there. `recorded()` gives those as [normalised name,
 * panoid]; it is asked only when the folder was not seeded yet. Runs once per folder, under its lock. A name whose
 * claim file is no claim is left to the upload that meets it, which fails saying so.
 */
export function seedClaims(outputDir, recorded) {
  const folder = ensureFolder(outputDir, CLAIMS_FOLDER);
  try {
    // Whatever stands at the mark counts: it is looked at, never opened.
    if (folder.lstat(SEEDED_MARK) !== null) return;
  } finally {
    folder.close();
  }
  claimRecorded(outputDir, recorded());
  markSeeded(outputDir);
}

/**
 * seedClaims' work on some of the names, for a caller that seeds a large folder a slice at a time: each name whose
 * file is there is claimed for its recorded holder, unless it is claimed already.
 */
export function claimRecorded(outputDir, recorded) {
  const claims = FolderClaims.open(outputDir);
  try {
    for (const [normalized, panoid] of recorded) claimRecordedName(outputDir, claims, normalized, panoid);
  } finally {
    claims.close();
  }
}

/** claimRecorded's work on one name, through the folder's claims (a FolderClaims) open for it. */
function claimRecordedName(outputDir, claims, normalized, panoid) {
  // A name already claimed stays with its holder; one whose file is gone is left for whoever writes it next.
  if (isAbsent(outputDir, normalized)) return;
  try {
    if (!claims.claimUnclaimed(normalized, panoid)) claims.claim(normalized, panoid);
  } catch (error) {
    if (!(error instanceof ClaimError)) throw error;
  }
}

/** Notes that the folder's manifest has been seeded into claims, so it never is again. */
export function markSeeded(outputDir) {
  const folder = ensureFolder(outputDir, CLAIMS_FOLDER);
  try {
    createWhole(folder, SEEDED_MARK, Buffer.alloc(0));
  } finally {
    folder.close();
  }
}

// What seedFromManifest's first look throws when the folder was not seeded yet.
const UNSEEDED = Symbol('unseeded');

// How many names one batch of seeding claims.
const SEED_BATCH = 256;

/**
 * Claims the names the (loaded) manifest of `folder` (a job's Folder) records, by their newest rows, unless the
 * folder was seeded before. Only names whose file is still there are claimed, a batch at a time through `looks`
 * (folder-looks.js: off the event loop where it has threads), and only when the folder asks for seeding at all.
 */
export async function seedFromManifest(folder, manifest, looks) {
  try {
    seedClaims(folder, () => {
      throw UNSEEDED;
    });
    return;
  } catch (error) {
    if (error !== UNSEEDED) throw error;
  }
  // Claiming takes a file or two each (a look at the name's file, its claim). A name not claimed yet meanwhile goes
  // to its recorded holder all the same (claimName's recorded holder).
  let batch = [];
  for (const pair of manifest.holders()) {
    batch.push(pair);
    if (batch.length === SEED_BATCH) {
      await looks.run(folder, 'seed', batch);
      batch = [];
    }
  }
  await looks.run(folder, 'seed', batch);
  markSeeded(folder);
}
