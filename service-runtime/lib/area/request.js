// Reading an area job request: every field is checked and given its normal form before anything is queued, so a
// queued job can always be planned and run.

import path from 'node:path';
import { badRequest } from '../http.js';
import * as check from '../validate.js';
import { GeometryError, checkAreaLimits, planArea } from './geometry.js';
import { parseDateText } from './lookup.js';

const MAX_POINTS = 10_000;

function readPoint(value, field) {
  check.object(value, field);
  const lat = check.finiteNumber(value.lat, `${field}.lat`);
  const lng = check.finiteNumber(value.lng, `${field}.lng`);
  if (lat < -90 || lat > 90 || lng < -180 || lng > 180) throw badRequest(`${field} is not a point on Earth`);
  return { lat, lng };
}

/** A field that may be left out or null, which then takes `fallback`. */
const optional = (value, fallback, read) => (value === undefined || value === null ? fallback : read(value));

function readDate(value, field) {
  const text = value === undefined || value === null ? '' : check.string(value, field, { max: 32, trim: true });
  if (text !== '' && !parseDateText(text)) throw badRequest(`${field} must be YYYY, YYYY-MM or YYYY-MM-DD`);
  return text;
}

/**
 * The checked request in its stored form; throws a 400 HttpError naming the first fault. Whether its outline can be
 * planned within `maxProbes` is for planRequest to tell.
 */
export function readAreaRequest(body, { maxProbes, strategies }) {
  check.object(body, 'request');
  const corners = body.boundsCoordinates;
  if (!Array.isArray(corners) || corners.length < 3) throw badRequest('Area requires at least three coordinates.');
  const distance = body.crawlingDistanceMeters;
  if (typeof distance !== 'number' || !Number.isFinite(distance) || distance < 10) {
    throw badRequest('Search density distance must be at least 10 meters.');
  }
  let strategy = body.strategy ?? null;
  if (strategy !== null) {
    strategy = check.string(strategy, 'strategy', { max: 64, trim: true });
    if (strategy === '') strategy = null;
    else check.oneOf(strategy, 'strategy', strategies);
  }
  const options = body.options === undefined || body.options === null ? {} : check.object(body.options, 'options');
  const filters = body.filters === undefined || body.filters === null ? {} : check.object(body.filters, 'filters');
  const date = filters.date === undefined || filters.date === null ? {} : check.object(filters.date, 'filters.date');
  let outputDir = null;
  if (body.outputDir !== undefined && body.outputDir !== null) {
    outputDir = check.string(body.outputDir, 'outputDir', { max: 4096, trim: true });
    if (outputDir === '') outputDir = null;
    else if (!path.isAbsolute(outputDir) || outputDir.includes('\0')) {
      throw badRequest('outputDir must be an absolute path');
    }
  }
  const request = {
    strategy,
    boundsCoordinates: check.arrayOf(corners, 'boundsCoordinates', readPoint, { min: 3, max: MAX_POINTS }),
    crawlingDistanceMeters: distance,
    options: {
      outdoorOnly: optional(options.outdoorOnly, true, (v) => check.oneOf(v, 'options.outdoorOnly', [true, false])),
      searchType: optional(options.searchType, '', (v) => check.string(v, 'options.searchType', { max: 64 })),
    },
    filters: {
      date: { from: readDate(date.from, 'filters.date.from'), to: readDate(date.to, 'filters.date.to') },
      copyright: optional(filters.copyright, '', (v) => check.string(v, 'filters.copyright', { max: 256 })),
      sampleSize: optional(filters.sampleSize, 0, (v) => check.integer(v, 'filters.sampleSize')),
    },
    seedPoints:
      body.seedPoints === undefined || body.seedPoints === null
        ? null
        : check.arrayOf(body.seedPoints, 'seedPoints', readPoint, { max: MAX_POINTS }),
    outputDir,
  };
  // What the outline's extent and corner count refuse is refused here, at a cost linear in the corners; the rest of
  // planning (crossings, probes, cells) is for the planner's thread.
  try {
    checkAreaLimits(request.boundsCoordinates, request.crawlingDistanceMeters, maxProbes);
  } catch (error) {
    if (error instanceof GeometryError) throw badRequest(error.message);
    throw error;
  }
  return request;
}

export function planRequest(request, maxProbes) {
  return planArea(request.boundsCoordinates, request.crawlingDistanceMeters, {
    seedPoints: request.seedPoints ?? [],
    maxProbes,
  });
}
