import { describe, expect, it } from 'vitest';
import { collectedPoints, collectTarget } from './collected';

describe('where collected metadata is saved', () => {
  const folder = '/home/u/Garvik/workspace/metadata';
  it.each([
    ['a bare name gets the proposed folder and .json', 'myarea', `${folder}/myarea.json`],
    ['a proposed name stays as it is', `${folder}/garvik-metadata-2025-01-02.json`, `${folder}/garvik-metadata-2025-01-02.json`],
    ['an upper-case .JSON counts as JSON', '/srv/Area.JSON', '/srv/Area.JSON'],
    ['a relative name lies in the proposed folder', ' north/area ', `${folder}/north/area.json`],
    ['an unknown extension is kept, with .json after it', '/srv/area.v2', '/srv/area.v2.json'],
    ['a dot file is a name, not an extension', '/srv/.area', '/srv/.area.json'],
    ['a Windows path', 'C:\\data\\area', 'C:\\data\\area.json'],
  ])('%s', (_name, typed, path) => {
    expect(collectTarget(typed, folder)).toEqual({ path });
  });

  it.each(['/srv/area.csv', '/srv/area.txt', 'area.jsonl', '/srv/area.GeoJSON'])('refuses %s, which the Download view would read as another format', (typed) => {
    expect(collectTarget(typed, folder)).toEqual({ refused: 'otherFormat' });
  });

  it('refuses a partial name when no folder was proposed, and takes a full one', () => {
    expect(collectTarget('area', '')).toEqual({ refused: 'notFull' });
    expect(collectTarget('/srv/area', '')).toEqual({ path: '/srv/area.json' });
  });
});

describe('collected records on the map', () => {
  it('takes latitude and longitude, else the computed geometry, else the geometry, and skips the rest', () => {
    const records = [
      { panoId: 'A', latitude: 47.1, longitude: 8.5 },
      { id: '1', computed_geometry: { type: 'Point', coordinates: [10.1, 30.1] }, geometry: { coordinates: [0, 0] } },
      { id: '2', geometry: { type: 'Point', coordinates: [10.2, 30.2] } },
      { id: '3', latitude: '47.2', longitude: '8.6' },
      { id: 'none' },
      { id: 'off the earth', latitude: 95, longitude: 8 },
      { id: 'half', geometry: { coordinates: [10] } },
      null,
      'text',
    ];
    expect(collectedPoints(records)).toEqual([[8.5, 47.1], [10.1, 30.1], [10.2, 30.2], [8.6, 47.2]]);
  });

  it('answers nothing for a file that is not an array', () => {
    expect(collectedPoints({ features: [] })).toEqual([]);
  });

  it('thins a long file evenly, keeping its first point and its far end in view', () => {
    const records = Array.from({ length: 10 }, (_, i) => ({ latitude: i, longitude: 0 }));
    expect(collectedPoints(records, 4).map(([, lat]) => lat)).toEqual([0, 2, 5, 7]);
  });
});
