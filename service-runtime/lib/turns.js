// Work whose size a user decides (a job's rows, the names of a folder) done a turn at a time: between two turns the
// event loop answers everyone else, however large the job. A turn ends by the clock, not by a count, so it stays as
// short on a loaded machine, where each step takes longer, as on a quiet one.

import { performance } from 'node:perf_hooks';

/** How long one turn of such work holds the event loop at most (give or take its last step). */
export const TURN_MS = 10;

/** Resolves once other work had its turn. */
export const nextTurn = () => new Promise(setImmediate);

/** A clock for a run of turns: `over()` tells when the current one has run its time, `next()` begins the next. */
export function turnClock() {
  let ends = performance.now() + TURN_MS;
  return {
    over: () => performance.now() >= ends,
    async next() {
      await nextTurn();
      ends = performance.now() + TURN_MS;
    },
  };
}

/** The items for which `keep(item)` is true, in order, asked a turn at a time. */
export async function filterInTurns(items, keep) {
  const kept = [];
  const clock = turnClock();
  for (let i = 0; i < items.length; i += 1) {
    if (i > 0 && clock.over()) await clock.next();
    if (keep(items[i])) kept.push(items[i]);
  }
  return kept;
}
