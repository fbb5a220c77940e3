// Routing and the request/response helpers every module shares: JSON replies, capped bodies, JSON errors.

import { randomBytes } from 'node:crypto';
import net from 'node:net';

/** An error that becomes a JSON reply: {"error": code, ...extra}. */
export class HttpError extends Error {
  constructor(status, code, extra = {}, headers = {}) {
    super(extra.message ?? code);
    this.status = status;
    this.code = code;
    this.extra = extra;
    this.headers = headers;
  }
}

export const badRequest = (message, code = 'invalid_request') => new HttpError(400, code, { message });

// What a RawJson stands in for while its value is stringified: a string no outside text can make (it holds a NUL and
// a per-process random part), JSON-escaped as JSON.stringify writes it.
const RAW_MARK = `\u0000raw-${randomBytes(8).toString('hex')}-`;
const RAW_MARK_JSON = JSON.stringify(RAW_MARK).slice(0, -1);

// The RawJson values met so far by the jsonBytes call under way, in order; null outside one. Found through toJSON
// rather than a replacer, so that a reply holding none (nearly all of them) is stringified at full speed.
let rawsMet = null;

/** JSON text kept as bytes, written into a reply as it is: what was checked once is not parsed again to be sent. */
export class RawJson {
  constructor(bytes) {
    this.bytes = bytes;
  }

  /** A mark for jsonBytes to put the bytes in place of; stringified elsewhere, the value the bytes hold. */
  toJSON() {
    return rawsMet ? `${RAW_MARK}${rawsMet.push(this) - 1}` : JSON.parse(this.bytes);
  }
}

/** A value's JSON bytes, with each RawJson in it written as its bytes. */
export function jsonBytes(value) {
  const outer = rawsMet;
  const raws = [];
  let text;
  rawsMet = raws;
  try {
    text = JSON.stringify(value);
  } finally {
    rawsMet = outer;
  }
  if (raws.length === 0) return Buffer.from(text, 'utf8');
  const parts = [];
  let from = 0;
  for (let at = text.indexOf(RAW_MARK_JSON); at >= 0; at = text.indexOf(RAW_MARK_JSON, from)) {
    const end = text.indexOf('"', at + RAW_MARK_JSON.length);
    const raw = raws[Number(text.slice(at + RAW_MARK_JSON.length, end))];
    parts.push(Buffer.from(text.slice(from, at), 'utf8'), raw.bytes);
    from = end + 1;
  }
  parts.push(Buffer.from(text.slice(from), 'utf8'));
  return Buffer.concat(parts);
}

export function sendJson(res, status, value, headers = {}) {
  sendJsonBytes(res, status, jsonBytes(value), headers);
}

/** Answers JSON already written as bytes. */
export function sendJsonBytes(res, status, body, headers = {}) {
  res.writeHead(status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': body.length,
    'cache-control': 'no-store',
    ...headers,
  });
  res.end(body);
}

// Bodies that declare at least this many bytes are copied into one buffer of that size as they arrive: joining tens of
// megabytes of pieces at their end would hold the event loop for a good part of a second.
const PLACED_BODY_BYTES = 1024 * 1024;

/** Reads the whole body, refusing it with 413 once it grows past `limit` bytes. */
export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      reject(new HttpError(413, 'body_too_large', { limitBytes: limit }));
      req.resume();
      return;
    }
    // Node's parser ends a body at its declared length, so what arrives fits.
    const placed = Number.isSafeInteger(declared) && declared >= PLACED_BODY_BYTES;
    const whole = placed ? Buffer.allocUnsafeSlow(declared) : null;
    const chunks = [];
    let size = 0;
    let failed = false;
    req.on('data', (chunk) => {
      if (failed) return;
      if (size + chunk.length > limit || (whole && size + chunk.length > whole.length)) {
        failed = true;
        chunks.length = 0;
        reject(new HttpError(413, 'body_too_large', { limitBytes: limit }));
        return;
      }
      if (whole) chunk.copy(whole, size);
      else chunks.push(chunk);
      size += chunk.length;
    });
    req.on('end', () => {
      if (!failed) resolve(whole ? whole.subarray(0, size) : Buffer.concat(chunks));
    });
    req.on('error', (error) => {
      if (!failed) reject(error);
      failed = true;
    });
  });
}

/** Reads a JSON body; an empty body reads as `empty` (undefined: refused). */
export async function readJson(req, limit, options) {
  return parseJson(await readBody(req, limit), options);
}

const strictUtf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

/** How deep a body's arrays and objects may nest: far past any request of this service, far short of a stack. */
export const MAX_JSON_DEPTH = 512;

/**
 * What is wrong with a parsed JSON value, or null: a string, key or value, that holds a lone surrogate (an escape
 * like "\ud800"), or arrays and objects nested deeper than MAX_JSON_DEPTH, which every later step that walks the
 * value by recursion (JSON.stringify among them) would fail on with a stack overflow.
 */
function parsedProblem(value) {
  const pending = [[value, 0]];
  while (pending.length > 0) {
    const [item, depth] = pending.pop();
    if (typeof item === 'string') {
      if (!item.isWellFormed()) return 'request body holds text that is not valid Unicode';
    } else if (item !== null && typeof item === 'object') {
      if (depth >= MAX_JSON_DEPTH) return `request body nests arrays and objects deeper than ${MAX_JSON_DEPTH} levels`;
      for (const key in item) {
        if (!key.isWellFormed()) return 'request body holds text that is not valid Unicode';
        pending.push([item[key], depth + 1]);
      }
    }
  }
  return null;
}

/**
 * A body's bytes as JSON, refused as readJson refuses them. Text that is not valid Unicode (bytes that are not
 * UTF-8, a lone surrogate) is refused as the engine's programs refuse it: taken, it would reach a worker or a file
 * name that no program can read back.
 */
export function parseJson(bytes, { empty } = {}) {
  let text;
  try {
    text = strictUtf8.decode(bytes);
  } catch {
    throw badRequest('request body is not valid UTF-8', 'invalid_json');
  }
  if (text.trim() === '') {
    if (empty !== undefined) return empty;
    throw badRequest('request body must be a JSON value', 'invalid_json');
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    throw badRequest(error.message, 'invalid_json');
  }
  const problem = parsedProblem(value);
  if (problem !== null) throw badRequest(problem, 'invalid_json');
  return value;
}

/** Reads a JSON body that must be an object. */
export async function readJsonObject(req, limit, options) {
  return jsonObject(await readJson(req, limit, options));
}

export function jsonObject(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw badRequest('request body must be a JSON object');
  }
  return value;
}

/** True when the TCP peer is this machine: 127.0.0.0/8, ::1 or the IPv4-mapped form of 127.x. */
export function isLoopbackPeer(address) {
  if (typeof address !== 'string') return false;
  const v4 = address.startsWith('::ffff:') ? address.slice(7) : address;
  if (net.isIPv4(v4)) return v4.split('.')[0] === '127';
  return net.isIPv6(address) && (address === '::1' || /^(0{1,4}:){7}0{0,3}1$/.test(address));
}

/** What every caller on this machine counts as (see callerOf). */
export const LOCAL_CALLER = 'local';

/** An IPv6 address's eight 16-bit groups (any zone id left off), or null when it is not one. */
function ipv6Groups(address) {
  const plain = address.split('%')[0];
  if (!net.isIPv6(plain)) return null;
  const [head, tail] = plain.includes('::') ? plain.split('::') : [plain, null];
  const parse = (part) =>
    part === ''
      ? []
      : part.split(':').flatMap((group) => {
          if (!group.includes('.')) return [Number.parseInt(group, 16)];
          const [a, b, c, d] = group.split('.').map(Number);
          return [(a << 8) | b, (c << 8) | d];
        });
  const front = parse(head);
  if (tail === null) return front;
  const back = parse(tail);
  return [...front, ...new Array(8 - front.length - back.length).fill(0), ...back];
}

/**
 * Whom a TCP peer address counts as when the queue shares its room out: LOCAL_CALLER for this machine (127.0.0.0/8,
 * ::1 and the IPv4-mapped form of 127.x), an IPv4 address as itself (an IPv4-mapped address too), and an IPv6 address
 * by its /64, which one host hands itself addresses from at will ("2001:db8:0:1::/64").
 */
export function callerOf(address) {
  if (typeof address !== 'string' || address === '') return 'unknown';
  if (isLoopbackPeer(address)) return LOCAL_CALLER;
  if (net.isIPv4(address)) return address;
  const groups = ipv6Groups(address);
  if (!groups) return address;
  if (groups.slice(0, 5).every((g) => g === 0) && groups[5] === 0xffff) {
    const v4 = [groups[6] >> 8, groups[6] & 255, groups[7] >> 8, groups[7] & 255].join('.');
    return v4.startsWith('127.') ? LOCAL_CALLER : v4;
  }
  if (groups.slice(0, 7).every((g) => g === 0) && groups[7] === 1) return LOCAL_CALLER;
  return `${groups.slice(0, 4).map((g) => g.toString(16)).join(':')}::/64`;
}

function compilePattern(pattern) {
  const names = [];
  const source = pattern
    .split('/')
    .map((part) => {
      if (part.startsWith(':')) {
        names.push(part.slice(1));
        return '([^/]+)';
      }
      return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    })
    .join('/');
  return { regex: new RegExp(`^${source}$`), names };
}

/**
 * Method and path routing. Patterns are literal segments and ":name" segments (one path segment, percent-decoded).
 * A path that matches only under other methods answers 405 with Allow; a path that matches nothing answers 404.
 */
export class Router {
  #routes = [];

  add(method, pattern, handler) {
    const { regex, names } = compilePattern(pattern);
    if (this.#routes.some((r) => r.method === method && r.pattern === pattern)) {
      throw new Error(`route ${method} ${pattern} is registered twice`);
    }
    this.#routes.push({ method, pattern, regex, names, handler });
  }

  /** { handler, params } or throws the 404/405 HttpError. */
  resolve(method, pathname) {
    const allowed = new Set();
    for (const route of this.#routes) {
      const match = route.regex.exec(pathname);
      if (!match) continue;
      if (route.method !== method && !(method === 'HEAD' && route.method === 'GET')) {
        allowed.add(route.method);
        continue;
      }
      const params = {};
      try {
        route.names.forEach((name, i) => {
          params[name] = decodeURIComponent(match[i + 1]);
        });
      } catch {
        throw new HttpError(400, 'invalid_path');
      }
      return { handler: route.handler, params };
    }
    if (allowed.size > 0) {
      throw new HttpError(405, 'method_not_allowed', {}, { allow: [...allowed].sort().join(', ') });
    }
    throw new HttpError(404, 'not_found');
  }
}
