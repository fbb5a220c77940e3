// How an area job's request and result are kept in the database. The request is stored once, as its JSON text
// deflated: a 10,000-corner outline is half a megabyte of text and under a third of that stored. The result keeps a
// mark where it repeats the request (its "input"), and the request is put back in when the result is read.
//
// Packing and reading whole documents is for the planner's thread; the event loop only inflates, on the thread pool,
// and splices bytes.

import { promisify } from 'node:util';
import { deflateRawSync, inflateRaw, inflateRawSync } from 'node:zlib';

// The value the result's "input" holds while stored. Results begin with their jobId and state, both ours, so the
// first occurrence of the mark is always that key's, whatever outside texts the result carries later.
const INPUT_MARK = '\u0000request';
const INPUT_MARK_JSON = Buffer.from(`"input":${JSON.stringify(INPUT_MARK)}`);
const INPUT_KEY_JSON = Buffer.from('"input":');

export const packText = (text) => deflateRawSync(text);
export const unpackText = (bytes) => inflateRawSync(bytes).toString('utf8');
export const unpack = promisify(inflateRaw);

/** A result document's stored text: the document with its input left out. */
export const resultText = (document) => JSON.stringify({ ...document, input: INPUT_MARK });

/** A stored result's bytes with the request's JSON bytes put back as its input. */
export function withInput(result, requestJson) {
  const at = result.indexOf(INPUT_MARK_JSON);
  if (at < 0) return result;
  return Buffer.concat([
    result.subarray(0, at),
    INPUT_KEY_JSON,
    requestJson,
    result.subarray(at + INPUT_MARK_JSON.length),
  ]);
}
