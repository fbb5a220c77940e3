// The area planner's thread (see planner.js). A client's request arrives as the bytes of its body and is read,
// checked and planned here, so not even parsing a body of ten thousand corners holds up the event loop; what its
// extent and corner count refuse is refused before any geometry. A stored job's plan arrives as its request.

import { parentPort } from 'node:worker_threads';
import { HttpError, badRequest, jsonObject, parseJson } from '../http.js';
import { GeometryError } from './geometry.js';
import { planRequest, readAreaRequest } from './request.js';

function shaped(plan, shape) {
  if (shape === 'count') return { probeCount: plan.probes.length };
  if (shape === 'cells') {
    return { probeCount: plan.probes.length, cells: plan.cells, cellSideMeters: plan.cellSideMeters };
  }
  return plan;
}

/** A client's body as the request it asks for; a tile plan's body holds an outline and perhaps a spacing. */
function clientRequest(body, kind, limits) {
  let value = jsonObject(parseJson(body));
  if (kind === 'tiles') {
    value = { boundsCoordinates: value.boundsCoordinates, crawlingDistanceMeters: value.crawlingDistanceMeters ?? 463 };
  }
  return readAreaRequest(value, limits);
}

parentPort.on('message', ({ id, body, kind, limits, request, maxProbes, shape }) => {
  let planning = false;
  try {
    const checked = body === undefined ? request : clientRequest(body, kind, limits);
    planning = true;
    const plan = shaped(planRequest(checked, body === undefined ? maxProbes : limits.maxProbes), shape);
    parentPort.postMessage({ id, planned: true, request: checked, plan });
  } catch (error) {
    let refusal = error instanceof HttpError ? error : null;
    if (error instanceof GeometryError) refusal = badRequest(error.message);
    if (refusal) {
      const { status, code, extra } = refusal;
      parentPort.postMessage({ id, planned: planning, refusal: { status, code, extra } });
    } else {
      parentPort.postMessage({ id, planned: planning, failure: String(error?.stack ?? error) });
    }
  }
});
