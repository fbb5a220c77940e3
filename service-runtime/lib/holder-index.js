// Who a manifest records at each file name, for manifests of hundreds of thousands of rows. A Map of strings costs
// two objects a row that all survive, and collecting those held the event loop for a tenth of a second at a time; here
// names and panoids lie as bytes in blocks of memory filled one after the other, found through an open-addressing
// table of typed arrays. Nothing already stored is ever copied again as the index grows, save the table's slots.

import { isUtf8 } from 'node:buffer';
import { randomBytes } from 'node:crypto';

const EMPTY = 0;
// Bytes of names and panoids are kept in blocks of this size (a longer one gets a block of its own).
const BLOCK_BYTES = 1 << 20;
// Entries are kept in blocks of this many.
const BLOCK_ENTRIES = 1 << 13;
// Per entry: the name's block, offset and length; the holder's panoid's block, offset and length (its high bit:
// other panoramas were recorded at the name too); the name's hash.
const SLOTS = 7;
const MIXED = 0x8000_0000;

// The hash's start, drawn anew in each process. Names are compared whole, so two that meet in the hash are still two
// names, but a manifest written to make thousands of them meet in a hash with a fixed start would make each look-up
// walk them all.
const BASIS = randomBytes(4).readUInt32LE(0);

/** FNV-1a, 32 bits, from this process's own start, over bytes[start, end). */
function hashOf(bytes, start, end) {
  let hash = BASIS;
  for (let i = start; i < end; i += 1) hash = Math.imul(hash ^ bytes[i], 0x01000193);
  return hash >>> 0;
}

/** Whether a[aStart, aStart + length) and b[bStart, bStart + length) hold the same bytes. */
function sameBytes(a, aStart, b, bStart, length) {
  for (let i = 0; i < length; i += 1) if (a[aStart + i] !== b[bStart + i]) return false;
  return true;
}

export class HolderIndex {
  #blocks = [];
  #used = BLOCK_BYTES;
  #entryBlocks = [];
  #count = 0;
  // Entry number + 1 at each slot, EMPTY for none; its size a power of two, at most half full.
  #table = new Int32Array(1 << 12);
  // Where #find found a name, or would put it; where #keep put bytes.
  #slot = 0;
  #keptBlock = 0;
  #keptAt = 0;

  get size() {
    return this.#count;
  }

  /** Copies bytes[start, end) to the blocks (see #keptBlock, #keptAt). */
  #keep(bytes, start, end) {
    const length = end - start;
    if (this.#used + length > BLOCK_BYTES || this.#blocks.length === 0) {
      this.#blocks.push(Buffer.allocUnsafe(Math.max(BLOCK_BYTES, length)));
      this.#used = 0;
    }
    const block = this.#blocks[this.#blocks.length - 1];
    // Byte by byte: Buffer#copy costs more per call than a name's few bytes take to copy.
    for (let i = 0, to = this.#used; i < length; i += 1) block[to + i] = bytes[start + i];
    this.#keptBlock = this.#blocks.length - 1;
    this.#keptAt = this.#used;
    this.#used += length;
  }

  /** The entry's slots: [its block of entries, where its slots start there]. */
  #at(entry) {
    return [this.#entryBlocks[entry >>> 13], (entry & (BLOCK_ENTRIES - 1)) * SLOTS];
  }

  /** The entry of the name bytes[start, end) with hash `hash`, or -1; #slot receives where it is or would go. */
  #find(bytes, start, end, hash) {
    const table = this.#table;
    const mask = table.length - 1;
    const length = end - start;
    for (let slot = hash & mask; ; slot = (slot + 1) & mask) {
      const held = table[slot];
      if (held === EMPTY) {
        this.#slot = slot;
        return -1;
      }
      const [e, at] = this.#at(held - 1);
      if (e[at + 6] === hash && e[at + 2] === length &&
          sameBytes(this.#blocks[e[at]], e[at + 1], bytes, start, length)) {
        this.#slot = slot;
        return held - 1;
      }
    }
  }

  #grow() {
    const table = new Int32Array(this.#table.length * 2);
    const mask = table.length - 1;
    for (let entry = 0; entry < this.#count; entry += 1) {
      const [e, at] = this.#at(entry);
      let slot = e[at + 6] & mask;
      while (table[slot] !== EMPTY) slot = (slot + 1) & mask;
      table[slot] = entry + 1;
    }
    this.#table = table;
  }

  #samePanoid(e, at, panoid, start, end) {
    const length = end - start;
    return (e[at + 5] & ~MIXED) === length && sameBytes(this.#blocks[e[at + 3]], e[at + 4], panoid, start, length);
  }

  #setPanoid(e, at, panoid, start, end, mixed) {
    this.#keep(panoid, start, end);
    e[at + 3] = this.#keptBlock;
    e[at + 4] = this.#keptAt;
    e[at + 5] = (end - start) | (mixed ? MIXED : 0);
  }

  /**
   * Records a row of `panoid` at `name` (both bytes; the name in its one spelling), newer than every row recorded
   * before: it holds the name from now on.
   */
  add(name, panoid, nameStart = 0, nameEnd = name.length, panoidStart = 0, panoidEnd = panoid.length) {
    const hash = hashOf(name, nameStart, nameEnd);
    const entry = this.#find(name, nameStart, nameEnd, hash);
    if (entry >= 0) {
      const [e, at] = this.#at(entry);
      if (!this.#samePanoid(e, at, panoid, panoidStart, panoidEnd)) {
        this.#setPanoid(e, at, panoid, panoidStart, panoidEnd, true);
      }
      return;
    }
    if (this.#count === this.#entryBlocks.length * BLOCK_ENTRIES) {
      this.#entryBlocks.push(new Uint32Array(BLOCK_ENTRIES * SLOTS));
    }
    const [e, at] = this.#at(this.#count);
    this.#keep(name, nameStart, nameEnd);
    e[at] = this.#keptBlock;
    e[at + 1] = this.#keptAt;
    e[at + 2] = nameEnd - nameStart;
    e[at + 6] = hash;
    this.#setPanoid(e, at, panoid, panoidStart, panoidEnd, false);
    this.#table[this.#slot] = this.#count + 1;
    this.#count += 1;
    if (2 * this.#count > this.#table.length) this.#grow();
  }

  #entryOf(name) {
    const bytes = Buffer.from(name);
    return this.#find(bytes, 0, bytes.length, hashOf(bytes, 0, bytes.length));
  }

  /** Whether the name bytes[start, end) was recorded. */
  has(bytes, start = 0, end = bytes.length) {
    return this.#find(bytes, start, end, hashOf(bytes, start, end)) >= 0;
  }

  /** Records that `panoid` alone holds `name` (its one spelling) now: the rows of the others were dropped. */
  only(name, panoid) {
    const owner = Buffer.from(panoid);
    const entry = this.#entryOf(name);
    if (entry < 0) {
      this.add(Buffer.from(name), owner);
      return;
    }
    const [e, at] = this.#at(entry);
    if (this.#samePanoid(e, at, owner, 0, owner.length)) e[at + 5] &= ~MIXED;
    else this.#setPanoid(e, at, owner, 0, owner.length, false);
  }

  #panoidOf(e, at) {
    return this.#blocks[e[at + 3]].toString('utf8', e[at + 4], e[at + 4] + (e[at + 5] & ~MIXED));
  }

  /** The panoid of the newest row at `name` (its one spelling), or undefined. */
  holder(name) {
    const entry = this.#entryOf(name);
    return entry < 0 ? undefined : this.#panoidOf(...this.#at(entry));
  }

  /** Whether rows of another panorama than `panoid` are recorded at `name` (its one spelling). */
  heldByOther(name, panoid) {
    const entry = this.#entryOf(name);
    if (entry < 0) return false;
    const [e, at] = this.#at(entry);
    if (e[at + 5] & MIXED) return true;
    const owner = Buffer.from(panoid);
    return !this.#samePanoid(e, at, owner, 0, owner.length);
  }

  /** [name, holder] of every name, in the order they were first recorded: a name that is not UTF-8 as a Buffer. */
  *entries() {
    for (let entry = 0; entry < this.#count; entry += 1) {
      const [e, at] = this.#at(entry);
      const name = this.#blocks[e[at]].subarray(e[at + 1], e[at + 1] + e[at + 2]);
      yield [isUtf8(name) ? name.toString('utf8') : Buffer.from(name), this.#panoidOf(e, at)];
    }
  }
}
