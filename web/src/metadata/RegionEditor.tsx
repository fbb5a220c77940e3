import { useId, useState } from 'react';
import { fileUrl } from '../shell/invoke';
import { errorText } from '../shell/errors';
import {
  type BoundsTexts,
  parseRingText,
  readRegionFile,
  REGION_MODES,
  type RegionMode,
  type Ring,
  ringAreaKm2,
  typedBoundsRegion,
} from './region';

export interface RegionTexts {
  region: string;
  modes: Record<RegionMode, string>;
  west: string;
  south: string;
  east: string;
  north: string;
  longitude: string;
  latitude: string;
  apply: string;
  clear: string;
  regionFile: string;
  loadRegion: string;
  area: string;
  drawHint: string;
}

/** Reads a region file on the server through the file URL the host gives for it. */
async function fetchRegionFile(path: string, chinese: boolean): Promise<Ring> {
  const response = await fetch(fileUrl(path));
  if (!response.ok) throw new Error(`${response.status} ${path}`);
  return readRegionFile(await response.text(), chinese);
}

// The bounds boxes laid out as on a map: north above, south below, west and east either side.
const BOUND_SIDES = [
  ['north', 'latitude'],
  ['west', 'longitude'],
  ['east', 'longitude'],
  ['south', 'latitude'],
] as const;

/**
 * The region typed as bounds or coordinates, or loaded from a file; drawing on the map happens in the map, which
 * hands each finished shape up through the same `onRegion`. Typed bounds are the region as soon as they make one,
 * so whatever uses the region next (a fetch, a collection) takes what the boxes show.
 */
export function RegionEditor(props: {
  mode: RegionMode;
  onMode: (mode: RegionMode) => void;
  region: Ring | null;
  onRegion: (region: Ring | null) => void;
  chinese: boolean;
  texts: RegionTexts;
}) {
  const t = props.texts;
  const [bounds, setBounds] = useState<BoundsTexts>({ west: '', south: '', east: '', north: '' });
  const [coordinates, setCoordinates] = useState('');
  const [filePath, setFilePath] = useState('');
  const [error, setError] = useState<string | null>(null);
  const fileId = useId();

  const take = (make: () => Ring) => {
    try {
      props.onRegion(make());
      setError(null);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const typeBound = (side: keyof BoundsTexts, text: string) => {
    const next = { ...bounds, [side]: text };
    setBounds(next);
    const typed = typedBoundsRegion(next, props.chinese);
    props.onRegion(typed.region);
    setError(typed.error);
  };

  // Typed bounds are the region: clearing the region empties their boxes too.
  const clear = () => {
    setBounds({ west: '', south: '', east: '', north: '' });
    setError(null);
    props.onRegion(null);
  };

  const chooseMode = (mode: RegionMode) => {
    props.onMode(mode);
    // Bounds typed before, in this mode, are the region again when it comes back to it.
    const typed = mode === 'bounds' ? typedBoundsRegion(bounds, props.chinese).region : null;
    if (typed) take(() => typed);
  };

  return (
    <div className="pv-region">
      <label className="pv-field">
        <span>{t.region}</span>
        <select name="region-mode" value={props.mode} onChange={(e) => chooseMode(e.target.value as RegionMode)}>
          {REGION_MODES.map((mode) => <option key={mode} value={mode}>{t.modes[mode]}</option>)}
        </select>
      </label>
      {props.mode === 'bounds' && (
        <div className="pv-bounds">
          {BOUND_SIDES.map(([side, axis]) => (
            <label key={side} className={`pv-field pv-bound pv-bound--${side}`}>
              <span>{t[side]}</span>
              <input
                name={`bound-${side}`}
                inputMode="decimal"
                placeholder={t[axis]}
                value={bounds[side]}
                onChange={(e) => typeBound(side, e.target.value)}
              />
            </label>
          ))}
        </div>
      )}
      {props.mode === 'polygon-coordinates' && (
        <div className="pv-row">
          <textarea name="region-coordinates" value={coordinates} onChange={(e) => setCoordinates(e.target.value)} placeholder="[[lon, lat], …]" />
          <button type="button" onClick={() => take(() => parseRingText(coordinates))}>{t.apply}</button>
        </div>
      )}
      {(props.mode === 'map-rectangle' || props.mode === 'map-polygon') && <p className="muted">{t.drawHint}</p>}
      <div className="pv-field">
        <label htmlFor={fileId}>{t.regionFile}</label>
        <div className="pv-row">
          <input id={fileId} className="pv-grow" value={filePath} onChange={(e) => setFilePath(e.target.value)} />
          <button
            type="button"
            disabled={!filePath.trim()}
            onClick={() =>
              void fetchRegionFile(filePath.trim(), props.chinese).then(
                (ring) => take(() => ring),
                (failure) => setError(errorText(failure)),
              )
            }
          >
            {t.loadRegion}
          </button>
        </div>
      </div>
      <div className="pv-row pv-row--spread">
        {props.region ? (
          <p className="pv-area" data-testid="region-area">
            {t.area}: {ringAreaKm2(props.region).toFixed(2)} km²
          </p>
        ) : (
          <span />
        )}
        <button type="button" className="pv-quiet" disabled={!props.region} onClick={clear}>{t.clear}</button>
      </div>
      {error && <p className="pv-error" data-testid="region-error">{error}</p>}
    </div>
  );
}
