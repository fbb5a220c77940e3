import { useEffect, useSyncExternalStore } from 'react';
import { nodeStore } from '../nodes/session';
import { remoteWorkerLocked } from './remoteLock';

/** Follows the page's node runtime status and answers whether metadata work is locked by a remote worker. */
export function useRemoteLock(controllerPort: number): boolean {
  useEffect(() => nodeStore.watch(controllerPort), [controllerPort]);
  // An unreadable status locks nothing: the lock is a guard for a known remote worker, not a failure mode. Only
  // the answer is taken from the store, so a view re-renders when the lock changes, not with every node poll.
  return useSyncExternalStore(nodeStore.subscribe, () => remoteWorkerLocked(nodeStore.getSnapshot().status));
}
