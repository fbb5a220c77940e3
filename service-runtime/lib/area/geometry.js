// Polygons and the probe grid of an area job. Everything here is a pure function of its input, so a job that is
// resumed after a restart plans exactly the probes it planned before and its checkpoint still lines up.
//
// Coordinates are degrees; the grid is laid out in a local equirectangular frame around the polygon's middle
// latitude, which keeps the spacing within a fraction of a percent for areas a metadata job can cover.

const METERS_PER_DEGREE_LAT = 111_320;
/** Probes along each side of a coverage cell: cells are the unit of the coverage report and of tile plans. */
export const PROBES_PER_CELL_SIDE = 8;

export class GeometryError extends Error {}

const samePoint = (a, b) => a.lat === b.lat && a.lng === b.lng;

/**
 * The polygon as a ring without its closing point and without repeated consecutive points. Throws GeometryError
 * when fewer than three distinct corners remain or the outline crosses itself.
 */
export function normalizePolygon(points) {
  const ring = [];
  for (const point of points) {
    if (ring.length === 0 || !samePoint(ring[ring.length - 1], point)) ring.push({ lat: point.lat, lng: point.lng });
  }
  while (ring.length > 1 && samePoint(ring[0], ring[ring.length - 1])) ring.pop();
  if (ring.length < 3) throw new GeometryError('Area requires at least three distinct coordinates.');
  if (crossesItself(ring)) throw new GeometryError('Area polygon must not cross itself.');
  if (Math.abs(signedArea(ring)) === 0) throw new GeometryError('Area polygon must enclose an area.');
  return ring;
}

function signedArea(ring) {
  let sum = 0;
  for (let i = 0; i < ring.length; i += 1) {
    const a = ring[i];
    const b = ring[(i + 1) % ring.length];
    sum += a.lng * b.lat - b.lng * a.lat;
  }
  return sum / 2;
}

const orientation = (a, b, c) => Math.sign((b.lng - a.lng) * (c.lat - a.lat) - (b.lat - a.lat) * (c.lng - a.lng));

function onSegment(a, b, p) {
  return (
    Math.min(a.lng, b.lng) <= p.lng &&
    p.lng <= Math.max(a.lng, b.lng) &&
    Math.min(a.lat, b.lat) <= p.lat &&
    p.lat <= Math.max(a.lat, b.lat)
  );
}

/** True when the closed segments ab and cd share a point (touching counts). */
export function segmentsIntersect(a, b, c, d) {
  const o1 = orientation(a, b, c);
  const o2 = orientation(a, b, d);
  const o3 = orientation(c, d, a);
  const o4 = orientation(c, d, b);
  if (o1 !== o2 && o3 !== o4) return true;
  return (
    (o1 === 0 && onSegment(a, b, c)) ||
    (o2 === 0 && onSegment(a, b, d)) ||
    (o3 === 0 && onSegment(c, d, a)) ||
    (o4 === 0 && onSegment(c, d, b))
  );
}

export function crossesItself(ring) {
  const n = ring.length;
  for (let i = 0; i < n; i += 1) {
    const a = ring[i];
    const b = ring[(i + 1) % n];
    for (let j = i + 1; j < n; j += 1) {
      // Neighbouring edges share a corner by construction.
      if (j === i + 1 || (i === 0 && j === n - 1)) continue;
      if (segmentsIntersect(a, b, ring[j], ring[(j + 1) % n])) return true;
    }
  }
  return false;
}

/** Even-odd rule; a point exactly on the outline may fall either way. */
export function pointInPolygon(point, ring) {
  let inside = false;
  for (let i = 0, j = ring.length - 1; i < ring.length; j = i, i += 1) {
    const a = ring[i];
    const b = ring[j];
    if (a.lat > point.lat !== b.lat > point.lat) {
      const lngAt = ((b.lng - a.lng) * (point.lat - a.lat)) / (b.lat - a.lat) + a.lng;
      if (point.lng < lngAt) inside = !inside;
    }
  }
  return inside;
}

function boundsOf(ring) {
  return {
    south: Math.min(...ring.map((p) => p.lat)),
    north: Math.max(...ring.map((p) => p.lat)),
    west: Math.min(...ring.map((p) => p.lng)),
    east: Math.max(...ring.map((p) => p.lng)),
  };
}

function rectangleTouchesPolygon(rect, ring) {
  const center = { lat: (rect.south + rect.north) / 2, lng: (rect.west + rect.east) / 2 };
  if (pointInPolygon(center, ring)) return true;
  if (ring.some((p) => p.lat >= rect.south && p.lat <= rect.north && p.lng >= rect.west && p.lng <= rect.east)) {
    return true;
  }
  const corners = [
    { lat: rect.south, lng: rect.west },
    { lat: rect.south, lng: rect.east },
    { lat: rect.north, lng: rect.east },
    { lat: rect.north, lng: rect.west },
  ];
  for (let i = 0; i < ring.length; i += 1) {
    const a = ring[i];
    const b = ring[(i + 1) % ring.length];
    for (let k = 0; k < 4; k += 1) if (segmentsIntersect(a, b, corners[k], corners[(k + 1) % 4])) return true;
  }
  return false;
}

const clampLat = (v) => Math.max(-90, Math.min(90, v));
const clampLng = (v) => Math.max(-180, Math.min(180, v));

/**
 * The grid of a ring: probe rows and columns `spacingMeters` apart, cells of PROBES_PER_CELL_SIDE probes a side.
 * `maxGridPoints` bounds the work before any probe is enumerated.
 */
export function gridFrame(ring, spacingMeters, maxGridPoints) {
  const bounds = boundsOf(ring);
  const middle = ((bounds.south + bounds.north) / 2) * (Math.PI / 180);
  const dLat = spacingMeters / METERS_PER_DEGREE_LAT;
  const dLng = spacingMeters / (METERS_PER_DEGREE_LAT * Math.max(Math.cos(middle), 0.01));
  const rows = Math.max(1, Math.ceil((bounds.north - bounds.south) / dLat));
  const columns = Math.max(1, Math.ceil((bounds.east - bounds.west) / dLng));
  if (rows * columns > maxGridPoints) {
    throw new GeometryError(`Area is too large for a probe spacing of ${spacingMeters} meters.`);
  }
  return { bounds, dLat, dLng, rows, columns };
}

function cellOf(frame, point) {
  const row = Math.floor((point.lat - frame.bounds.south) / frame.dLat / PROBES_PER_CELL_SIDE);
  const column = Math.floor((point.lng - frame.bounds.west) / frame.dLng / PROBES_PER_CELL_SIDE);
  // A seed on the northern or eastern edge belongs to the last cell, not to one past it.
  const lastRow = Math.ceil(frame.rows / PROBES_PER_CELL_SIDE) - 1;
  const lastColumn = Math.ceil(frame.columns / PROBES_PER_CELL_SIDE) - 1;
  return { row: Math.min(lastRow, Math.max(0, row)), column: Math.min(lastColumn, Math.max(0, column)) };
}

const cellId = (row, column) => `r${row}c${column}`;

/**
 * The probes and coverage cells of a polygon, in a fixed order: grid probes row by row from the south-west, then the
 * seed points that lie inside the polygon. Cells are every grid cell that touches the polygon, row by row, each
 * with its planned probe count (0 for a sliver that no probe falls into). Throws GeometryError when more than
 * `maxProbes` probes would be planned.
 */
export function planArea(points, spacingMeters, { seedPoints = [], maxProbes }) {
  const ring = normalizePolygon(points);
  const frame = gridFrame(ring, spacingMeters, maxProbes * 64);
  const probes = [];
  const addProbe = (lat, lng, source) => {
    if (probes.length >= maxProbes) {
      throw new GeometryError(`Area needs more than ${maxProbes} probes; use a larger search distance.`);
    }
    const cell = cellOf(frame, { lat, lng });
    probes.push({ index: probes.length, lat, lng, source, cellId: cellId(cell.row, cell.column) });
  };
  for (let i = 0; i < frame.rows; i += 1) {
    const lat = frame.bounds.south + (i + 0.5) * frame.dLat;
    for (let j = 0; j < frame.columns; j += 1) {
      const lng = frame.bounds.west + (j + 0.5) * frame.dLng;
      if (pointInPolygon({ lat, lng }, ring)) addProbe(lat, lng, 'grid');
    }
  }
  const seen = new Set();
  for (const seed of seedPoints) {
    const key = `${seed.lat},${seed.lng}`;
    if (seen.has(key) || !pointInPolygon(seed, ring)) continue;
    seen.add(key);
    addProbe(seed.lat, seed.lng, 'seed');
  }

  const planned = new Map();
  for (const probe of probes) planned.set(probe.cellId, (planned.get(probe.cellId) ?? 0) + 1);
  const side = PROBES_PER_CELL_SIDE;
  const cellRows = Math.ceil(frame.rows / side);
  const cellColumns = Math.ceil(frame.columns / side);
  const cells = [];
  for (let row = 0; row < cellRows; row += 1) {
    for (let column = 0; column < cellColumns; column += 1) {
      const id = cellId(row, column);
      const bounds = {
        south: clampLat(frame.bounds.south + row * side * frame.dLat),
        west: clampLng(frame.bounds.west + column * side * frame.dLng),
        north: clampLat(frame.bounds.south + (row + 1) * side * frame.dLat),
        east: clampLng(frame.bounds.west + (column + 1) * side * frame.dLng),
      };
      if (!planned.has(id) && !rectangleTouchesPolygon(bounds, ring)) continue;
      cells.push({
        cellId: id,
        row,
        column,
        bounds,
        center: { lat: (bounds.south + bounds.north) / 2, lng: (bounds.west + bounds.east) / 2 },
        plannedProbes: planned.get(id) ?? 0,
      });
    }
  }
  return { ring, probes, cells, cellSideMeters: spacingMeters * side, rows: frame.rows, columns: frame.columns };
}
