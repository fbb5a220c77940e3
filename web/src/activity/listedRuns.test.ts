import { describe, expect, it } from 'vitest';
import type { ImageRecentTask } from '../storage/recentTasks';
import { unknownActiveRuns } from './listedRuns';

const known: ImageRecentTask = {
  schemaVersion: 2, id: 'dj_known', kind: 'image', stateKey: 'running', startedAtMillis: 1, updatedAtMillis: 1,
  outputPath: '/out', manifestPath: '', progress: 0, statistics: { total: 5, success: 0, failed: 0, bytesWritten: 0 },
};
const job = (jobId: string, state: string, name?: string) => ({
  jobId, state, name, outputDir: `/srv/${jobId}`, createdAtMillis: 100,
  progress: { total: 80, queued: 80, leased: 0, completed: 0, failed: 0, cancelled: 0, skippedExisting: 0 },
});

describe('runs of the local controller this browser has no record of', () => {
  it('files only the unknown jobs still going, with their name, folder and controller', () => {
    const jobs = [job('dj_known', 'running'), job('dj_new', 'running', ' Street run '), job('dj_queued', 'queued'), job('dj_done', 'completed')];
    const found = unknownActiveRuns([known], jobs, 'http://127.0.0.1:8787', 5000);
    expect(found.map((task) => task.id)).toEqual(['dj_new', 'dj_queued']);
    expect(found[0]).toMatchObject({
      name: 'Street run', stateKey: 'running', outputPath: '/srv/dj_new', serverUrl: 'http://127.0.0.1:8787',
      statistics: { total: 80, success: 0 },
    });
    expect(found[1].name).toBeUndefined();
  });
});
