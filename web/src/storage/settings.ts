import { clampRound, isFiniteNumber } from './clean';

export type MapillaryImageSize = '256' | '1024' | '2048' | 'original';
export type SourceSizeMode = 'manual' | 'auto';

export const MAPILLARY_IMAGE_SIZES: readonly MapillaryImageSize[] = ['256', '1024', '2048', 'original'];

/** The download settings a profile carries: the part of a job configuration that is worth naming and reusing. */
export interface JobSettings {
  mapillaryImageSize: MapillaryImageSize;
  sourceSizeMode: SourceSizeMode;
  zoom: number;
  resizeWidth: number | null;
  resizeHeight: number | null;
  jpegQuality: number;
  workers: number;
  autoWorkers: boolean;
  metadataRetries: number;
  tileRetries: number;
  requestTimeoutSecs: number;
  saveDepthMaps: boolean;
  overwrite: boolean;
  namingTemplate: string;
}

export const DEFAULT_NAMING_TEMPLATE = '{lat},{lon}_{year}-{month}_{panoid}_d{heading}_z{zoom}.jpg';

export const DEFAULT_SETTINGS: Readonly<JobSettings> = Object.freeze({
  mapillaryImageSize: '2048',
  sourceSizeMode: 'manual',
  zoom: 3,
  resizeWidth: 2048,
  resizeHeight: 1024,
  jpegQuality: 95,
  workers: 16,
  autoWorkers: false,
  metadataRetries: 6,
  tileRetries: 4,
  requestTimeoutSecs: 20,
  saveDepthMaps: false,
  overwrite: false,
  namingTemplate: DEFAULT_NAMING_TEMPLATE,
});

export const SETTINGS_FIELDS = Object.keys(DEFAULT_SETTINGS) as (keyof JobSettings)[];

type IntField = 'zoom' | 'jpegQuality' | 'workers' | 'metadataRetries' | 'tileRetries' | 'requestTimeoutSecs';
type BoolField = 'autoWorkers' | 'saveDepthMaps' | 'overwrite';

const INT_RANGES: Record<IntField, [number, number]> = {
  zoom: [1, 5],
  jpegQuality: [50, 100],
  workers: [1, 128],
  metadataRetries: [0, 12],
  tileRetries: [0, 12],
  requestTimeoutSecs: [5, 120],
};
const RESIZE_RANGES = { resizeWidth: [1, 13312], resizeHeight: [1, 6656] } as const;
const BOOL_FIELDS: BoolField[] = ['autoWorkers', 'saveDepthMaps', 'overwrite'];

export interface CleanedSettings {
  settings: JobSettings;
  /** Names of the fields that could not be read and took their default. */
  warnings: string[];
}

/**
 * Reads settings from anything (stored JSON, an imported profile). Numbers are rounded and kept in range; a value
 * that cannot be read at all falls back to its default and is reported, so an import can say what it repaired.
 */
export function cleanSettings(raw: unknown): CleanedSettings {
  const source = (typeof raw === 'object' && raw !== null ? raw : {}) as Record<string, unknown>;
  const warnings: string[] = [];
  const settings: JobSettings = { ...DEFAULT_SETTINGS };

  const size = source.mapillaryImageSize;
  if (typeof size === 'string' && (MAPILLARY_IMAGE_SIZES as readonly string[]).includes(size)) {
    settings.mapillaryImageSize = size as MapillaryImageSize;
  } else {
    warnings.push('mapillaryImageSize');
  }

  if (typeof source.sourceSizeMode === 'string') {
    settings.sourceSizeMode = source.sourceSizeMode === 'auto' ? 'auto' : 'manual';
  } else {
    warnings.push('sourceSizeMode');
  }

  for (const field of Object.keys(INT_RANGES) as IntField[]) {
    const value = source[field];
    if (isFiniteNumber(value)) {
      settings[field] = clampRound(value, ...INT_RANGES[field]);
    } else {
      warnings.push(field);
    }
  }

  for (const field of Object.keys(RESIZE_RANGES) as (keyof typeof RESIZE_RANGES)[]) {
    const value = source[field];
    if (value === null) {
      settings[field] = null;
    } else if (isFiniteNumber(value)) {
      settings[field] = clampRound(value, RESIZE_RANGES[field][0], RESIZE_RANGES[field][1]);
    } else {
      warnings.push(field);
    }
  }

  for (const field of BOOL_FIELDS) {
    const value = source[field];
    if (typeof value === 'boolean') {
      settings[field] = value;
    } else {
      warnings.push(field);
    }
  }

  if (typeof source.namingTemplate === 'string' && source.namingTemplate.trim() !== '') {
    settings.namingTemplate = source.namingTemplate.trim();
  } else {
    warnings.push('namingTemplate');
  }

  return { settings, warnings };
}

export function settingsEqual(a: JobSettings, b: JobSettings): boolean {
  return SETTINGS_FIELDS.every((field) => a[field] === b[field]);
}
