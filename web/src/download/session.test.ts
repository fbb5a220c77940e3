import { describe, expect, it } from 'vitest';
import { imageTaskOf } from './session';
import type { JobStatus } from './types';

describe('a run as a recent task', () => {
  it('counts the images a resumed run found in its folder with those it downloaded', () => {
    const status = {
      id: 'job-1', state: 'completed', total: 400, completed: 400, success: 305, exists: 95, failed: 0, bytesWritten: 7,
      startedAtMillis: 1, finishedAtMillis: 2, outputDir: '/srv/out', manifestPath: '/srv/out/download_manifest.csv',
    } as JobStatus;
    expect(imageTaskOf(status, undefined, 3)).toMatchObject({
      stateKey: 'completed',
      progress: 100,
      statistics: { total: 400, success: 400, failed: 0, bytesWritten: 7 },
    });
  });
});
