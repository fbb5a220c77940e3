import { describe, expect, it } from 'vitest';
import { cleanSettings, DEFAULT_SETTINGS } from './settings';

describe('cleanSettings', () => {
  it.each([
    ['zoom', 9, 5],
    ['zoom', 0.4, 1],
    ['zoom', 2.5, 3],
    ['jpegQuality', 49.6, 50],
    ['workers', 1000, 128],
    ['metadataRetries', -3, 0],
    ['requestTimeoutSecs', 121, 120],
    ['resizeWidth', 20000, 13312],
    ['resizeHeight', 0, 1],
    ['resizeWidth', null, null],
    ['namingTemplate', '  {panoid}.jpg  ', '{panoid}.jpg'],
    ['sourceSizeMode', 'auto', 'auto'],
    ['sourceSizeMode', 'fancy', 'manual'],
    ['mapillaryImageSize', 'original', 'original'],
  ])('reads %s %j as %j', (field, value, expected) => {
    const { settings, warnings } = cleanSettings({ ...DEFAULT_SETTINGS, [field]: value });
    expect(settings[field as keyof typeof settings]).toEqual(expected);
    expect(warnings).toEqual([]);
  });

  it.each([
    ['workers', '16'],
    ['zoom', Number.NaN],
    ['zoom', Number.POSITIVE_INFINITY],
    ['resizeWidth', '2048'],
    ['overwrite', 'true'],
    ['namingTemplate', '   '],
    ['namingTemplate', 42],
    ['mapillaryImageSize', 2048],
    ['sourceSizeMode', 1],
  ])('replaces unreadable %s %j by its default and warns', (field, value) => {
    const { settings, warnings } = cleanSettings({ ...DEFAULT_SETTINGS, [field]: value });
    expect(settings[field as keyof typeof settings]).toEqual(DEFAULT_SETTINGS[field as keyof typeof DEFAULT_SETTINGS]);
    expect(warnings).toEqual([field]);
  });

  it('gives the defaults, with every field warned, for something that is not an object', () => {
    const { settings, warnings } = cleanSettings('nonsense');
    expect(settings).toEqual(DEFAULT_SETTINGS);
    expect(warnings).toHaveLength(14);
  });
});
