// Looks at a job's folder on threads answer as the same looks on the service's own thread: item for item, in order,
// names of bytes included, and a batch's failure as the error it was.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { FolderLooks } from '../lib/folder-looks.js';
import { nameHash } from '../lib/name-claims.js';
import { UnusableFile, holdFolder } from '../lib/user-folder.js';
import { tempDir } from './support/service.js';

const JPEG = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10]);
const LATIN1 = Buffer.from('caf\xe9.jpg', 'latin1');

/**
 * A folder of 40 images, a file that is no image, one image named in Latin-1, one under a sub-folder; P39's claim a
 * folder, which refuses its name.
 */
function layOut(dir) {
  mkdirSync(path.join(dir, 'sub'), { recursive: true });
  mkdirSync(path.join(dir, '.garvik', 'claims', `${nameHash('P39.jpg')}.claim`), { recursive: true });
  for (let i = 0; i < 40; i += 1) writeFileSync(path.join(dir, `P${i}.jpg`), JPEG);
  writeFileSync(path.join(dir, 'text.jpg'), 'not an image');
  writeFileSync(Buffer.concat([Buffer.from(`${dir}/`), LATIN1]), JPEG);
  writeFileSync(path.join(dir, 'sub', 'S.jpg'), JPEG);
  return dir;
}

/** What `looks` answers for each step over the folder `dir` and the same items, claims made on the way kept. */
async function answers(looks, dir) {
  const folder = holdFolder(dir);
  try {
    const names = [...Array.from({ length: 40 }, (_, i) => `P${i}.jpg`), 'text.jpg', LATIN1, 'sub/S.jpg', 'gone.jpg'];
    const images = await looks.run(folder, 'images', names);
    // P0..P19 seeded for their own panoids, P20 for another's; then every name asked for its own panoid.
    await looks.run(folder, 'seed', [...names.slice(0, 20).map((name, i) => [name, `P${i}`]), ['P20.jpg', 'X']]);
    const claims = await looks.run(folder, 'claims', names.map((name, i) => ({
      normalized: name, panoid: `P${i}`, ofJob: undefined, recorded: undefined,
    })));
    const holders = await looks.run(folder, 'holders', names);
    // Paths told in the answers' words are the folder's own: told apart from it, they must be the same.
    return JSON.parse(JSON.stringify({ images, claims, holders }).replaceAll(dir, '<dir>'));
  } finally {
    folder.close();
  }
}

test('looks on threads answer item for item what they answer on the calling thread', async (t) => {
  const looks = await FolderLooks.threaded({ count: 3 });
  t.after(() => looks.close());
  const inline = await answers(FolderLooks.inline(), layOut(path.join(tempDir(t), 'inline')));
  const threaded = await answers(looks, layOut(path.join(tempDir(t), 'threaded')));
  assert.deepEqual(threaded, inline);
  // And what they answer is the folder's: spot checks.
  assert.deepEqual(inline.images.slice(38), [true, true, false, true, true, false]);
  assert.deepEqual(inline.claims[20], { holder: 'X' });
  assert.match(inline.claims[39].refused, /could not claim P39\.jpg/);
  assert.deepEqual([inline.holders[0], inline.holders[20], inline.holders[42]], ['P0', 'X', 'P42']);
});

test('a batch that fails on a thread fails with the error it met there, of its class', async (t) => {
  const looks = await FolderLooks.threaded({ count: 2 });
  t.after(() => looks.close());
  const errors = [];
  for (const [how, which] of [['inline', FolderLooks.inline()], ['threaded', looks]]) {
    const dir = path.join(tempDir(t), how);
    mkdirSync(dir);
    // The claims' folder would be under a file: nothing may be seeded there.
    writeFileSync(path.join(dir, '.garvik'), 'x');
    const folder = holdFolder(dir);
    try {
      // Enough names to be carried to the threads at all.
      const pairs = Array.from({ length: 16 }, (_, i) => [`P${i}.jpg`, `P${i}`]);
      const error = await which.run(folder, 'seed', pairs).then(() => null, (thrown) => thrown);
      errors.push({ error, said: error?.message.replaceAll(dir, '<dir>') });
    } finally {
      folder.close();
    }
  }
  const [inline, threaded] = errors;
  assert.ok(threaded.error instanceof UnusableFile, String(threaded.error));
  assert.equal(threaded.said, inline.said);
});

test('looks asked of threads that end meanwhile are answered on the calling thread', async (t) => {
  const dir = layOut(tempDir(t));
  const looks = await FolderLooks.threaded({ count: 2 });
  const folder = holdFolder(dir);
  t.after(() => folder.close());
  const names = Array.from({ length: 40 }, (_, i) => `P${i}.jpg`);
  const asked = looks.run(folder, 'images', names);
  await looks.close();
  assert.deepEqual(await asked, names.map(() => true));
  assert.equal(looks.threaded, false);
  assert.deepEqual(await looks.run(folder, 'holders', ['P0.jpg']), [null]);
});
