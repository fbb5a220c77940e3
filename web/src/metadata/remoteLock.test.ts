import { describe, expect, it } from 'vitest';
import { isLoopbackUrl } from '../shell/loopback';
import { remoteWorkerLocked } from './remoteLock';

describe('remote worker lock', () => {
  it.each([
    ['', true],
    ['http://localhost:8787', true],
    ['http://[::1]:8787', true],
    ['http://127.0.0.2:8787', true],
    ['http://box.localhost', true],
    ['127.0.0.1:9000', true],
    ['http://192.168.1.5:8787', false],
    ['https://controller.example', false],
    ['http://localhost.example.com', false],
    ['http://1270.0.0.1', false],
  ])('%j is loopback: %s', (url, loopback) => {
    expect(isLoopbackUrl(url)).toBe(loopback);
  });

  it('locks only for a worker serving a remote controller', () => {
    expect(remoteWorkerLocked(null)).toBe(false);
    expect(remoteWorkerLocked({ workers: [{ serverUrl: 'http://127.0.0.1:1' }] })).toBe(false);
    expect(remoteWorkerLocked({ workers: [{ serverUrl: 'http://127.0.0.1:1' }, { serverUrl: 'http://10.0.0.9:8787' }] })).toBe(true);
  });
});
