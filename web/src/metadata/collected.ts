import { isFullServerPath, joinServerPath, splitServerPath } from '../shell/serverPath';

// A region's collected metadata is a JSON array that the Download view then reads as its input. The name typed for
// it has to end up a JSON file the Download view accepts, and its records end up as points on the map.

/** File kinds the Download view reads by their other formats: collected JSON under one of these names would be misread. */
const OTHER_INPUT_EXTENSIONS = ['txt', 'csv', 'jsonl', 'geojson'];

/** At most this many collected records are drawn: enough to see the coverage, few enough to stay quick. */
export const MAX_MAP_POINTS = 5000;

export type CollectTarget = { path: string } | { refused: 'otherFormat' | 'notFull' };

/**
 * Where collected metadata goes for a typed name: a bare or relative name lies in `folder` (the folder proposed),
 * and a name without ".json" gets it, unless it names another input format the Download view would read otherwise.
 * Refused before anything is fetched, so a long collection never ends in a file nothing can use.
 */
export function collectTarget(typed: string, folder: string): CollectTarget {
  const text = typed.trim();
  // Without a proposed folder a partial name would land wherever the metadata program happens to run.
  if (!isFullServerPath(text) && !isFullServerPath(folder)) return { refused: 'notFull' };
  const full = isFullServerPath(text) ? text : joinServerPath(folder, text);
  const { name } = splitServerPath(full);
  const dot = name.lastIndexOf('.');
  const extension = dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
  if (extension === 'json') return { path: full };
  if (OTHER_INPUT_EXTENSIONS.includes(extension)) return { refused: 'otherFormat' };
  return { path: `${full}.json` };
}

function finite(value: unknown): number | null {
  const number = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  return typeof number === 'number' && Number.isFinite(number) ? number : null;
}

function onEarth(lon: number, lat: number): [number, number] | null {
  return Math.abs(lon) <= 180 && Math.abs(lat) <= 90 ? [lon, lat] : null;
}

/** A record's position as [longitude, latitude]: its latitude and longitude fields, else its (computed) geometry. */
function recordPoint(record: unknown): [number, number] | null {
  if (typeof record !== 'object' || record === null) return null;
  const fields = record as Record<string, unknown>;
  const lat = finite(fields.latitude ?? fields.lat);
  const lon = finite(fields.longitude ?? fields.lng ?? fields.lon);
  if (lat !== null && lon !== null) return onEarth(lon, lat);
  for (const key of ['computed_geometry', 'geometry']) {
    const geometry = fields[key] as { coordinates?: unknown } | undefined;
    const coordinates = geometry?.coordinates;
    if (Array.isArray(coordinates) && coordinates.length >= 2) {
      const [x, y] = [finite(coordinates[0]), finite(coordinates[1])];
      if (x !== null && y !== null) return onEarth(x, y);
    }
  }
  return null;
}

/**
 * The positions of a collected file's records, for the map: records without a usable position are left out, and a
 * long file is thinned evenly to `limit` points so all of its extent stays visible.
 */
export function collectedPoints(records: unknown, limit = MAX_MAP_POINTS): [number, number][] {
  if (!Array.isArray(records)) return [];
  const points = records.map(recordPoint).filter((point): point is [number, number] => point !== null);
  if (points.length <= limit) return points;
  const step = points.length / limit;
  return Array.from({ length: limit }, (_, i) => points[Math.floor(i * step)]);
}
