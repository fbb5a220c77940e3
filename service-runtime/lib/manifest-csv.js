// How a download manifest is read, byte for byte the way the engine reads it (both test suites read the cases in
// tests/fixtures/manifest-reading.json). The file lies in a user's folder, where spreadsheets, editors and crashes
// leave their marks, and it says who holds each file name, so one damaged line must cost only itself:
// - the file is bytes: a UTF-8 byte order mark at its start is skipped, bytes that are not UTF-8 are carried;
// - records end at LF, CRLF or a lone CR outside quotes; blank lines are skipped; the first record is the header;
// - a field that begins with '"' is quoted (commas, line breaks and doubled quotes inside); its closing quote must be
//   followed by a comma, a line end or the end of the file; a '"' anywhere else is a plain character;
// - a record is damaged when a quote is never closed, text follows a closing quote, it runs over 1 MiB, or its field
//   count is not the header's; it is skipped alone and reading goes on at the line after its first line;
// - a damaged header, or one that names a column twice, leaves the file without rows.
//
// The reader is pushed the file a piece at a time and hands on every byte exactly once, in file order: each readable
// record with its own bytes, everything else (the byte order mark, blank lines, damaged records) as it stands. A
// rewrite that leaves a record out thus keeps every other byte of the file as it was. Each byte is looked at a
// bounded number of times however the file is cut into pieces, so reading is linear in the file's size.

import { isUtf8 } from 'node:buffer';

/** A record longer than this is damaged: no manifest row comes near it, and the bound keeps rereading linear. */
export const MAX_RECORD_BYTES = 1 << 20;
// Bytes of records handed on by one call at most: what a damaged record held back is then handed on over several.
const SLICE_BYTES = 128 * 1024;

const LF = 0x0a;
const CR = 0x0d;
const QUOTE = 0x22;
const COMMA = 0x2c;
const BOM = Buffer.from([0xef, 0xbb, 0xbf]);

const isLineEnd = (byte) => byte === LF || byte === CR;

// What scanning a record from its first byte found.
const NEED_MORE = 0;
const RECORD = 1;
const DAMAGED = 2;

/** One record as the reader sees it; valid only during the call it is handed to. */
class Record {
  constructor() {
    this.bytes = null;
    // Where each field's content lies in `bytes`, and whether it holds doubled quotes to undo.
    this.starts = [];
    this.ends = [];
    this.doubled = [];
    this.count = 0;
    // The record's own bytes, its line end included.
    this.raw = null;
  }

  /** The field's bytes, a quoted one's quotes undone. */
  field(i) {
    const bytes = this.bytes.subarray(this.starts[i], this.ends[i]);
    if (!this.doubled[i]) return bytes;
    const out = Buffer.allocUnsafe(bytes.length);
    let n = 0;
    for (let j = 0; j < bytes.length; j += 1) {
      out[n++] = bytes[j];
      if (bytes[j] === QUOTE) j += 1;
    }
    return out.subarray(0, n);
  }

  /** Whether the field holds exactly `ascii` (a Buffer). */
  fieldIs(i, ascii) {
    return !this.doubled[i] && this.ends[i] - this.starts[i] === ascii.length &&
      ascii.compare(this.bytes, this.starts[i], this.ends[i]) === 0;
  }

  isEmpty(i) {
    return this.ends[i] === this.starts[i];
  }

  /** The field as text, or null when its bytes are not UTF-8. */
  text(i) {
    if (!this.doubled[i]) {
      const { bytes } = this;
      const start = this.starts[i];
      const end = this.ends[i];
      let ascii = true;
      for (let j = start; j < end && ascii; j += 1) ascii = bytes[j] < 0x80;
      if (ascii) return bytes.toString('latin1', start, end);
    }
    const bytes = this.field(i);
    return isUtf8(bytes) ? bytes.toString('utf8') : null;
  }

  /** The field as text, bytes that are not UTF-8 read as U+FFFD. */
  looseText(i) {
    return this.doubled[i] ? this.field(i).toString('utf8') : this.bytes.toString('utf8', this.starts[i], this.ends[i]);
  }
}

/**
 * Reads a manifest pushed to it a piece at a time. `sink` gets:
 *   header(columns, record)  once, for a readable header: columns maps each name (its bytes as latin1) to its index;
 *   record(record)           each readable row after it;
 *   other(bytes)             every byte that is in neither, in order (a Buffer valid during the call).
 * Every byte of the file reaches exactly one of them, in file order. `header`, when given (a header's columns, as
 * header() gets them), reads what is pushed as rows that follow that header, from the middle of a file: for a reader
 * of one row at a time, which would otherwise read the header again for each.
 */
export class ManifestReader {
  #sink;
  #pending = Buffer.alloc(0);
  #pieces = [];
  #pieceBytes = 0;
  // Bytes held before the next attempt is worth making: a record cut by a piece's end is scanned again only once
  // the bytes held have doubled, so that a long record arriving in small pieces costs linear time.
  #wanted = 0;
  #final = false;
  #atStart = true;
  // null before the header; then the header's field count, or -1 when the header is damaged (no rows at all).
  #fieldCount = null;
  // A damaged record's first line is being skipped to its end.
  #skipping = false;
  // Bytes held that can be handed on without more of the file (see resume()).
  #backlog = false;
  #record = new Record();
  // Where the record #scan found ends, its line end included.
  #scanEnd = 0;

  constructor(sink, header = null) {
    this.#sink = { header() {}, record() {}, other() {}, ...sink };
    if (header !== null) {
      this.#atStart = false;
      this.#fieldCount = header.size;
    }
  }

  /** The file's next bytes. */
  push(bytes) {
    if (bytes.length === 0) return;
    this.#pieces.push(bytes);
    this.#pieceBytes += bytes.length;
    if (this.#pending.length + this.#pieceBytes >= this.#wanted) this.#drain();
  }

  /** The file has ended. */
  end() {
    this.#final = true;
    this.#drain();
    while (this.#backlog) this.#drain();
  }

  /**
   * Whether bytes pushed are still held that resume() hands on: a call hands on about SLICE_BYTES of records, so a
   * reader that wants to let other work run between slices calls resume() until this is false.
   */
  get backlog() {
    return this.#backlog;
  }

  resume() {
    if (this.#backlog) this.#drain();
  }

  /** Whether the file had a readable header (after end()). */
  get readable() {
    return this.#fieldCount !== null && this.#fieldCount >= 0;
  }

  /** Whether the file held any record, a damaged header included (after end()): false for blank lines alone. */
  get hasRecords() {
    return this.#fieldCount !== null;
  }

  #drain() {
    const buf = this.#pieces.length === 0 ? this.#pending : Buffer.concat([this.#pending, ...this.#pieces]);
    this.#pieces = [];
    this.#pieceBytes = 0;
    this.#backlog = false;
    const offset = this.#consume(buf);
    this.#pending = buf.subarray(offset);
    this.#wanted = this.#final || this.#backlog ? 0 : 2 * this.#pending.length;
  }

  /** Hands on what `buf` holds, as far as it can be told; returns the offset of the first byte kept for later. */
  #consume(buf) {
    const sink = this.#sink;
    const len = buf.length;
    let offset = 0;
    if (this.#atStart) {
      if (len < BOM.length && !this.#final && BOM.subarray(0, len).equals(buf)) return 0;
      this.#atStart = false;
      if (len >= BOM.length && buf.subarray(0, BOM.length).equals(BOM)) {
        sink.other(buf.subarray(0, BOM.length));
        offset = BOM.length;
      }
    }
    for (;;) {
      if (this.#skipping) {
        let end = offset;
        while (end < len && !isLineEnd(buf[end])) end += 1;
        if (end === len) {
          if (end > offset) sink.other(buf.subarray(offset, end));
          return len;
        }
        end += buf[end] === CR && end + 1 < len && buf[end + 1] === LF ? 2 : 1;
        sink.other(buf.subarray(offset, end));
        offset = end;
        this.#skipping = false;
      }
      let start = offset;
      while (start < len && isLineEnd(buf[start])) start += 1;
      if (start > offset) sink.other(buf.subarray(offset, start));
      offset = start;
      if (offset === len) return len;
      if (this.#fieldCount === -1) {
        sink.other(buf.subarray(offset));
        return len;
      }
      const record = this.#record;
      const found = this.#scan(buf, offset, record);
      const end = this.#scanEnd;
      if (found === NEED_MORE) return offset;
      if (found === RECORD && this.#fieldCount === null) {
        const columns = headerColumns(record);
        if (columns) {
          this.#fieldCount = record.count;
          record.raw = buf.subarray(offset, end);
          sink.header(columns, record);
          offset = end;
          continue;
        }
      }
      if (found === RECORD && record.count === this.#fieldCount) {
        record.raw = buf.subarray(offset, end);
        sink.record(record);
        offset = end;
        if (offset > SLICE_BYTES) {
          this.#backlog = true;
          return offset;
        }
        continue;
      }
      // Damaged: its first line is skipped and reading goes on at the next. A header so damaged ends all reading.
      if (this.#fieldCount === null) this.#fieldCount = -1;
      this.#skipping = true;
    }
  }

  /**
   * Scans the record that starts at `start` into `record`. Returns RECORD (#scanEnd: the offset after its line end),
   * DAMAGED, or NEED_MORE when the bytes held end before it does.
   */
  #scan(buf, start, record) {
    const len = buf.length;
    const final = this.#final;
    const bound = start + MAX_RECORD_BYTES + 1;
    const limit = Math.min(len, bound);
    let pos = start;
    let count = 0;
    record.bytes = buf;
    for (;;) {
      let doubled = false;
      let from;
      let to;
      if (pos < len && buf[pos] === QUOTE) {
        pos += 1;
        from = pos;
        for (;;) {
          if (pos >= limit) return limit === bound || final ? DAMAGED : NEED_MORE;
          if (buf[pos++] !== QUOTE) continue;
          if (pos === len && len < bound && !final) return NEED_MORE;
          if (pos < len && buf[pos] === QUOTE) {
            doubled = true;
            pos += 1;
            continue;
          }
          break;
        }
        to = pos - 1;
        if (pos < len && buf[pos] !== COMMA && !isLineEnd(buf[pos])) return DAMAGED;
      } else {
        from = pos;
        while (pos < limit && buf[pos] !== COMMA && !isLineEnd(buf[pos])) pos += 1;
        if (pos === len && len < bound && !final) return NEED_MORE;
        to = pos;
      }
      if (pos - start > MAX_RECORD_BYTES) return DAMAGED;
      record.starts[count] = from;
      record.ends[count] = to;
      record.doubled[count] = doubled;
      count += 1;
      if (pos < len && buf[pos] === COMMA) {
        pos += 1;
        continue;
      }
      break;
    }
    record.count = count;
    if (pos < len) {
      // A CR that ends the bytes held may be half of a CRLF: the record's bytes must hold its whole line end, so that
      // a rewrite leaving the record out leaves no LF of it behind.
      if (buf[pos] === CR && pos + 1 === len && !final) return NEED_MORE;
      pos += buf[pos] === CR && pos + 1 < len && buf[pos + 1] === LF ? 2 : 1;
    }
    this.#scanEnd = pos;
    return RECORD;
  }
}

/** The header's columns by name, or null when it names one twice: every row would be read into the wrong one. */
function headerColumns(record) {
  const columns = new Map();
  for (let i = 0; i < record.count; i += 1) {
    const name = record.field(i).toString('latin1');
    if (columns.has(name)) return null;
    columns.set(name, i);
  }
  return columns;
}

/** The columns of a header line (a Buffer, its line end included), as header() gets them; null for none readable. */
export function columnsOfHeader(bytes) {
  let columns = null;
  readManifestBytes(bytes, {
    header: (named) => {
      columns = named;
    },
  });
  return columns;
}

/** Reads a whole manifest held in memory (see ManifestReader for `sink` and `header`). */
export function readManifestBytes(bytes, sink, header = null) {
  const reader = new ManifestReader(sink, header);
  reader.push(bytes);
  reader.end();
  return reader;
}
