// The result document of an area job, built from its plan and the recorded outcome of each finished probe: the
// accepted panoramas (de-duplicated, filtered, sampled), the failed probes, and the coverage report whose cells say
// where the search was incomplete and whether a retry is worth it.

import { ProbeOutcome } from '../states.js';
import { pointInPolygon } from './geometry.js';
import { parseDateText } from './lookup.js';

export const CLASSIFIER_VERSION = 'probe-outcomes-1';
export const CONFIDENCE_MODEL = 'probe-ratio';

function dateKey(date, fill) {
  return date.year * 10_000 + (date.month ?? fill) * 100 + (date.day ?? fill);
}

/**
 * The filters of a request as one predicate over a found probe record. The date bounds were checked when the
 * request was accepted; a panorama without a capture date cannot satisfy a date range.
 */
export function panoramaFilter(request, ring) {
  const from = parseDateText(request.filters.date.from);
  const to = parseDateText(request.filters.date.to);
  const copyright = request.filters.copyright.trim().toLowerCase();
  return (record) => {
    if (!pointInPolygon(record.location, ring)) return false;
    if (from || to) {
      if (!record.date) return false;
      if (from && dateKey(record.date, 99) < dateKey(from, 0)) return false;
      if (to && dateKey(record.date, 0) > dateKey(to, 99)) return false;
    }
    if (copyright && !record.copyright.toLowerCase().includes(copyright)) return false;
    return true;
  };
}

/**
 * The accepted panoramas in probe order, each once (the first probe that found it wins), cut to the sample size,
 * and how many other panoramas the filters left out. `records` maps probe index to its record.
 */
export function acceptedPanoramas(plan, records, accepts, sampleSize) {
  const accepted = new Map();
  const filtered = new Set();
  for (const probe of plan.probes) {
    const record = records.get(probe.index);
    if (record?.outcome !== ProbeOutcome.found || accepted.has(record.panoId) || filtered.has(record.panoId)) continue;
    if (!accepts(record)) {
      filtered.add(record.panoId);
      continue;
    }
    if (sampleSize > 0 && accepted.size >= sampleSize) break;
    accepted.set(record.panoId, { probe, record });
  }
  return { accepted, filtered: filtered.size };
}

const round = (value) => Math.round(value * 1000) / 1000;

/** The coverage category of one cell from its probe counters and how many panoramas its probes found. */
export function classifyCell(cell) {
  const { plannedProbes: planned, checkedProbes: checked, failedProbes: failed, unprocessedProbes: unprocessed } = cell;
  if (planned === 0) {
    const reasons = ['NO_PROBES_PLANNED'];
    return { category: 'no-probes-planned', isGap: true, retry: true, level: 'low', score: 0.25, reasons };
  }
  if (unprocessed > 0) {
    const score = round(unprocessed / planned);
    const level = unprocessed === planned ? 'high' : score >= 0.25 ? 'medium' : 'low';
    return { category: 'unprocessed', isGap: true, retry: true, level, score, reasons: ['PROBES_UNPROCESSED'] };
  }
  if (failed > 0) {
    const score = round(failed / checked);
    const level = score >= 0.5 ? 'high' : score >= 0.2 ? 'medium' : 'low';
    return { category: 'probes-failed', isGap: true, retry: true, level, score, reasons: ['PROBES_FAILED'] };
  }
  if (cell.foundPanoramas === 0) {
    // Every probe was answered and none found imagery: most likely there is none, so a retry would not help.
    const reasons = ['NO_IMAGERY_FOUND'];
    return { category: 'low-confidence-gap', isGap: true, retry: false, level: 'low', score: 0.1, reasons };
  }
  return { category: 'covered', isGap: false, retry: false, level: 'high', score: 1, reasons: [] };
}

export function coverageReport(plan, records) {
  const facts = new Map(
    plan.cells.map((cell) => [cell.cellId, { ...cell, checkedProbes: 0, failedProbes: 0, foundPanoramas: 0 }]),
  );
  for (const probe of plan.probes) {
    const record = records.get(probe.index);
    const cell = facts.get(probe.cellId);
    if (!record || !cell) continue;
    cell.checkedProbes += 1;
    if (record.outcome === ProbeOutcome.failed) cell.failedProbes += 1;
    if (record.outcome === ProbeOutcome.found) cell.foundPanoramas += 1;
  }
  const cells = [];
  const classified = [];
  for (const cell of facts.values()) {
    const fact = {
      cellId: cell.cellId,
      row: cell.row,
      column: cell.column,
      plannedProbes: cell.plannedProbes,
      checkedProbes: cell.checkedProbes,
      failedProbes: cell.failedProbes,
      unprocessedProbes: cell.plannedProbes - cell.checkedProbes,
    };
    cells.push(fact);
    const verdict = classifyCell({ ...fact, foundPanoramas: cell.foundPanoramas });
    classified.push({
      cellId: cell.cellId,
      row: cell.row,
      column: cell.column,
      category: verdict.category,
      isGap: verdict.isGap,
      retryRecommended: verdict.retry,
      confidenceLevel: verdict.level,
      confidenceScore: verdict.score,
      reasonCodes: verdict.reasons,
      bounds: cell.bounds,
      center: cell.center,
    });
  }
  return {
    schemaVersion: 1,
    cells,
    gapClassification: {
      schemaVersion: 1,
      classifierVersion: CLASSIFIER_VERSION,
      confidenceModel: CONFIDENCE_MODEL,
      summary: {
        cells: classified.length,
        gapCells: classified.filter((c) => c.isGap).length,
        retryRecommendedCells: classified.filter((c) => c.retryRecommended).length,
      },
      cells: classified,
    },
  };
}

/** The whole result document; `job` gives jobId, state, request, timing and where the files went. */
export function buildResult({ job, plan, records }) {
  const { request } = job;
  const accepts = panoramaFilter(request, plan.ring);
  const { accepted, filtered } = acceptedPanoramas(plan, records, accepts, request.filters.sampleSize);
  const successResults = [...accepted.values()].map(({ probe, record }) => ({
    panoId: record.panoId,
    location: record.location,
    date: record.date ?? {},
    copyright: record.copyright,
    source: probe.source,
    cellId: probe.cellId,
  }));
  const errorResults = [];
  let checked = 0;
  for (const probe of plan.probes) {
    const record = records.get(probe.index);
    if (!record) continue;
    checked += 1;
    if (record.outcome === ProbeOutcome.failed) {
      errorResults.push({
        location: { lat: probe.lat, lng: probe.lng },
        message: record.message,
        source: probe.source,
        cellId: probe.cellId,
        probeIndex: probe.index,
      });
    }
  }
  const uniquePanoIds = successResults.map((row) => row.panoId);
  return {
    jobId: job.jobId,
    state: job.state,
    input: request,
    coverage: {
      strategy: 'grid',
      probeSpacingMeters: request.crawlingDistanceMeters,
      cellSideMeters: plan.cellSideMeters,
      plannedProbes: plan.probes.length,
    },
    successResults,
    errorResults,
    successCount: successResults.length,
    errorCount: errorResults.length,
    filteredCount: filtered,
    uniquePanoIds,
    uniquePanoIdCount: uniquePanoIds.length,
    checkedLocations: checked,
    totalLocations: plan.probes.length,
    downloadTime: job.finishedAtMillis,
    durationMillis: job.elapsedMillis,
    coverageQa: coverageReport(plan, records),
  };
}
