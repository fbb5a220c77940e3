// What the OS answered a file operation, as this service tells it apart: a folder that may not be written, one with no
// room left. Node names an error only when its libuv knows it, and gives any other by its number alone (a used-up
// quota reaches it as code "Unknown system error -122", or "UNKNOWN" from a synchronous call), so each condition is
// known by its name or its number, and is told in words of its own where Node has none.

import os from 'node:os';
import util from 'node:util';

// The numbers of the conditions below, from Node where it has them, else Linux's.
const LINUX = { EACCES: 13, EPERM: 1, EROFS: 30, ENOSPC: 28, EDQUOT: 122, ESTALE: 116 };
const numberOf = (name) => os.constants.errno[name] ?? (process.platform === 'linux' ? LINUX[name] : undefined);

// A refusal may come wrapped (a claim that could not be made, a write told with its file): its causes are asked too.
const anyCause = (error, is) => {
  for (let e = error, depth = 0; e && depth < 4; e = e.cause, depth += 1) if (is(e)) return true;
  return false;
};

/** A condition of the OS's answers, known by any of its `names` or their numbers. */
const condition = (names) => {
  const codes = new Set(names);
  const numbers = new Set(names.map(numberOf).filter(Number.isInteger));
  const named = (e) => codes.has(e.code) || (typeof e.errno === 'number' && numbers.has(Math.abs(e.errno)));
  return (error) => anyCause(error, named);
};

/** Whether `error` is the OS's refusal of a file operation (an I/O error, a stale handle), rather than a fault here. */
export const isSystemError = (error) =>
  anyCause(error, (e) => typeof e.syscall === 'string' || typeof e.errno === 'number');

/** What the OS answers a write into a folder that may not be written: its mode, its owner, a read-only mount. */
export const isNotWritable = condition(['EACCES', 'EPERM', 'EROFS']);

/** What the OS answers a write into a folder whose disk, or whose user's quota, has no room left. */
export const isNoSpace = condition(['ENOSPC', 'EDQUOT']);

/** A stale handle: a network file system's folder removed, or exported anew, under the descriptor. */
export const isStale = condition(['ESTALE']);

// Words for the numbers Node has none for, as the system's own (strerror) say them.
const OWN_WORDS = new Map([
  [numberOf('EDQUOT'), 'disk quota exceeded'],
  [numberOf('ESTALE'), 'stale file handle'],
]);

/** The OS's own words for `error` ("no space left on device"), without the paths it names; else its message. */
export function systemWords(error) {
  const errno = error?.errno ?? error?.cause?.errno;
  if (typeof errno !== 'number') return error?.message;
  return util.getSystemErrorMap().get(errno)?.[1] ?? OWN_WORDS.get(Math.abs(errno)) ?? error.message;
}
