import { useState } from 'react';
import { fileUrl } from '../shell/invoke';
import { errorText } from '../shell/errors';
import {
  boundsRing,
  parseRingText,
  readRegionFile,
  REGION_MODES,
  type RegionMode,
  type Ring,
  ringAreaKm2,
} from './region';

export interface RegionTexts {
  region: string;
  modes: Record<RegionMode, string>;
  west: string;
  south: string;
  east: string;
  north: string;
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

/**
 * The region typed as bounds or coordinates, or loaded from a file; drawing on the map happens in the map, which
 * hands each finished shape up through the same `onRegion`.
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
  const [bounds, setBounds] = useState({ west: '', south: '', east: '', north: '' });
  const [coordinates, setCoordinates] = useState('');
  const [filePath, setFilePath] = useState('');
  const [error, setError] = useState<string | null>(null);

  const take = (make: () => Ring) => {
    try {
      props.onRegion(make());
      setError(null);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  return (
    <div className="pv-region">
      <label className="pv-field">
        <span>{t.region}</span>
        <select name="region-mode" value={props.mode} onChange={(e) => props.onMode(e.target.value as RegionMode)}>
          {REGION_MODES.map((mode) => <option key={mode} value={mode}>{t.modes[mode]}</option>)}
        </select>
      </label>
      {props.mode === 'bounds' && (
        <div className="pv-row">
          {(['west', 'south', 'east', 'north'] as const).map((side) => (
            <input
              key={side}
              name={`bound-${side}`}
              aria-label={t[side]}
              placeholder={t[side]}
              size={8}
              value={bounds[side]}
              onChange={(e) => setBounds({ ...bounds, [side]: e.target.value })}
            />
          ))}
          <button type="button" onClick={() => take(() => boundsRing(bounds, props.chinese))}>{t.apply}</button>
        </div>
      )}
      {props.mode === 'polygon-coordinates' && (
        <div className="pv-row">
          <textarea name="region-coordinates" value={coordinates} onChange={(e) => setCoordinates(e.target.value)} placeholder="[[lon, lat], …]" />
          <button type="button" onClick={() => take(() => parseRingText(coordinates))}>{t.apply}</button>
        </div>
      )}
      {(props.mode === 'map-rectangle' || props.mode === 'map-polygon') && <p className="muted">{t.drawHint}</p>}
      <div className="pv-row">
        <input aria-label={t.regionFile} placeholder={t.regionFile} value={filePath} onChange={(e) => setFilePath(e.target.value)} />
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
        <button type="button" disabled={!props.region} onClick={() => props.onRegion(null)}>{t.clear}</button>
      </div>
      {props.region && (
        <p data-testid="region-area">
          {t.area}: {ringAreaKm2(props.region).toFixed(2)} km²
        </p>
      )}
      {error && <p className="pv-error" data-testid="region-error">{error}</p>}
    </div>
  );
}
