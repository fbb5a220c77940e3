import { describe, expect, it } from 'vitest';
import {
  boundsRing,
  typedBoundsRegion,
  checkMapLatitude,
  parseRingText,
  readRegionFile,
  regionFileText,
  RING_ERROR,
  ringAreaKm2,
} from './region';

const BOUNDS_EN = 'Enter valid west, south, east and north bounds.';

describe('region checks', () => {
  it.each([
    ['two points', '[[0,0],[1,1]]'],
    ['three points, one repeated as the closing point', '[[0,0],[1,1],[0,0]]'],
    ['longitude beyond 180', '[[0,0],[181,1],[1,0]]'],
    ['latitude beyond 90', '[[0,0],[1,91],[1,0]]'],
    ['a point of three numbers', '[[0,0,0],[1,1],[1,0]]'],
    ['text coordinates', '[["0","0"],[1,1],[1,0]]'],
    ['not JSON', '[[0,0],'],
  ])('refuses %s', (_, text) => {
    expect(() => parseRingText(text)).toThrow(RING_ERROR);
  });

  it('accepts a triangle and drops the repeated closing point', () => {
    expect(parseRingText('[[0,0],[1,0],[1,1],[0,0]]')).toEqual([[0, 0], [1, 0], [1, 1]]);
  });

  it.each([
    ['west equal to east', { west: '10', south: '0', east: '10', north: '1' }],
    ['south above north', { west: '0', south: '2', east: '1', north: '1' }],
    ['a blank bound', { west: '', south: '0', east: '1', north: '1' }],
    ['text', { west: 'x', south: '0', east: '1', north: '1' }],
  ])('refuses bounds with %s', (_, texts) => {
    expect(() => boundsRing(texts, false)).toThrow(BOUNDS_EN);
    expect(() => boundsRing(texts, true)).toThrow('请输入有效的西、南、东、北边界');
  });

  it.each([
    ['nothing typed', { west: '', south: '', east: '', north: '' }, null, null],
    ['three of four typed', { west: '8.5', south: '47.1', east: '8.6', north: ' ' }, null, null],
    ['all four making a box', { west: '8.5', south: '47.1', east: '8.6', north: '47.2' }, [[8.5, 47.1], [8.6, 47.1], [8.6, 47.2], [8.5, 47.2]], null],
    ['all four, east of west missing', { west: '10', south: '0', east: '10', north: '1' }, null, BOUNDS_EN],
  ])('typed bounds with %s', (_name, texts, region, error) => {
    expect(typedBoundsRegion(texts, false)).toEqual({ region, error });
  });

  it('turns bounds into a rectangle', () => {
    expect(boundsRing({ west: '-1.5', south: '2', east: '3', north: '4' }, false)).toEqual([
      [-1.5, 2], [3, 2], [3, 4], [-1.5, 4],
    ]);
  });

  it('refuses map clicks beyond 85° latitude', () => {
    expect(() => checkMapLatitude(85, false)).not.toThrow();
    expect(() => checkMapLatitude(-85.01, false)).toThrow('Latitude must be between -85° and 85°.');
    expect(() => checkMapLatitude(86, true)).toThrow('纬度需要在 -85° 至 85° 之间。');
  });
});

describe('region area', () => {
  it.each([
    // A 1°×1° cell at the equator: R²·Δλ·(sin φ2 − sin φ1).
    ['1° cell at the equator', [[0, 0], [1, 0], [1, 1], [0, 1]], 12363.6],
    ['the same cell drawn the other way round', [[0, 0], [0, 1], [1, 1], [1, 0]], 12363.6],
    ['1° cell at 60° north', [[0, 60], [1, 60], [1, 61], [0, 61]], 6088.4],
    ['two points', [[0, 0], [1, 1]], 0],
  ] as [string, [number, number][], number][])('%s', (_, ring, km2) => {
    expect(ringAreaKm2(ring)).toBeCloseTo(km2, 0);
  });
});

describe('region files', () => {
  const ring: [number, number][] = [[1, 2], [3, 2], [3, 4]];

  it('writes a FeatureCollection that reads back to the same ring', () => {
    const text = regionFileText(ring, new Date('2026-01-02T03:04:05Z'));
    expect(text).toContain('\n  "type": "FeatureCollection"');
    const parsed = JSON.parse(text);
    expect(parsed.features[0].properties).toEqual({ generator: 'Garvik', createdAt: '2026-01-02T03:04:05.000Z' });
    expect(parsed.features[0].geometry.coordinates[0]).toEqual([...ring, ring[0]]);
    expect(readRegionFile(text, false)).toEqual(ring);
  });

  it('reads a bare polygon and a bounds array', () => {
    expect(readRegionFile('{"type":"Polygon","coordinates":[[[1,2],[3,2],[3,4],[1,2]]]}', false)).toEqual(ring);
    expect(readRegionFile('[0, 1, 2, 3]', false)).toEqual([[0, 1], [2, 1], [2, 3], [0, 3]]);
  });

  it.each([['{"type":"Point","coordinates":[1,2]}'], ['[1,2,3]'], ['not json'], ['{}']])('refuses %s', (text) => {
    expect(() => readRegionFile(text, false)).toThrow(
      'Unrecognized region file (GeoJSON polygon or [west, south, east, north] array).',
    );
  });
});
