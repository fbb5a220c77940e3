// The area planner's thread (see planner.js): plans one request per message and answers in the shape asked for.

import { parentPort } from 'node:worker_threads';
import { GeometryError } from './geometry.js';
import { planRequest } from './request.js';

function shaped(plan, shape) {
  if (shape === 'count') return { probeCount: plan.probes.length };
  if (shape === 'cells') {
    return { probeCount: plan.probes.length, cells: plan.cells, cellSideMeters: plan.cellSideMeters };
  }
  return plan;
}

parentPort.on('message', ({ id, request, maxProbes, shape }) => {
  try {
    parentPort.postMessage({ id, plan: shaped(planRequest(request, maxProbes), shape) });
  } catch (error) {
    if (error instanceof GeometryError) parentPort.postMessage({ id, refusal: error.message });
    else parentPort.postMessage({ id, failure: String(error?.stack ?? error) });
  }
});
