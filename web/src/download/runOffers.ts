import type { RunTarget } from './jobRunner';
import { isFinalState, type JobStatus } from './types';

// Whether the shown run can be retried from here. A retry works over the failed lists a run leaves in its folder: a
// run on this machine, or on the workers of this machine's controller, leaves them here; a run of a controller
// elsewhere leaves them there, so its Retry is not offered and the page says why.

export type RetryOffer = 'none' | 'offered' | 'remote';

function hasFailures(status: JobStatus): boolean {
  return status.failed + status.noMetadata + status.noStreetview > 0 || status.failedListPath !== null || status.failedRetryPath !== null;
}

export function retryOffer(status: JobStatus | null, target: RunTarget): RetryOffer {
  if (status === null || !isFinalState(status.state) || !hasFailures(status)) return 'none';
  return target === 'worker' ? 'remote' : 'offered';
}
