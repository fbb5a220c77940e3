// The two outside questions of an area probe: which panorama is nearest to a point (the location lookup), and
// what that panorama's own metadata says about its position and capture date. Both answers are outside input: each
// is read defensively and anything unexpected becomes a ProbeError, which the job records for that probe alone.

import { OutboundError, getText } from '../outbound.js';

export class ProbeError extends Error {}

// The metadata URL of the download engine, so both read the same answers.
export const DEFAULT_METADATA_URL_TEMPLATE =
  'https://www.google.com/maps/photometa/v1?authuser=0&hl=en&gl=us&pb=!1m4!1smaps_sv.tactile!11m2!2m1!1b1!2m2!1sen' +
  '!2sus!3m3!1m2!1e2!2s{panoid}!4m57!1e1!1e2!1e3!1e4!1e5!1e6!1e8!1e12!2m1!1e1!4m1!1i48!5m1!1e1!5m1!1e2!6m1!1e1!6m1' +
  '!1e2!9m36!1m3!1e2!2b1!3e2!1m3!1e2!2b0!3e3!1m3!1e3!2b1!3e2!1m3!1e3!2b0!3e3!1m3!1e8!2b0!3e3!1m3!1e1!2b0!3e3!1m3!1e4' +
  '!2b0!3e3!1m3!1e10!2b1!3e2!1m3!1e10!2b0!3e3';
export const DEFAULT_LOOKUP_URL_TEMPLATE =
  'https://maps.googleapis.com/maps/api/streetview/metadata?location={lat},{lng}&radius={radius}&source={source}';

/** Fills {name} placeholders with URL-encoded values; unknown placeholders stay as they are. */
export function renderTemplate(template, values) {
  return template.replace(/\{([a-z]+)\}/g, (whole, key) =>
    Object.hasOwn(values, key) ? encodeURIComponent(String(values[key])) : whole,
  );
}

const coordinate = (value) => Number(value.toFixed(7));

async function fetchAnswer(url, what, options) {
  let answer;
  try {
    answer = await getText(url, options);
  } catch (error) {
    if (error instanceof OutboundError) throw new ProbeError(`${what} failed: ${error.message}`);
    throw error;
  }
  if (answer.status < 200 || answer.status > 299) throw new ProbeError(`${what} returned HTTP ${answer.status}`);
  return answer.body;
}

function parseJson(text, what) {
  try {
    return JSON.parse(text);
  } catch {
    throw new ProbeError(`${what} answer is not JSON`);
  }
}

const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);

/** Reads "YYYY", "YYYY-MM" or "YYYY-MM-DD" into integer parts; anything else gives null. */
export function parseDateText(text) {
  const match = typeof text === 'string' ? /^(\d{4})(?:-(\d{2})(?:-(\d{2}))?)?$/.exec(text.trim()) : null;
  if (!match) return null;
  const date = { year: Number(match[1]) };
  if (match[2] !== undefined) date.month = Number(match[2]);
  if (match[3] !== undefined) date.day = Number(match[3]);
  const badMonth = date.month !== undefined && (date.month < 1 || date.month > 12);
  const badDay = date.day !== undefined && (date.day < 1 || date.day > 31);
  return badMonth || badDay ? null : date;
}

/**
 * The nearest panorama to a probe: { panoId, location, copyright, date } or null when the service has none there.
 */
export async function lookupNearest(probe, { template, radiusMeters, outdoorOnly, ...options }) {
  const url = renderTemplate(template, {
    lat: coordinate(probe.lat),
    lng: coordinate(probe.lng),
    radius: Math.ceil(radiusMeters),
    source: outdoorOnly ? 'outdoor' : 'default',
  });
  const answer = parseJson(await fetchAnswer(url, 'location lookup', options), 'location lookup');
  if (answer === null || typeof answer !== 'object') throw new ProbeError('location lookup answer is not an object');
  if (answer.status === 'ZERO_RESULTS' || answer.status === 'NOT_FOUND') return null;
  if (answer.status !== 'OK') {
    const status = typeof answer.status === 'string' ? answer.status.slice(0, 64) : 'missing';
    throw new ProbeError(`location lookup answered status ${JSON.stringify(status)}`);
  }
  const panoId = answer.pano_id;
  if (typeof panoId !== 'string' || !/^[A-Za-z0-9_-]{1,128}$/.test(panoId)) {
    throw new ProbeError('location lookup answer has no valid panorama id');
  }
  const { location } = answer;
  const placed = location && isFiniteNumber(location.lat) && isFiniteNumber(location.lng);
  return {
    panoId,
    location: placed ? { lat: location.lat, lng: location.lng } : null,
    copyright: typeof answer.copyright === 'string' ? answer.copyright : '',
    date: parseDateText(answer.date),
  };
}

function at(value, path) {
  let current = value;
  for (const index of path) {
    if (!Array.isArray(current) || index >= current.length) return undefined;
    current = current[index];
  }
  return current;
}

/** Position and capture date from a panorama's metadata answer (guard line first, then a positional array). */
export function readPanoramaMetadata(text) {
  const start = text.indexOf('[');
  const document = start < 0 ? null : parseJson(text.slice(start), 'panorama metadata');
  const lat = at(document, [1, 0, 5, 0, 1, 0, 2]);
  const lng = at(document, [1, 0, 5, 0, 1, 0, 3]);
  if (!isFiniteNumber(lat) || !isFiniteNumber(lng)) throw new ProbeError('panorama metadata has no position');
  const year = at(document, [1, 0, 6, 7, 0]);
  const month = at(document, [1, 0, 6, 7, 1]);
  const date = Number.isSafeInteger(year) ? { year } : null;
  if (date && Number.isSafeInteger(month) && month >= 1 && month <= 12) date.month = month;
  return { location: { lat, lng }, date };
}

export async function fetchPanoramaMetadata(panoId, { template, ...options }) {
  const url = renderTemplate(template, { panoid: panoId });
  return readPanoramaMetadata(await fetchAnswer(url, 'panorama metadata', options));
}
