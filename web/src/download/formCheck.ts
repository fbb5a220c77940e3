import type { JobConfig } from '../shell/commands.generated';
import type { BBox, FrontEndJobConfig } from '../storage/jobForm';
import type { JobPreview } from './types';

// What the form can tell before anything is sent: whether a run has something to download and somewhere to put
// it, and whether the naming template and the box make sense. The server checks again; these checks only keep an
// obviously broken run from being started.

export const KNOWN_TEMPLATE_TOKENS: readonly string[] = [
  'lat',
  'lon',
  'year',
  'month',
  'panoid',
  'heading',
  'zoom',
  'provider',
  'source_id',
];

export const PROXY_PORT_ERROR = 'Mapillary HTTP proxy port: 1–65535';

/** The texts between "{" and "}" of a naming template, in order, repeats included. */
export function templateTokens(template: string): string[] {
  return Array.from(template.matchAll(/\{([^{}]*)\}/g), (match) => match[1]);
}

/** Tokens the file namer does not know, each once, in the order they first appear. */
export function unknownTemplateTokens(template: string): string[] {
  const unknown: string[] = [];
  for (const token of templateTokens(template)) {
    if (!KNOWN_TEMPLATE_TOKENS.includes(token) && !unknown.includes(token)) unknown.push(token);
  }
  return unknown;
}

/** West, south, east, north: finite, inside the map the area search covers, and not empty or inverted. */
export function isValidBBox(bbox: readonly number[]): boolean {
  if (bbox.length !== 4 || !bbox.every((value) => typeof value === 'number' && Number.isFinite(value))) return false;
  const [west, south, east, north] = bbox;
  return west >= -180 && east <= 180 && south >= -85 && north <= 85 && west < east && south < north;
}

export function hasSources(form: FrontEndJobConfig): boolean {
  if (form.inputPaths.some((path) => path.trim() !== '')) return true;
  if (form.inlinePanoids.trim() !== '') return true;
  return form.provider === 'mapillary' && form.mapillary.bbox !== null;
}

export interface FormCheck {
  hasSources: boolean;
  hasOutput: boolean;
  unknownTokens: string[];
  /** Null when the job has no box (a Google job never has one). */
  bboxValid: boolean | null;
  canStart: boolean;
}

function jobBBox(form: FrontEndJobConfig): BBox | null {
  return form.provider === 'mapillary' ? form.mapillary.bbox : null;
}

export function checkForm(form: FrontEndJobConfig): FormCheck {
  const bbox = jobBBox(form);
  const check = {
    hasSources: hasSources(form),
    hasOutput: form.outputDir.trim() !== '',
    unknownTokens: unknownTemplateTokens(form.namingTemplate),
    bboxValid: bbox === null ? null : isValidBBox(bbox),
  };
  return {
    ...check,
    canStart: check.hasSources && check.hasOutput && check.bboxValid !== false && check.unknownTokens.length === 0,
  };
}

/** The proxy a Mapillary job goes through: the local proxy's port, or none. */
export function mapillaryProxyUrl(port: number | null): { url: string | null; error: string | null } {
  if (port === null) return { url: null, error: null };
  if (!Number.isInteger(port) || port < 1 || port > 65535) return { url: null, error: PROXY_PORT_ERROR };
  return { url: `http://127.0.0.1:${port}`, error: null };
}

/**
 * The "config" argument of the job commands: the form as it is, plus the proxy URL for a Mapillary job. A bad
 * port is reported in `proxyError` (a start must stop on it) while the checks still run without a proxy.
 */
export function jobCommandConfig(form: FrontEndJobConfig): { config: JobConfig; proxyError: string | null } {
  if (form.provider !== 'mapillary') return { config: { ...form }, proxyError: null };
  const { url, error } = mapillaryProxyUrl(form.mapillary.proxyPort);
  return { config: { ...form, proxyUrl: url }, proxyError: error };
}

/**
 * Whether Start and Resume may be offered. Once the server has checked the current form, its verdict counts too:
 * the page never offers a start that the check said the server would refuse, nor a resume without a checkpoint.
 * While a check is on its way the form alone decides Start, and Resume waits.
 */
export function startVerdict(
  formCanStart: boolean,
  inputs: { preview: { canStart: boolean; resumableCheckpoint: unknown } | null; checking: boolean },
): { canStart: boolean; canResume: boolean } {
  const verdict = inputs.checking ? null : inputs.preview;
  const canStart = formCanStart && (verdict === null || verdict.canStart);
  return { canStart, canResume: canStart && verdict !== null && verdict.resumableCheckpoint !== null };
}

/**
 * What to do about a start the server's check refused: its output folder, a folder another job writes now (which
 * needs no mending, only a later look), its ids, or the notes it gave.
 */
export type BlockedStartHint = 'output' | 'busy' | 'noIds' | 'notes';

// The server's refusal of a folder another job writes, whichever program holds it (a local job, the controller).
const FOLDER_BUSY = / is being written by another job \(.*\); wait until it ends, or choose another output folder$/;

/** Whether the server's word on the output folder is that another job writes it now. */
function saysFolderBusy(message: string): boolean {
  return FOLDER_BUSY.test(message);
}

/** Whether the server's check found the output folder written by another job now, which only that job's end mends. */
export function folderBusy(preview: Pick<JobPreview, 'outputDirStatus' | 'outputDirMessage'>): boolean {
  return preview.outputDirStatus === 'blocked' && saysFolderBusy(preview.outputDirMessage);
}

/**
 * The one line that says what to do when the server's check refuses a start the form itself allows. Null when the
 * start is not refused, or when the form's own problems (listed already) stand in the way.
 */
export function blockedStartHint(
  check: Pick<FormCheck, 'canStart' | 'bboxValid'>,
  preview: Pick<JobPreview, 'canStart' | 'outputDirStatus' | 'outputDirMessage' | 'sourceCount'> | null,
): BlockedStartHint | null {
  if (!check.canStart || preview === null || preview.canStart) return null;
  if (folderBusy(preview)) return 'busy';
  if (preview.outputDirStatus === 'blocked') return 'output';
  // A box job has no ids before its area is fetched: what blocks it is in the notes.
  if (preview.sourceCount === 0 && check.bboxValid === null) return 'noIds';
  return 'notes';
}

/** The next step the page puts beside the server's word on the output folder, whose texts are fixed. */
export type OutputDirStep = 'relative' | 'parent' | 'notFolder';

const PARENT_MISSING = 'Parent directory does not exist.';
const NOT_A_FOLDER = 'Output path exists but is not a directory.';

/**
 * What to do about the output folder the check judged. A relative path is taken from the server's working folder,
 * which the page does not show, so it is named whatever the server found there; a missing parent is to be made, and
 * a file is no folder. Null when the folder is fine or the server's own text already says the way on.
 */
export function outputDirStep(outputDir: string, preview: Pick<JobPreview, 'outputDirStatus' | 'outputDirMessage'>): OutputDirStep | null {
  const path = outputDir.trim();
  if (path === '' || preview.outputDirStatus === 'missing') return null;
  if (!path.startsWith('/')) return 'relative';
  if (preview.outputDirMessage === PARENT_MISSING) return 'parent';
  if (preview.outputDirMessage === NOT_A_FOLDER) return 'notFolder';
  return null;
}
