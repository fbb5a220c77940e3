// The Mapillary images the fake Graph API serves in the browser tests: a diagonal of six around the map's first
// view (latitude 30, longitude 10), so a rectangle drawn around the map's centre holds them all.

export const GRAPH_TOKEN = 'browser-test-token';

export const GRAPH_IMAGES = Array.from({ length: 6 }, (_, i) => ({
  id: String(7100000000000001 + i),
  lon: Number((10 + i * 0.1).toFixed(1)),
  lat: Number((30 + i * 0.1).toFixed(1)),
}));
