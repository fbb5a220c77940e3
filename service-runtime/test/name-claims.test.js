import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { VOID, nameHash, normalizeName, parseClaim } from '../lib/name-claims.js';

// The engine's suite reads the same cases: a drift between the two readers of one claim fails one of them.
const shared = JSON.parse(readFileSync(new URL('../../tests/fixtures/claim-reading.json', import.meta.url), 'utf8'));

test('claims and names read as the shared cases say, byte for byte', () => {
  for (const { name, claim, claimHex, reads } of shared.claims) {
    const bytes = claimHex === undefined ? Buffer.from(claim, 'utf8') : Buffer.from(claimHex, 'hex');
    const read = parseClaim(bytes);
    assert.deepEqual(read === VOID ? 'damaged' : read, reads, name);
  }
  for (const { file, normalised, hash, fileHex, normalisedHex } of shared.names) {
    if (fileHex === undefined) {
      assert.equal(normalizeName(file), normalised, file);
      assert.equal(nameHash(normalised), hash, file);
      continue;
    }
    // A name of bytes that are not UTF-8 is spelled, and hashed, as those bytes.
    const spelling = normalizeName(Buffer.from(fileHex, 'hex'));
    assert.equal(Buffer.from(spelling).toString('hex'), normalisedHex, fileHex);
    assert.equal(nameHash(spelling), hash, fileHex);
  }
});
