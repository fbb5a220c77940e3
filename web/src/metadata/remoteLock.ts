// A device whose integrated worker serves a remote controller must not collect or process metadata itself: the
// work would belong to this device while its downloads belong to the controller.

import type { NodeRuntimeStatus } from '../shell/commands.generated';

/** What the lock reads of the node runtime's status: the controller each integrated worker serves. */
export type RuntimeWorkers = { workers?: readonly Pick<NodeRuntimeStatus['workers'][number], 'serverUrl'>[] };

/** Whether a controller URL names this machine; a blank URL counts as local. */
export function isLoopbackUrl(url: string): boolean {
  const text = url.trim();
  if (text === '') return true;
  let host: string;
  try {
    host = new URL(text.includes('://') ? text : `http://${text}`).hostname.toLowerCase();
  } catch {
    host = text.toLowerCase();
  }
  return (
    host === '' ||
    host === 'localhost' ||
    host === '::1' ||
    host === '[::1]' ||
    host.startsWith('127.') ||
    host.endsWith('.localhost')
  );
}

export function remoteWorkerLocked(status: RuntimeWorkers | null): boolean {
  return (status?.workers ?? []).some((worker) => !isLoopbackUrl(worker.serverUrl));
}

