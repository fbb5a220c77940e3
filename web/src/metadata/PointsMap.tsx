import { useEffect, useRef } from 'react';
import L from 'leaflet';
import 'leaflet/dist/leaflet.css';
import type { StoredValues } from '../storage/kv';
import { KEYS } from '../storage/keys';
import { readMapView, storedMapView } from '../storage/launch';
import { checkMapLatitude, rectangleRing, type Ring } from './region';

export const TILE_URL = 'https://tile.openstreetmap.org/{z}/{x}/{y}.png';
export const TILE_ATTRIBUTION = '© OpenStreetMap contributors';

/**
 * The project map: the region, and the points a preview keeps. Points go on a canvas layer so a few thousand of
 * them stay cheap. The view the user leaves the map at is stored and comes back next time.
 */
export type DrawMode = 'rectangle' | 'polygon' | null;

export interface DrawProps {
  mode: DrawMode;
  chinese: boolean;
  /** A finished shape: a rectangle after its second corner, a polygon from its third point on. */
  onShape: (ring: Ring) => void;
  onRefused: (message: string) => void;
}

export function PointsMap(props: {
  values: StoredValues;
  region: Ring | null;
  points: [number, number][];
  /** GeoJSON outline drawn dashed around the points, e.g. a shape filter's buffer. */
  outline?: unknown;
  draw?: DrawProps;
}) {
  const holder = useRef<HTMLDivElement>(null);
  const draft = useRef<Ring>([]);
  const draw = useRef(props.draw);
  draw.current = props.draw;
  const map = useRef<L.Map | null>(null);
  const layers = useRef<L.LayerGroup | null>(null);
  // The region outline is an SVG path of its own (the points share a canvas), so it can be found on the page.
  const outlineRenderer = useRef<L.Renderer | null>(null);
  // The last shape drawn here: the map already shows it, so it is not brought into view again.
  const drawn = useRef<Ring | null>(null);
  // The region last brought into view, by content: a caller may hand the same region anew on every render.
  const shown = useRef('');

  useEffect(() => {
    if (!holder.current) return undefined;
    const [lat, lon, zoom] = readMapView(props.values.readJson(KEYS.sessionMapView));
    const created = L.map(holder.current, { preferCanvas: true }).setView([lat, lon], zoom);
    L.tileLayer(TILE_URL, { maxZoom: 19, attribution: TILE_ATTRIBUTION }).addTo(created);
    created.on('moveend', () => {
      const center = created.getCenter();
      props.values.writeJson(KEYS.sessionMapView, storedMapView([center.lat, center.lng, created.getZoom()]));
    });
    created.on('click', (event: L.LeafletMouseEvent) => {
      const current = draw.current;
      if (!current?.mode) return;
      try {
        checkMapLatitude(event.latlng.lat, current.chinese);
      } catch (error) {
        current.onRefused((error as Error).message);
        return;
      }
      const point: [number, number] = [L.Util.wrapNum(event.latlng.lng, [-180, 180], true), event.latlng.lat];
      if (current.mode === 'rectangle') {
        if (draft.current.length === 0) {
          draft.current = [point];
          return;
        }
        const [[lon, lat]] = draft.current;
        draft.current = [];
        if (lon === point[0] || lat === point[1]) return;
        drawn.current = rectangleRing(Math.min(lon, point[0]), Math.min(lat, point[1]), Math.max(lon, point[0]), Math.max(lat, point[1]));
        current.onShape(drawn.current);
      } else {
        draft.current = [...draft.current, point];
        if (draft.current.length >= 3) {
          drawn.current = draft.current;
          current.onShape(draft.current);
        }
      }
    });
    map.current = created;
    outlineRenderer.current = L.svg();
    layers.current = L.layerGroup().addTo(created);
    return () => {
      created.remove();
      map.current = null;
    };
    // The map is made once; its content follows the props below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const group = layers.current;
    if (!group) return;
    group.clearLayers();
    const region = props.region && props.region.length >= 3 ? L.polygon(props.region.map(([lon, lat]) => [lat, lon] as L.LatLngTuple), {
      weight: 2,
      fill: false,
      className: 'pm-region',
      renderer: outlineRenderer.current ?? undefined,
    }) : null;
    region?.addTo(group);
    if (isGeoJson(props.outline)) {
      L.geoJSON(props.outline, { style: { weight: 2, dashArray: '6 4', fill: false, className: 'pm-outline' } }).addTo(group);
    }
    for (const [lon, lat] of props.points) {
      L.circleMarker([lat, lon], { radius: 3, weight: 0, fillOpacity: 0.8, className: 'pm-point' }).addTo(group);
    }
    // New preview points are what the user wants to look at; a region drawn here is left where the user drew it,
    // and one typed, loaded or opened elsewhere is brought into view.
    if (props.points.length > 0 && map.current) {
      map.current.fitBounds(L.latLngBounds(props.points.map(([lon, lat]) => [lat, lon] as L.LatLngTuple)).pad(0.2), { maxZoom: 17 });
    } else if (region && map.current) {
      const key = JSON.stringify(props.region);
      if (key !== shown.current && props.region !== drawn.current) map.current.fitBounds(region.getBounds().pad(0.2), { maxZoom: 17 });
      shown.current = key;
    } else if (!region) {
      shown.current = '';
    }
  }, [props.region, props.points, props.outline]);

  // A new mode, or a region set from elsewhere, starts the next drawing afresh.
  useEffect(() => {
    if (props.region === null || props.region !== draft.current) draft.current = [];
  }, [props.draw?.mode, props.region]);

  // Leaflet adds its own classes to the holder, so React must never rewrite its className: state goes in data-*.
  return (
    <div
      ref={holder}
      className="pm-map"
      data-drawing={props.draw?.mode ?? ''}
      data-region={props.region && props.region.length >= 3 ? 'yes' : 'no'}
      data-points={props.points.length}
      data-outline={isGeoJson(props.outline) ? 'yes' : 'no'}
    />
  );
}

function isGeoJson(value: unknown): value is GeoJSON.GeoJsonObject {
  return typeof value === 'object' && value !== null && typeof (value as { type?: unknown }).type === 'string';
}
