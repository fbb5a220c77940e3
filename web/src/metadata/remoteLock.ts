// A device whose integrated worker serves a remote controller must not collect or process metadata itself: the
// work would belong to this device while its downloads belong to the controller. A remote controller is one the
// engine would not call from here without a pairing code: the page knows one rule of which addresses are this machine.

import { isLoopbackUrl } from '../download/tabRuns';
import type { NodeRuntimeStatus } from '../shell/commands.generated';

/** What the lock reads of the node runtime's status: the controller each integrated worker serves. */
export type RuntimeWorkers = { workers?: readonly Pick<NodeRuntimeStatus['workers'][number], 'serverUrl'>[] };

export function remoteWorkerLocked(status: RuntimeWorkers | null): boolean {
  return (status?.workers ?? []).some((worker) => !isLoopbackUrl(worker.serverUrl));
}

