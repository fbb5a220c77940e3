// The manifest rows the service makes itself for panoramas no row of a worker tells of, as the engine builds them: a
// task that failed for good without a row of its worker (its attempts ran out, its upload was refused) is recorded as
// a local run records a panorama whose download failed, so that the manifest and the failed lists name it; one whose
// image was placed in the folder but whose result never came is recorded as the image present at its name.

import { MANIFEST_COLUMNS } from './distributed-storage.js';

const SCHEMA_VERSION = 1;

// Only ASCII letters are lowered, as the engine does: no other letter may turn into one of the words looked for.
const asciiLower = (text) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());

/** The job stage a failure of `error` is counted against: tiles, metadata or write. */
export function failureStage(error) {
  const lower = asciiLower(error);
  if (lower.includes('tile')) return 'tiles';
  if (lower.includes('metadata') || error === '') return 'metadata';
  return 'write';
}

/** What kind of failure `error` tells of. */
export function failureCategory(error) {
  const lower = asciiLower(error);
  if (lower.includes('tile')) return 'tile_error';
  if (lower.includes('metadata')) return 'metadata_error';
  if (lower.includes('integrity')) return 'integrity_error';
  return 'download_error';
}

/** The zoom a worker downloads a task at: the payload's, 3 when it has none, kept within 1..5. */
export function taskZoom(image) {
  const zoom = Number.isInteger(image?.zoom) ? image.zoom : 3;
  return Math.min(Math.max(zoom, 1), 5);
}

/** A row of `panoid` of `provider` ("google" when empty), downloaded at `zoom`, with `status`: every other column blank. */
function sourceRow(provider, panoid, zoom, status) {
  return {
    ...Object.fromEntries(MANIFEST_COLUMNS.map((column) => [column, ''])),
    provider: provider || 'google',
    source_id: panoid,
    schemaVersion: SCHEMA_VERSION,
    panoid,
    status,
    zoom: provider === 'mapillary' ? '' : String(zoom),
  };
}

/** The failed row of `panoid` of `provider` ("google" when empty), downloaded at `zoom`, with `error`. */
export function failureRow(provider, panoid, zoom, error) {
  const stage = failureStage(error);
  return {
    ...sourceRow(provider, panoid, zoom, 'failed'),
    stage,
    failure_stage: stage,
    failure_category: failureCategory(error),
    error,
  };
}

/**
 * The row of `panoid` of `provider` whose image stands at `filename` of the job's folder, stating `size` ({ width,
 * height }), though no worker's row of it came: "exists", as the engine records a panorama's image present at its
 * name (build_source_status_row), with the size its header states.
 */
export function placedRow(provider, panoid, zoom, filename, size) {
  return {
    ...sourceRow(provider, panoid, zoom, 'exists'),
    stage: 'done',
    width: `${size.width}`,
    height: `${size.height}`,
    filename,
  };
}
