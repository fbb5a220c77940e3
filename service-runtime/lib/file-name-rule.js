// Which names a job's files may take. A worker uploads each file under the name it renders, and this service stores
// it only under a name that passes fileNameProblem; the engine holds the same rule (src/core/file_name_rule.cpp,
// both pinned by tests/fixtures/file-names.json), so a template is judged alike in every program. The limits are
// those of every file written for a name: a depth map's files are named after the image, and a temporary beside a
// file cuts the name it carries to fit a folder entry (see withinEntry), so it sets no limit of its own.

import { WHITE_SPACE, normalizeName } from './name-claims.js';

export const ARTIFACT_EXTENSIONS = Object.freeze(['jpg', 'jpeg', 'png', 'webp', 'json']);
const MAX_NAME_BYTES = 1024;
const MAX_PART_BYTES = 255;
const EDGE_SPACE = new RegExp(`^${WHITE_SPACE}|${WHITE_SPACE}$`, 'u');

/**
 * Why a relative, '/'-separated name cannot be a job's file, to be read after "artifact name" (or "a file name");
 * null when it can.
 */
export function fileNameProblem(name) {
  if (typeof name !== 'string' || name === '') return 'is empty';
  // A lone surrogate has no UTF-8 form: the engine cannot read it, nor could a file be named by it.
  if (!name.isWellFormed()) return 'must be UTF-8';
  if (Buffer.byteLength(name, 'utf8') > MAX_NAME_BYTES) return `is longer than ${MAX_NAME_BYTES} bytes`;
  if (name.startsWith('/')) return 'must be relative';
  if (name.includes('\\')) return 'must not hold a backslash';
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(name)) return 'must not hold control characters';
  const parts = name.split('/');
  for (const part of parts) {
    if (part === '' || part === '.' || part === '..') return 'must not hold empty, "." or ".." parts';
    if (Buffer.byteLength(part, 'utf8') > MAX_PART_BYTES) return `has a part longer than ${MAX_PART_BYTES} bytes`;
  }
  // A file is claimed by its name's one spelling, so it must be written at that very name: taken in another spelling,
  // two names would lead to one claim and two files, or to one file and two claims.
  if (parts.some((part) => part.includes('..'))) return 'must not hold ".." inside a part';
  if (parts.some((part) => EDGE_SPACE.test(part))) return 'must not begin or end a part with white space';
  if (/[?*:"<>|]/.test(name)) return 'must not hold any of ? * : " < > |';
  if (normalizeName(name) !== name) return `must be written as ${JSON.stringify(normalizeName(name))}`;
  const last = parts[parts.length - 1];
  const dot = last.lastIndexOf('.');
  const extension = dot > 0 ? last.slice(dot + 1).toLowerCase() : '';
  if (!ARTIFACT_EXTENSIONS.includes(extension)) return `must end in .${ARTIFACT_EXTENSIONS.join(', .')}`;
  return null;
}

/** Whether an upload of that name is a panorama's image, rather than one of its depth map files (PNG and JSON). */
export function isImageName(name) {
  const last = name.slice(name.lastIndexOf('/') + 1);
  const dot = last.lastIndexOf('.');
  return dot > 0 && ['jpg', 'jpeg', 'webp'].includes(last.slice(dot + 1).toLowerCase());
}

/** The depth map files written beside an image of that name: "a/x.jpg" -> "a/x.depthmap.png", "a/x.depthmap.json". */
export function depthMapNames(name) {
  const cut = name.lastIndexOf('/') + 1;
  const last = name.slice(cut);
  const dot = last.lastIndexOf('.');
  const stem = name.slice(0, cut) + (dot > 0 ? last.slice(0, dot) : last);
  return [`${stem}.depthmap.png`, `${stem}.depthmap.json`];
}

/**
 * The start of `name` that leaves `extra` bytes of a folder entry's 255 for what a temporary adds to it, cut between
 * characters: a temporary named after its target fits wherever the target does.
 */
export function withinEntry(name, extra) {
  const bytes = Buffer.from(name, 'utf8');
  let keep = Math.max(0, MAX_PART_BYTES - extra);
  if (bytes.length <= keep) return name;
  while (keep > 0 && (bytes[keep] & 0xc0) === 0x80) keep -= 1;
  return bytes.subarray(0, keep).toString('utf8');
}
