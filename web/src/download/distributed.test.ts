import { describe, expect, it } from 'vitest';
import { distributedJobStatus } from './distributed';

const progress = { total: 5, queued: 1, leased: 2, completed: 1, failed: 1, cancelled: 0, skippedExisting: 0 };

describe('distributed job as a status', () => {
  it('shows a running job with its leased items in flight and the rate of the workers on it', () => {
    const workers = [
      { nodeId: 'node_a', current: { jobId: 'job_1' }, metrics: { imagesPerMinute: 30 } },
      { nodeId: 'node_b', current: { jobId: 'job_1' }, metrics: { imagesPerMinute: 12.5 } },
      { nodeId: 'node_c', current: { jobId: 'other' }, metrics: { imagesPerMinute: 99 } },
    ];
    const status = distributedJobStatus({ jobId: 'job_1', state: 'running', outputDir: '/out', progress, createdAtMillis: 7 }, workers);
    expect(status).toMatchObject({
      id: 'job_1', state: 'running', stage: 'distributed', total: 5, completed: 2, success: 1, failed: 1,
      inFlightWorkers: 2, queued: 1, imagesPerMinute: 42.5, startedAtMillis: 7, finishedAtMillis: null,
      manifestPath: '/out/download_manifest.csv',
    });
  });

  it.each([
    ['completed_with_errors', 'completed'],
    ['completed', 'completed'],
    ['failed', 'failed'],
    ['cancelled', 'cancelled'],
  ])('ends %s as %s at stage done, every finished item counted', (state, shown) => {
    const ended = { total: 6, queued: 0, leased: 0, completed: 2, failed: 1, cancelled: 1, skippedExisting: 2 };
    const status = distributedJobStatus({ jobId: 'job_1', state, progress: ended, finishedAtMillis: 9 });
    expect(status).toMatchObject({ state: shown, stage: 'done', completed: 6, success: 2, exists: 2, failed: 1, finishedAtMillis: 9 });
  });

  it('reads a job without progress or output folder as empty, with no manifest and no rate', () => {
    const status = distributedJobStatus({ jobId: 'job_1', state: 'queued' });
    expect(status).toMatchObject({ total: 0, completed: 0, manifestPath: null, imagesPerMinute: null, outputDir: '' });
  });

  it('lists the failures the controller names as recent errors', () => {
    const status = distributedJobStatus({ jobId: 'job_1', state: 'running', failures: [{ panoid: 'AAAA', error: 'tile 404' }] });
    expect(status.recentErrors).toEqual(['AAAA: tile 404']);
  });
});
