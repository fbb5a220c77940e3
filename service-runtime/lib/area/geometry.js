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
 * when fewer than three distinct corners remain. Linear in the points: the outline's shape is checked by checkOutline.
 */
export function ringOf(points) {
  const ring = [];
  for (const point of points) {
    if (ring.length === 0 || !samePoint(ring[ring.length - 1], point)) ring.push({ lat: point.lat, lng: point.lng });
  }
  while (ring.length > 1 && samePoint(ring[0], ring[ring.length - 1])) ring.pop();
  if (ring.length < 3) throw new GeometryError('Area requires at least three distinct coordinates.');
  return ring;
}

/** Throws GeometryError when the outline crosses itself or encloses nothing. */
export function checkOutline(ring) {
  if (crossesItself(ring)) throw new GeometryError('Area polygon must not cross itself.');
  if (Math.abs(signedArea(ring)) === 0) throw new GeometryError('Area polygon must enclose an area.');
}

export function normalizePolygon(points) {
  const ring = ringOf(points);
  checkOutline(ring);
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

/**
 * Whether two edges that are not neighbours share a point. Edges are swept from west to east and compared only with
 * those whose extent overlaps theirs, which gives the same answer as comparing every pair (segments that meet have
 * overlapping extents) at a fraction of the cost for real outlines.
 */
export function crossesItself(ring) {
  const n = ring.length;
  const edges = ring.map((a, i) => {
    const b = ring[(i + 1) % n];
    return {
      i,
      a,
      b,
      west: Math.min(a.lng, b.lng),
      east: Math.max(a.lng, b.lng),
      south: Math.min(a.lat, b.lat),
      north: Math.max(a.lat, b.lat),
    };
  });
  edges.sort((x, y) => x.west - y.west);
  let active = [];
  for (const edge of edges) {
    active = active.filter((other) => other.east >= edge.west);
    for (const other of active) {
      const [first, second] = edge.i < other.i ? [edge, other] : [other, edge];
      // Neighbouring edges share a corner by construction.
      if (second.i === first.i + 1 || (first.i === 0 && second.i === n - 1)) continue;
      if (other.south > edge.north || edge.south > other.north) continue;
      if (segmentsIntersect(first.a, first.b, second.a, second.b)) return true;
    }
    active.push(edge);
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
  const bounds = { south: Infinity, north: -Infinity, west: Infinity, east: -Infinity };
  for (const { lat, lng } of ring) {
    bounds.south = Math.min(bounds.south, lat);
    bounds.north = Math.max(bounds.north, lat);
    bounds.west = Math.min(bounds.west, lng);
    bounds.east = Math.max(bounds.east, lng);
  }
  return bounds;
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

/** Crossings of grid rows with the outline a plan may compute: beyond it the outline is too detailed to scan. */
export const MAX_ROW_CROSSINGS = 20_000_000;

/** The edges as pointInPolygon walks them, each corner with the one before it, without the flat ones, south first. */
function scanEdges(ring) {
  return ring
    .map((a, i) => {
      const b = ring[(i === 0 ? ring.length : i) - 1];
      return { a, b, low: Math.min(a.lat, b.lat), high: Math.max(a.lat, b.lat) };
    })
    .filter((edge) => edge.low !== edge.high)
    .sort((x, y) => x.low - y.low);
}

/**
 * A function of a latitude (asked in rising order) giving where the outline crosses that parallel, west first, each
 * computed exactly as pointInPolygon computes it: a point is inside when an odd number of crossings lie east of it.
 */
function rowScanner(ring) {
  const edges = scanEdges(ring);
  let next = 0;
  let active = [];
  return (lat) => {
    while (next < edges.length && edges[next].low <= lat) active.push(edges[next++]);
    active = active.filter((edge) => edge.high > lat);
    const crossings = active.map(({ a, b }) => ((b.lng - a.lng) * (lat - a.lat)) / (b.lat - a.lat) + a.lng);
    return crossings.sort((x, y) => x - y);
  };
}

/** For longitudes asked in rising order along one row: whether each is inside, as pointInPolygon would say. */
function insideWalker(crossings) {
  let passed = 0;
  return (lng) => {
    while (passed < crossings.length && crossings[passed] <= lng) passed += 1;
    return (crossings.length - passed) % 2 === 1;
  };
}

/**
 * The limits of a plan that its outline's extent and corners decide, checked in time linear in the corners so a
 * request they refuse costs next to nothing: three distinct corners, a grid of at most `maxProbes` * 64 points, and
 * at most MAX_ROW_CROSSINGS crossings of grid rows to scan. Returns what planning continues from.
 */
export function checkAreaLimits(points, spacingMeters, maxProbes) {
  const ring = ringOf(points);
  const frame = gridFrame(ring, spacingMeters, maxProbes * 64);
  let crossings = 0;
  for (let i = 0; i < ring.length; i += 1) {
    const a = ring[i];
    const b = ring[(i + 1) % ring.length];
    crossings += Math.abs(a.lat - b.lat) / frame.dLat + 1;
  }
  if (crossings > MAX_ROW_CROSSINGS) {
    throw new GeometryError(`Area outline is too detailed for a probe spacing of ${spacingMeters} meters.`);
  }
  return { ring, frame };
}

/**
 * For each coverage cell that holds no probe, the edges that may touch it (with a cell to spare each way, so
 * rounding cannot leave one out): asking only those gives the answer rectangleTouchesPolygon gives over all edges.
 */
function edgesByCell(ring, frame, cellRows, cellColumns) {
  const cellLat = PROBES_PER_CELL_SIDE * frame.dLat;
  const cellLng = PROBES_PER_CELL_SIDE * frame.dLng;
  const { south, west } = frame.bounds;
  const buckets = new Map();
  const clamp01 = (t) => Math.max(0, Math.min(1, t));
  for (let i = 0; i < ring.length; i += 1) {
    const a = ring[i];
    const b = ring[(i + 1) % ring.length];
    const firstRow = Math.max(0, Math.floor((Math.min(a.lat, b.lat) - south) / cellLat) - 1);
    const lastRow = Math.min(cellRows - 1, Math.floor((Math.max(a.lat, b.lat) - south) / cellLat) + 1);
    for (let row = firstRow; row <= lastRow; row += 1) {
      let from = a.lng;
      let to = b.lng;
      if (a.lat !== b.lat) {
        const t0 = clamp01((south + row * cellLat - a.lat) / (b.lat - a.lat));
        const t1 = clamp01((south + (row + 1) * cellLat - a.lat) / (b.lat - a.lat));
        from = a.lng + (b.lng - a.lng) * t0;
        to = a.lng + (b.lng - a.lng) * t1;
      }
      const firstColumn = Math.max(0, Math.floor((Math.min(from, to) - west) / cellLng) - 1);
      const lastColumn = Math.min(cellColumns - 1, Math.floor((Math.max(from, to) - west) / cellLng) + 1);
      for (let column = firstColumn; column <= lastColumn; column += 1) {
        const key = row * cellColumns + column;
        const bucket = buckets.get(key);
        if (bucket) bucket.push(i);
        else buckets.set(key, [i]);
      }
    }
  }
  return buckets;
}

function edgesTouchRectangle(rect, ring, edges) {
  const inside = (p) => p.lat >= rect.south && p.lat <= rect.north && p.lng >= rect.west && p.lng <= rect.east;
  const corners = [
    { lat: rect.south, lng: rect.west },
    { lat: rect.south, lng: rect.east },
    { lat: rect.north, lng: rect.east },
    { lat: rect.north, lng: rect.west },
  ];
  for (const i of edges) {
    const a = ring[i];
    const b = ring[(i + 1) % ring.length];
    if (inside(a) || inside(b)) return true;
    for (let k = 0; k < 4; k += 1) if (segmentsIntersect(a, b, corners[k], corners[(k + 1) % 4])) return true;
  }
  return false;
}

/**
 * The probes and coverage cells of a polygon, in a fixed order: grid probes row by row from the south-west, then the
 * seed points that lie inside the polygon. Cells are every grid cell that touches the polygon, row by row, each
 * with its planned probe count (0 for a sliver that no probe falls into). Throws GeometryError when more than
 * `maxProbes` probes would be planned.
 *
 * Rows are scanned against the edges that cross them rather than every point against every edge; the probes and
 * cells are exactly those the point-by-point tests give, so plans of jobs stored earlier stay the same.
 */
export function planArea(points, spacingMeters, { seedPoints = [], maxProbes }) {
  const { ring, frame } = checkAreaLimits(points, spacingMeters, maxProbes);
  checkOutline(ring);
  const probes = [];
  const addProbe = (lat, lng, source) => {
    if (probes.length >= maxProbes) {
      throw new GeometryError(`Area needs more than ${maxProbes} probes; use a larger search distance.`);
    }
    const cell = cellOf(frame, { lat, lng });
    probes.push({ index: probes.length, lat, lng, source, cellId: cellId(cell.row, cell.column) });
  };
  const probeRow = rowScanner(ring);
  for (let i = 0; i < frame.rows; i += 1) {
    const lat = frame.bounds.south + (i + 0.5) * frame.dLat;
    const crossings = probeRow(lat);
    if (crossings.length === 0) continue;
    const inside = insideWalker(crossings);
    for (let j = 0; j < frame.columns; j += 1) {
      const lng = frame.bounds.west + (j + 0.5) * frame.dLng;
      if (inside(lng)) addProbe(lat, lng, 'grid');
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
  const buckets = edgesByCell(ring, frame, cellRows, cellColumns);
  const centerRow = rowScanner(ring);
  const cells = [];
  for (let row = 0; row < cellRows; row += 1) {
    const south = clampLat(frame.bounds.south + row * side * frame.dLat);
    const north = clampLat(frame.bounds.south + (row + 1) * side * frame.dLat);
    const centerInside = insideWalker(centerRow((south + north) / 2));
    for (let column = 0; column < cellColumns; column += 1) {
      const id = cellId(row, column);
      const bounds = {
        south,
        west: clampLng(frame.bounds.west + column * side * frame.dLng),
        north,
        east: clampLng(frame.bounds.west + (column + 1) * side * frame.dLng),
      };
      const center = { lat: (bounds.south + bounds.north) / 2, lng: (bounds.west + bounds.east) / 2 };
      const edges = buckets.get(row * cellColumns + column) ?? [];
      if (!planned.has(id) && !centerInside(center.lng) && !edgesTouchRectangle(bounds, ring, edges)) continue;
      cells.push({
        cellId: id,
        row,
        column,
        bounds,
        center,
        plannedProbes: planned.get(id) ?? 0,
      });
    }
  }
  return { ring, probes, cells, cellSideMeters: spacingMeters * side, rows: frame.rows, columns: frame.columns };
}
