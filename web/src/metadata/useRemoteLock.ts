import { useEffect, useState } from 'react';
import { Poller } from '../shell/poller';
import { remoteWorkerLocked, RUNTIME_STATUS_INTERVAL_MS, type RuntimeStatus } from './remoteLock';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** Follows the node runtime status and answers whether metadata work is locked by a remote worker. */
export function useRemoteLock(invoke: InvokeFn, controllerPort: number): boolean {
  const [locked, setLocked] = useState(false);
  useEffect(() => {
    const poller = new Poller(async () => {
      // An unreadable status locks nothing: the lock is a guard for a known remote worker, not a failure mode.
      const status = await invoke<RuntimeStatus>('get_node_runtime_status', { controllerPort }).catch(() => null);
      setLocked(remoteWorkerLocked(status));
    }, RUNTIME_STATUS_INTERVAL_MS);
    poller.start();
    return () => poller.stop();
  }, [invoke, controllerPort]);
  return locked;
}
