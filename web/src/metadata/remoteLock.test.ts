import { describe, expect, it } from 'vitest';
import { remoteWorkerLocked } from './remoteLock';

describe('remote worker lock', () => {
  it('locks only for a worker serving a remote controller', () => {
    expect(remoteWorkerLocked(null)).toBe(false);
    expect(remoteWorkerLocked({ workers: [{ serverUrl: 'http://127.0.0.1:1' }] })).toBe(false);
    expect(remoteWorkerLocked({ workers: [{ serverUrl: 'http://127.0.0.1:1' }, { serverUrl: 'http://10.0.0.9:8787' }] })).toBe(true);
    // A name under .localhost is no address the engine calls without a code: that controller is not this machine's.
    expect(remoteWorkerLocked({ workers: [{ serverUrl: 'http://box.localhost:8787' }] })).toBe(true);
  });
});
