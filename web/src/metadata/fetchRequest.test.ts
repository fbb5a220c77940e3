import { describe, expect, it, vi } from 'vitest';
import { NodeStore } from '../nodes/nodeStore';
import { defaultJobForm } from '../storage/jobForm';
import { defaultWorkerSetup } from '../storage/workerSetup';
import { fetchFields, projectFetchRegion, quickFetchFileName, startControllerForFetch } from './fetchRequest';
import type { Ring } from './region';

const RING: Ring = [[0, 0], [1, 0], [1, 1], [0, 1]];

describe('region fetches', () => {
  it.each([
    // count, source, sends the drawn region
    [0, { kind: 'area' }, true],
    [0, undefined, true],
    [5, { kind: 'area' }, false],
    [0, { kind: 'area', jobId: 'a1' }, false],
  ])('a project with %i records and source %j sends the drawn region: %s', (count, source, sent) => {
    expect(projectFetchRegion(RING, count, source)).toEqual(sent ? RING : undefined);
  });

  it('takes the network settings from the job form and the controller address from the worker setup', () => {
    const form = { ...defaultJobForm(), workers: 3, requestTimeoutSecs: 9, metadataRetries: 2 };
    form.mapillary = { ...form.mapillary, accessToken: 'tok', proxyPort: 8899 };
    const setup = { ...defaultWorkerSetup('n'), controllerPort: 9100 };
    expect(fetchFields(form, setup, { crawlingDistanceMeters: 30, outdoorOnly: true, includeHistory: false })).toEqual({
      accessToken: 'tok',
      proxyUrl: 'http://127.0.0.1:8899',
      workers: 3,
      timeoutSecs: 9,
      retries: 2,
      serviceUrl: 'http://127.0.0.1:9100',
      crawlingDistanceMeters: 30,
      outdoorOnly: true,
      includeHistory: false,
    });
  });

  it('names the collected file after the local date', () => {
    expect(quickFetchFileName(new Date(2026, 0, 5, 23, 59))).toBe('garvik-metadata-2026-01-05.json');
  });

  it.each([
    // what starting the controller met, the fetch goes on, an error is reported
    ['Controller rejected this connection: invalid_pairing_code', true, false],
    ['Garvik controller service did not become ready in time.', false, true],
    ['Controller proxy preflight failed: 无法连接代理端口', false, true],
  ])('a start that met "%s": the fetch goes on %s, an error reported %s', async (refusal, goesOn, reported) => {
    const onError = vi.fn();
    const invoke = (async (cmd: string) => {
      if (cmd === 'start_controller_node') throw new Error(refusal);
      return null;
    }) as never;
    const nodes = new NodeStore({ invoke, onError });
    const setup = { ...defaultWorkerSetup('n'), pairingCode: 'GARVIK-tab-one' };
    const fetched = startControllerForFetch(setup, 'The local controller service did not start.', nodes);
    if (goesOn) await expect(fetched).resolves.toBeUndefined();
    else await expect(fetched).rejects.toThrow('The local controller service did not start.');
    expect(onError).toHaveBeenCalledTimes(reported ? 1 : 0);
  });
});
