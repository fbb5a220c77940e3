// Which condition of a folder an error of the OS is, as Node really gives it: by its name, or by its number alone
// where Node has no name for it (a used-up quota), wrapped or not.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { folderFullText } from '../lib/job-records.js';
import { isNoSpace, isNotWritable, isStale, isSystemError, systemWords } from '../lib/system-errors.js';
import { osError } from '../lib/user-folder.js';
import { EACCES, EDQUOT, EIO, ENOSPC, EROFS, ESTALE, systemError } from './support/system-errors.js';

const claimed = (cause) => Object.assign(new Error(`could not claim a.jpg: ${cause.message}`, { cause }), { code: cause.code });

test('a full disk, a used-up quota, a refusal and a stale handle are told apart however Node names them', () => {
  const cases = [
    ['a full disk, written', systemError(ENOSPC, 'write'), 'full', 'no space left on device'],
    ['a used-up quota, written by a callback', systemError(EDQUOT, 'write'), 'full', 'disk quota exceeded'],
    ['a used-up quota, written synchronously', systemError(EDQUOT, 'write', { sync: true }), 'full', 'disk quota exceeded'],
    ['a used-up quota, at a file made', systemError(EDQUOT, 'open', { file: '/out/a.jpg' }), 'full', 'disk quota exceeded'],
    ['a used-up quota, told with its file', osError(systemError(EDQUOT, 'write'), 'writing', '/out/a.jpg'), 'full',
      'disk quota exceeded'],
    ['a used-up quota, met by a claim', claimed(osError(systemError(EDQUOT, 'write', { sync: true }), 'writing', '/c')),
      'full', 'disk quota exceeded'],
    ['a folder of another user', systemError(EACCES, 'open', { file: '/out/a.jpg' }), 'not writable', 'permission denied'],
    ['a read-only mount, met by a claim', claimed(systemError(EROFS, 'open')), 'not writable', 'read-only file system'],
    ['an I/O error', systemError(EIO, 'write'), 'other of the OS', 'i/o error'],
    ['an I/O error, met by a claim', claimed(osError(systemError(EIO, 'write', { sync: true }), 'writing', '/c')),
      'other of the OS', 'i/o error'],
    ['a stale handle', systemError(ESTALE, 'openat', { sync: true }), 'stale', 'stale file handle'],
    ['no error of the OS', new Error('ENOSPC is only a word here'), 'not the OS\'s', 'ENOSPC is only a word here'],
  ];
  for (const [label, error, condition, words] of cases) {
    const other = isSystemError(error) ? 'other of the OS' : 'not the OS\'s';
    const told = isNoSpace(error) ? 'full' : isNotWritable(error) ? 'not writable' : isStale(error) ? 'stale' : other;
    assert.deepEqual([told, systemWords(error)], [condition, words], label);
  }
  // The job's text says the folder has no room, in the system's words, not its number.
  assert.equal(folderFullText('/out', systemError(EDQUOT, 'write')), folderFullText('/out', { message: 'disk quota exceeded' }));
});
