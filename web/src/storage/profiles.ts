import { isFiniteNumber, isObject } from './clean';
import { cleanSettings, DEFAULT_NAMING_TEMPLATE, type JobSettings, settingsEqual } from './settings';

export type ProfileKind = 'builtin' | 'custom' | 'imported';

export interface DownloadProfile {
  schemaVersion: 1;
  id: string;
  name: string;
  description: string;
  kind: ProfileKind;
  locked: boolean;
  settings: JobSettings;
  createdAtMillis: number;
  updatedAtMillis: number;
}

function builtin(
  id: string,
  name: string,
  description: string,
  settings: Omit<JobSettings, 'sourceSizeMode' | 'overwrite'>,
): DownloadProfile {
  return {
    schemaVersion: 1,
    id,
    name,
    description,
    kind: 'builtin',
    locked: true,
    settings: { ...settings, sourceSizeMode: 'manual', overwrite: false },
    createdAtMillis: 0,
    updatedAtMillis: 0,
  };
}

export const BUILTIN_PROFILES: readonly DownloadProfile[] = Object.freeze([
  builtin('quick-preview', 'Quick Preview', 'Small, fast downloads for checking inputs before a full run.', {
    zoom: 2, resizeWidth: 1664, resizeHeight: 832, jpegQuality: 85, workers: 8, autoWorkers: false,
    metadataRetries: 2, tileRetries: 2, requestTimeoutSecs: 10, saveDepthMaps: false,
    namingTemplate: DEFAULT_NAMING_TEMPLATE, mapillaryImageSize: '2048',
  }),
  builtin('balanced', 'Balanced', 'Default production settings for reliable street-level datasets.', {
    zoom: 3, resizeWidth: 2048, resizeHeight: 1024, jpegQuality: 95, workers: 16, autoWorkers: false,
    metadataRetries: 6, tileRetries: 4, requestTimeoutSecs: 20, saveDepthMaps: false,
    namingTemplate: DEFAULT_NAMING_TEMPLATE, mapillaryImageSize: '2048',
  }),
  builtin('high-quality', 'High Quality', 'Larger panoramas, high JPEG quality, and depth maps for inspection work.', {
    zoom: 4, resizeWidth: 6656, resizeHeight: 3328, jpegQuality: 98, workers: 16, autoWorkers: false,
    metadataRetries: 8, tileRetries: 6, requestTimeoutSecs: 35, saveDepthMaps: true,
    namingTemplate: DEFAULT_NAMING_TEMPLATE, mapillaryImageSize: 'original',
  }),
  builtin('large-batch', 'Large Batch', 'Higher throughput defaults for long unattended panoid lists.', {
    zoom: 3, resizeWidth: 2048, resizeHeight: 1024, jpegQuality: 92, workers: 48, autoWorkers: true,
    metadataRetries: 6, tileRetries: 4, requestTimeoutSecs: 25, saveDepthMaps: false,
    namingTemplate: '{panoid}_z{zoom}.jpg', mapillaryImageSize: '2048',
  }),
  builtin('low-bandwidth', 'Low Bandwidth', 'Conservative network pressure for slower or shared connections.', {
    zoom: 2, resizeWidth: 1664, resizeHeight: 832, jpegQuality: 88, workers: 4, autoWorkers: false,
    metadataRetries: 4, tileRetries: 3, requestTimeoutSecs: 45, saveDepthMaps: false,
    namingTemplate: DEFAULT_NAMING_TEMPLATE, mapillaryImageSize: '2048',
  }),
]);

export const CUSTOM_PROFILE_ID = 'custom';

/** The built-in profile whose settings the form matches exactly, else "custom". */
export function activeProfileId(settings: JobSettings): string {
  return BUILTIN_PROFILES.find((profile) => settingsEqual(profile.settings, settings))?.id ?? CUSTOM_PROFILE_ID;
}

function slug(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 48);
}

/** Appends "-2", "-3", ... until the id is not taken. */
export function uniqueId(base: string, taken: ReadonlySet<string>): string {
  if (!taken.has(base)) return base;
  for (let n = 2; ; n += 1) {
    const candidate = `${base}-${n}`;
    if (!taken.has(candidate)) return candidate;
  }
}

function allIds(saved: readonly DownloadProfile[]): Set<string> {
  return new Set([...BUILTIN_PROFILES, ...saved].map((profile) => profile.id));
}

export function profileIdFromName(name: string, taken: ReadonlySet<string>, nowMillis: number): string {
  return uniqueId(slug(name) || `profile-${nowMillis}`, taken);
}

/** A new custom profile holding `settings`; `name` must not be blank (the editor refuses that before). */
export function createCustomProfile(
  name: string,
  description: string,
  settings: JobSettings,
  saved: readonly DownloadProfile[],
  nowMillis: number,
): DownloadProfile {
  return {
    schemaVersion: 1,
    id: profileIdFromName(name.trim(), allIds(saved), nowMillis),
    name: name.trim(),
    description: description.trim(),
    kind: 'custom',
    locked: false,
    settings: { ...settings },
    createdAtMillis: nowMillis,
    updatedAtMillis: nowMillis,
  };
}

export type ImportResult =
  | { ok: true; profile: DownloadProfile; warnings: string[] }
  | { ok: false; error: string };

export const IMPORT_NEEDS_SETTINGS = 'The profile has no settings object.';

/**
 * Reads a profile from an exported file or from storage. Anything repairable is repaired and named in the
 * warnings; only a profile without a settings object is refused. The result's id is unique against the built-in
 * profiles and `saved`.
 */
export function importProfile(raw: unknown, saved: readonly DownloadProfile[], nowMillis: number): ImportResult {
  if (!isObject(raw) || !isObject(raw.settings)) return { ok: false, error: IMPORT_NEEDS_SETTINGS };
  const warnings: string[] = [];

  if (raw.schemaVersion !== 1) warnings.push('schemaVersion');

  let sourceKind = raw.kind;
  if (sourceKind !== 'builtin' && sourceKind !== 'custom' && sourceKind !== 'imported') {
    warnings.push('kind');
    sourceKind = 'imported';
  }
  const isCustom = sourceKind === 'custom';

  let id = typeof raw.id === 'string' ? raw.id.trim() : '';
  if (id === '') {
    warnings.push('id');
    id = isCustom ? 'custom' : `profile-${nowMillis}`;
  }

  let name = typeof raw.name === 'string' ? raw.name.trim() : '';
  if (name === '') {
    warnings.push('name');
    name = isCustom ? 'Custom' : 'Imported profile';
  }

  let description = '';
  if (typeof raw.description === 'string') {
    description = raw.description.trim();
  } else {
    warnings.push('description');
  }

  const time = (key: 'createdAtMillis' | 'updatedAtMillis'): number => {
    const value = raw[key];
    if (isFiniteNumber(value)) return Math.round(value);
    warnings.push(key);
    return nowMillis;
  };
  const createdAtMillis = time('createdAtMillis');
  const updatedAtMillis = time('updatedAtMillis');

  const cleaned = cleanSettings(raw.settings);
  warnings.push(...cleaned.warnings.map((field) => `settings.${field}`));

  return {
    ok: true,
    warnings,
    profile: {
      schemaVersion: 1,
      id: uniqueId(id, allIds(saved)),
      name,
      description,
      kind: isCustom ? 'custom' : 'imported',
      locked: false,
      settings: cleaned.settings,
      createdAtMillis,
      updatedAtMillis,
    },
  };
}

export function exportProfileText(profile: DownloadProfile): string {
  return JSON.stringify(profile, null, 2);
}

/** The saved custom and imported profiles from storage; unusable entries are dropped, clashing ids renumbered. */
export function cleanSavedProfiles(raw: unknown, nowMillis: number): DownloadProfile[] {
  if (!Array.isArray(raw)) return [];
  const saved: DownloadProfile[] = [];
  for (const entry of raw) {
    const result = importProfile(entry, saved, nowMillis);
    if (result.ok) saved.push(result.profile);
  }
  return saved;
}

export function renameProfile(profile: DownloadProfile, name: string, nowMillis: number): DownloadProfile {
  if (profile.locked || name.trim() === '') return profile;
  return { ...profile, name: name.trim(), updatedAtMillis: nowMillis };
}
