// What a distributed job finds already in its output folder before a worker gets any of its tasks: the cases of
// tests/fixtures/existing-outputs.json, which the engine's suite plays through its own scan.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { scanExistingOutputs } from '../lib/existing-outputs.js';
import { FolderManifest } from '../lib/folder-manifest.js';
import { holdFolder } from '../lib/user-folder.js';
import { tempDir } from './support/service.js';

const fixture = JSON.parse(readFileSync(new URL('../../tests/fixtures/existing-outputs.json', import.meta.url), 'utf8'));
const CONTENT = {
  jpeg: Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x20, 0x6a, 0x70, 0x65, 0x67]),
  png: Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'),
  empty: Buffer.alloc(0),
  text: Buffer.from('hello'),
};

/** The folder a case describes, below `dir`: its output folder's path. */
export function layOut(dir, test) {
  const out = path.join(dir, 'out');
  const put = (file, kind) => {
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, CONTENT[kind]);
  };
  mkdirSync(out, { recursive: true });
  for (const [name, kind] of Object.entries(test.files ?? {})) put(path.join(out, name), kind);
  for (const [name, kind] of Object.entries(test.outside ?? {})) put(path.join(dir, name), kind);
  for (const [name, target] of Object.entries(test.links ?? {})) symlinkSync(target, path.join(out, name));
  if (test.manifest !== undefined) writeFileSync(path.join(out, 'download_manifest.csv'), test.manifest);
  return out;
}

/** Each of the case's ids found present with the line recorded for it. */
async function scanned(out, test) {
  const folder = holdFolder(out);
  try {
    const manifest = new FolderManifest(folder);
    await manifest.load();
    const found = await scanExistingOutputs(folder, {
      manifest,
      template: test.template,
      wanted: test.ids.map((id, i) => [id, i]),
    });
    const lines = {};
    try {
      for await (const rows of found.rows(2)) {
        for (const { tag, panoid, line } of rows) {
          assert.equal(test.ids[Number(tag)], panoid);
          lines[panoid] = line;
        }
      }
    } finally {
      found.close();
    }
    return lines;
  } finally {
    folder.close();
  }
}

test('a job finds present what a local run finds present, with the same rows, on every shared case', async (t) => {
  assert.ok(fixture.cases.length > 0);
  for (const [i, test] of fixture.cases.entries()) {
    const out = layOut(path.join(tempDir(t), String(i)), test);
    assert.deepEqual(await scanned(out, test), test.present, test.name);
  }
});
