import { useEffect, useSyncExternalStore } from 'react';
import { nodeStore } from '../nodes/session';
import { remoteWorkerLocked } from './remoteLock';

/** Follows the page's node runtime status and answers whether metadata work is locked by a remote worker. */
export function useRemoteLock(controllerPort: number): boolean {
  useEffect(() => nodeStore.watch(controllerPort), [controllerPort]);
  const { status } = useSyncExternalStore(nodeStore.subscribe, nodeStore.getSnapshot);
  // An unreadable status locks nothing: the lock is a guard for a known remote worker, not a failure mode.
  return remoteWorkerLocked(status);
}
