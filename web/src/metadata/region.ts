// Regions are closed rings of [longitude, latitude] pairs in WGS84. Every check here runs before anything is sent,
// so a bad region never reaches the metadata program.

export type Ring = [number, number][];
export type RegionMode = 'map-rectangle' | 'map-polygon' | 'bounds' | 'polygon-coordinates';

export const REGION_MODES: readonly RegionMode[] = ['map-rectangle', 'map-polygon', 'bounds', 'polygon-coordinates'];

export const RING_ERROR = '范围需要至少三个有效的 [longitude, latitude] 坐标，使用 WGS84。';
const BOUNDS_ERROR = { zh: '请输入有效的西、南、东、北边界', en: 'Enter valid west, south, east and north bounds.' };
const LATITUDE_ERROR = { zh: '纬度需要在 -85° 至 85° 之间。', en: 'Latitude must be between -85° and 85°.' };
const REGION_FILE_ERROR = {
  zh: '无法识别的范围文件（GeoJSON 多边形或 [west, south, east, north] 数组）。',
  en: 'Unrecognized region file (GeoJSON polygon or [west, south, east, north] array).',
};

export const REGION_FILE_NAME = 'garvik-region.geojson';
export const EARTH_RADIUS_KM = 6371.0088;
export const MAP_LATITUDE_LIMIT = 85;

function pick(texts: { zh: string; en: string }, chinese: boolean): string {
  return chinese ? texts.zh : texts.en;
}

function isPair(value: unknown): value is [number, number] {
  return (
    Array.isArray(value) &&
    value.length === 2 &&
    value.every((n) => typeof n === 'number' && Number.isFinite(n)) &&
    Math.abs(value[0]) <= 180 &&
    Math.abs(value[1]) <= 90
  );
}

/** The ring as given, or the ring error. A repeated closing point is dropped so it does not count as a corner. */
export function checkRing(value: unknown): Ring {
  if (!Array.isArray(value) || !value.every(isPair)) throw new Error(RING_ERROR);
  const ring = value.map(([lon, lat]) => [lon, lat] as [number, number]);
  if (ring.length > 1) {
    const [first, last] = [ring[0], ring[ring.length - 1]];
    if (first[0] === last[0] && first[1] === last[1]) ring.pop();
  }
  if (ring.length < 3) throw new Error(RING_ERROR);
  return ring;
}

/** The rectangle of four typed bounds; blank or non-numeric texts and empty ranges are refused. */
export function boundsRing(texts: BoundsTexts, chinese: boolean): Ring {
  const parse = (text: string) => (text.trim() === '' ? NaN : Number(text));
  const [w, s, e, n] = [texts.west, texts.south, texts.east, texts.north].map(parse);
  const ok =
    [w, s, e, n].every(Number.isFinite) && w < e && s < n && w >= -180 && e <= 180 && s >= -90 && n <= 90;
  if (!ok) throw new Error(pick(BOUNDS_ERROR, chinese));
  return rectangleRing(w, s, e, n);
}

export type BoundsTexts = { west: string; south: string; east: string; north: string };

/**
 * What four bounds boxes mean as they are being typed: no region until all four hold text, then the rectangle, or
 * the bounds error once all four are filled and do not make one.
 */
export function typedBoundsRegion(texts: BoundsTexts, chinese: boolean): { region: Ring | null; error: string | null } {
  if (Object.values(texts).some((text) => text.trim() === '')) return { region: null, error: null };
  try {
    return { region: boundsRing(texts, chinese), error: null };
  } catch (error) {
    return { region: null, error: (error as Error).message };
  }
}

export function rectangleRing(west: number, south: number, east: number, north: number): Ring {
  return [[west, south], [east, south], [east, north], [west, north]];
}

/** The ring typed as a JSON array of pairs. */
export function parseRingText(text: string): Ring {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(RING_ERROR);
  }
  return checkRing(value);
}

/** A map click is refused outside the latitudes the web map projection can show. */
export function checkMapLatitude(latitude: number, chinese: boolean): void {
  if (!(Math.abs(latitude) <= MAP_LATITUDE_LIMIT)) throw new Error(pick(LATITUDE_ERROR, chinese));
}

/** Area on the sphere of the authalic radius, in km²; 0 for fewer than three points. */
export function ringAreaKm2(ring: Ring): number {
  if (ring.length < 3) return 0;
  const rad = Math.PI / 180;
  let sum = 0;
  for (let i = 0; i < ring.length; i++) {
    const [l1, p1] = ring[i];
    const [l2, p2] = ring[(i + 1) % ring.length];
    sum += (l2 - l1) * rad * (2 + Math.sin(p1 * rad) + Math.sin(p2 * rad));
  }
  return Math.abs((sum * EARTH_RADIUS_KM * EARTH_RADIUS_KM) / 2);
}

export function ringBounds(ring: Ring): [number, number, number, number] {
  const lons = ring.map((p) => p[0]);
  const lats = ring.map((p) => p[1]);
  return [Math.min(...lons), Math.min(...lats), Math.max(...lons), Math.max(...lats)];
}

function closed(ring: Ring): Ring {
  return [...ring, ring[0]];
}

/** The region file: a FeatureCollection with the one polygon, two-space indented. */
export function regionFileText(ring: Ring, now: Date): string {
  const collection = {
    type: 'FeatureCollection',
    features: [
      {
        type: 'Feature',
        properties: { generator: 'Garvik', createdAt: now.toISOString() },
        geometry: { type: 'Polygon', coordinates: [closed(ring)] },
      },
    ],
  };
  return `${JSON.stringify(collection, null, 2)}\n`;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function polygonOuterRing(value: unknown): unknown {
  if (!isObject(value)) return undefined;
  if (value.type === 'FeatureCollection' && Array.isArray(value.features) && value.features.length > 0) {
    return polygonOuterRing(value.features[0]);
  }
  if (value.type === 'Feature') return polygonOuterRing(value.geometry);
  if (value.type === 'Polygon' && Array.isArray(value.coordinates)) return value.coordinates[0];
  if (value.type === 'MultiPolygon' && Array.isArray(value.coordinates) && Array.isArray(value.coordinates[0])) {
    return value.coordinates[0][0];
  }
  return undefined;
}

/** Reads a region file: a GeoJSON polygon (its outer ring) or a [west, south, east, north] array. */
export function readRegionFile(text: string, chinese: boolean): Ring {
  const refuse = () => new Error(pick(REGION_FILE_ERROR, chinese));
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw refuse();
  }
  if (Array.isArray(value) && value.length === 4 && value.every((n) => typeof n === 'number')) {
    const [w, s, e, n] = value as number[];
    return boundsRing({ west: String(w), south: String(s), east: String(e), north: String(n) }, chinese);
  }
  const outer = polygonOuterRing(value);
  if (outer === undefined) throw refuse();
  return checkRing(outer);
}
