import type { JobStatus } from './types';

// The run's counters in the order a reader adds them up: the total, how many of it are done, then what became of
// the done ones, each outcome once. A cancel finishes the items it cuts short without an outcome of their own; they
// are counted as cancelled, after the outcomes, so that the outcomes always add up to the done count.

export type CounterKey =
  | 'total'
  | 'completed'
  | 'success'
  | 'exists'
  | 'failed'
  | 'noStreetview'
  | 'noMetadata'
  | 'cancelled'
  | 'notStarted';

export interface CounterPart {
  key: CounterKey;
  value: number;
}

/** Items the cancel finished: counted as completed, with none of the outcomes. */
export function cancelledItems(status: JobStatus): number {
  const decided = status.success + status.exists + status.failed + status.noStreetview + status.noMetadata;
  return Math.max(0, status.completed - decided);
}

/** What became of the completed items, every outcome that happened at least once, in the order they are shown. */
export function outcomeParts(status: JobStatus): CounterPart[] {
  const parts: CounterPart[] = [
    { key: 'success', value: status.success },
    { key: 'exists', value: status.exists },
    { key: 'failed', value: status.failed },
    { key: 'noStreetview', value: status.noStreetview },
    { key: 'noMetadata', value: status.noMetadata },
    { key: 'cancelled', value: cancelledItems(status) },
  ];
  return parts.filter((part) => part.value > 0);
}

export interface CounterSum {
  whole: CounterPart;
  parts: CounterPart[];
}

/**
 * The sums a reader would otherwise have to work out: the completed count as its outcomes, when there is more than
 * one; and, once the run has ended short of its total, the total as what was done and what never started.
 */
export function counterSums(status: JobStatus, ended: boolean): CounterSum[] {
  const sums: CounterSum[] = [];
  const outcomes = outcomeParts(status);
  if (outcomes.length > 1) sums.push({ whole: { key: 'completed', value: status.completed }, parts: outcomes });
  if (ended && status.total > status.completed) {
    sums.push({
      whole: { key: 'total', value: status.total },
      parts: [
        { key: 'completed', value: status.completed },
        { key: 'notStarted', value: status.total - status.completed },
      ],
    });
  }
  return sums;
}

/** A sum as one line: "Completed 99 = Downloaded 81 + Cancelled 18", with the page's labels. */
export function sumText(sum: CounterSum, label: (key: CounterKey) => string): string {
  const term = (part: CounterPart) => `${label(part.key)} ${part.value}`;
  return `${term(sum.whole)} = ${sum.parts.map(term).join(' + ')}`;
}
