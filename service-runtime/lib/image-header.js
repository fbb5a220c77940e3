// The size an image file's header states, read as the engine reads it (src/platform/image/format.cpp) when it judges
// a file present at a panorama's name: its leading bytes decide the format (JPEG or PNG, never the name), then a
// JPEG's frame header is found past every segment before it, or a PNG's IHDR chunk is read. No pixel is decoded, and
// the segments before a JPEG's frame header are stepped over, not read.

import fs from 'node:fs';

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

/** Reads an open file from its start through a small buffer; a long skip is a step of the position. */
class Input {
  #fd;
  #size;
  #buffer = Buffer.alloc(4096);
  #at = 0; // where the buffer's end lies in the file
  #pos = 0;
  #end = 0;

  constructor(fd, size) {
    this.#fd = fd;
    this.#size = size;
  }

  /** The next `n` bytes, or null at the end of the data. */
  read(n) {
    const out = Buffer.alloc(n);
    for (let done = 0; done < n;) {
      if (this.#pos === this.#end && !this.#fill()) return null;
      const copied = this.#buffer.copy(out, done, this.#pos, Math.min(this.#end, this.#pos + n - done));
      this.#pos += copied;
      done += copied;
    }
    return out;
  }

  /** Steps over `n` bytes; false when the data ends before. */
  skip(n) {
    const buffered = this.#end - this.#pos;
    if (n <= buffered) {
      this.#pos += n;
      return true;
    }
    const beyond = n - buffered;
    this.#pos = 0;
    this.#end = 0;
    if (this.#size - this.#at < beyond) return false;
    this.#at += beyond;
    return true;
  }

  #fill() {
    const read = fs.readSync(this.#fd, this.#buffer, 0, this.#buffer.length, this.#at);
    this.#at += read;
    this.#pos = 0;
    this.#end = read;
    return read > 0;
  }
}

// Markers that carry the frame's size: SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
const isFrameHeader = (marker) =>
  marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;

function jpegSize(input) {
  if (input.read(2) === null) return null;
  for (;;) {
    // A marker is FF and its code, after any number of FF fill bytes.
    let byte = input.read(1)?.[0];
    if (byte !== 0xff) return null;
    do {
      byte = input.read(1)?.[0];
      if (byte === undefined) return null;
    } while (byte === 0xff);
    const marker = byte;
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
    if (marker === 0xd9 || marker === 0xda) return null;
    const length = input.read(2)?.readUInt16BE(0);
    if (length === undefined || length < 2) return null;
    if (!isFrameHeader(marker)) {
      if (!input.skip(length - 2)) return null;
      continue;
    }
    // Precision (1), height (2), width (2); a height of 0 is left to a marker after the scan, which no reader takes.
    if (length < 7) return null;
    const frame = input.read(5);
    if (frame === null) return null;
    const size = { width: frame.readUInt16BE(3), height: frame.readUInt16BE(1) };
    return size.width === 0 || size.height === 0 ? null : size;
  }
}

function pngSize(input) {
  // The signature, then the first chunk, which must be IHDR: length, type, width, height.
  const head = input.read(24);
  if (head === null || head.toString('latin1', 12, 16) !== 'IHDR' || head.readUInt32BE(8) !== 13) return null;
  const size = { width: head.readUInt32BE(16), height: head.readUInt32BE(20) };
  const fits = (n) => n !== 0 && n <= 0x7fffffff;
  return fits(size.width) && fits(size.height) ? size : null;
}

/**
 * The { width, height } the header of the regular file open at `fd` states, or null where the engine finds no image
 * there (an empty file, another format, a header cut short or damaged). Throws what the system answers a read.
 */
export function imageSizeOf(fd) {
  const { size } = fs.fstatSync(fd);
  if (size === 0) return null;
  const leading = Buffer.alloc(PNG_SIGNATURE.length);
  const got = fs.readSync(fd, leading, 0, leading.length, 0);
  const input = new Input(fd, size);
  if (got >= 3 && leading[0] === 0xff && leading[1] === 0xd8 && leading[2] === 0xff) return jpegSize(input);
  if (got === PNG_SIGNATURE.length && leading.equals(PNG_SIGNATURE)) return pngSize(input);
  return null;
}
