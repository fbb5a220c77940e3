import { isFiniteNumber, isObject, portOrNull } from './clean';
import { BUILTIN_PROFILES } from './profiles';
import { cleanSettings, type JobSettings, type MapillaryImageSize } from './settings';
import { workspaceImagesFolder } from './workspace';

export type Provider = 'google' | 'mapillary';
/** [west, south, east, north] in degrees, as the job configuration carries it. */
export type BBox = [number, number, number, number];

export interface MapillaryForm {
  accessToken: string;
  imageSize: MapillaryImageSize;
  bbox: BBox | null;
  proxyPort: number | null;
}

/**
 * The download form. It is sent as the job configuration as it is: the server reads the keys it knows and skips
 * the front end's own (workspace, progress window). The Mapillary image size is the profile setting
 * `mapillaryImageSize`; it lives under `mapillary` here because that is where the job configuration wants it.
 */
export interface FrontEndJobConfig extends Omit<JobSettings, 'mapillaryImageSize'> {
  provider: Provider;
  mapillary: MapillaryForm;
  inputPaths: string[];
  inlinePanoids: string;
  outputDir: string;
  workspaceRoot: string;
  workspaceName: string;
  progressOverlayEnabled: boolean;
}

export function jobFormSettings(form: FrontEndJobConfig): JobSettings {
  return {
    mapillaryImageSize: form.mapillary.imageSize,
    sourceSizeMode: form.sourceSizeMode,
    zoom: form.zoom,
    resizeWidth: form.resizeWidth,
    resizeHeight: form.resizeHeight,
    jpegQuality: form.jpegQuality,
    workers: form.workers,
    autoWorkers: form.autoWorkers,
    metadataRetries: form.metadataRetries,
    tileRetries: form.tileRetries,
    requestTimeoutSecs: form.requestTimeoutSecs,
    saveDepthMaps: form.saveDepthMaps,
    overwrite: form.overwrite,
    namingTemplate: form.namingTemplate,
  };
}

export function withSettings(form: FrontEndJobConfig, settings: JobSettings): FrontEndJobConfig {
  const { mapillaryImageSize, ...rest } = settings;
  return { ...form, ...rest, mapillary: { ...form.mapillary, imageSize: mapillaryImageSize } };
}

const LARGE_BATCH = BUILTIN_PROFILES.find((profile) => profile.id === 'large-batch')!.settings;

export function defaultJobForm(): FrontEndJobConfig {
  const base: FrontEndJobConfig = {
    provider: 'google',
    mapillary: { accessToken: '', imageSize: '2048', bbox: null, proxyPort: null },
    inputPaths: [],
    inlinePanoids: '',
    outputDir: '',
    workspaceRoot: '',
    workspaceName: '',
    progressOverlayEnabled: false,
    ...withoutImageSize(LARGE_BATCH),
  };
  return withSettings(base, LARGE_BATCH);
}

function withoutImageSize(settings: JobSettings): Omit<JobSettings, 'mapillaryImageSize'> {
  const { mapillaryImageSize: _unused, ...rest } = settings;
  return rest;
}

function bboxOrNull(value: unknown): BBox | null {
  return Array.isArray(value) && value.length === 4 && value.every(isFiniteNumber) ? (value.slice() as BBox) : null;
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === 'string' ? value : fallback;
}

/**
 * What is kept of the form between visits. The access token and the inputs are left out on purpose: a token is a
 * credential, and inputs belong to one run.
 */
export function storedJobForm(form: FrontEndJobConfig): Record<string, unknown> {
  return {
    provider: form.provider,
    mapillary: { imageSize: form.mapillary.imageSize, bbox: form.mapillary.bbox, proxyPort: form.mapillary.proxyPort },
    outputDir: form.outputDir,
    workspaceRoot: form.workspaceRoot,
    workspaceName: form.workspaceName,
    progressOverlayEnabled: form.progressOverlayEnabled,
    sourceSizeMode: form.sourceSizeMode,
    zoom: form.zoom,
    resizeWidth: form.resizeWidth,
    resizeHeight: form.resizeHeight,
    workers: form.workers,
    autoWorkers: form.autoWorkers,
    overwrite: form.overwrite,
    metadataRetries: form.metadataRetries,
    tileRetries: form.tileRetries,
    requestTimeoutSecs: form.requestTimeoutSecs,
    jpegQuality: form.jpegQuality,
    saveDepthMaps: form.saveDepthMaps,
    namingTemplate: form.namingTemplate,
  };
}

/** The form from its stored JSON; `undefined` (nothing stored, or unreadable) gives the default form. */
export function readStoredJobForm(raw: unknown): { form: FrontEndJobConfig; warnings: string[] } {
  const form = defaultJobForm();
  if (!isObject(raw)) return { form, warnings: [] };
  const mapillary = isObject(raw.mapillary) ? raw.mapillary : {};
  const { settings, warnings } = cleanSettings({ ...raw, mapillaryImageSize: mapillary.imageSize });
  const cleaned: FrontEndJobConfig = {
    ...form,
    provider: raw.provider === 'mapillary' ? 'mapillary' : 'google',
    mapillary: {
      accessToken: '',
      imageSize: settings.mapillaryImageSize,
      bbox: bboxOrNull(mapillary.bbox),
      proxyPort: portOrNull(mapillary.proxyPort),
    },
    outputDir: textOr(raw.outputDir, ''),
    workspaceRoot: textOr(raw.workspaceRoot, ''),
    workspaceName: textOr(raw.workspaceName, ''),
    progressOverlayEnabled: raw.progressOverlayEnabled === true,
  };
  return { form: withSettings(cleaned, settings), warnings };
}

/** A form without a workspace root takes the server's proposal, and then writes into that workspace. */
export function withDefaultWorkspace(form: FrontEndJobConfig, defaultRoot: string | null): FrontEndJobConfig {
  if (form.workspaceRoot.trim() !== '' || !defaultRoot) return form;
  return {
    ...form,
    workspaceRoot: defaultRoot,
    outputDir: workspaceImagesFolder(defaultRoot, form.workspaceName),
  };
}
