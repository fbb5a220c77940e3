// The OS's errors as Node 20 builds them, for a test to throw where a real disk would: its synchronous fs calls name
// an error their libuv does not know "UNKNOWN", its callbacks and promises "Unknown system error -<n>"; the number is
// kept either way.

import os from 'node:os';
import util from 'node:util';

/**
 * The error Node gives for the OS's answer `errno` (negative, as libuv has it) to `syscall` of `file`: `sync` as
 * fs.writeSync throws it, else as fs.write's callback gets it.
 */
export function systemError(errno, syscall, { sync = false, file } = {}) {
  const known = util.getSystemErrorMap().get(errno);
  const unknown = sync ? ['UNKNOWN', 'unknown error'] : [util.getSystemErrorName(errno), `Unknown system error ${errno}`];
  const [code, words] = known ?? unknown;
  const error = new Error(`${code}: ${words}, ${syscall}${file === undefined ? '' : ` '${file}'`}`);
  return Object.assign(error, { errno, code, syscall, ...(file === undefined ? {} : { path: file }) });
}

export const { EACCES, EDQUOT, EIO, ENOSPC, EROFS, ESTALE } = Object.fromEntries(
  ['EACCES', 'EDQUOT', 'EIO', 'ENOSPC', 'EROFS', 'ESTALE'].map((name) => [name, -os.constants.errno[name]]));
