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

  it('lists the failures the controller names as recent errors, leaving out outcomes that carry none', () => {
    const failures = [
      { panoid: 'AAAA', status: 'failed', error: 'tile 404' },
      { panoid: 'missingB', status: 'no_streetview', error: '' },
      { panoid: 'CCCC', error: 'lease expired (after 3 attempts)' },
    ];
    const status = distributedJobStatus({ jobId: 'job_1', state: 'running', failures });
    expect(status.recentErrors).toEqual(['AAAA: tile 404', 'CCCC: lease expired (after 3 attempts)']);
    // Why the job waits for its folder comes first, running or ended.
    const waiting = '/out cannot be written just now (permission denied); the job waits, and goes on by itself once the folder can be written again (make it writable for the controller service, or cancel the job)';
    for (const state of ['running', 'completed']) {
      expect(distributedJobStatus({ jobId: 'job_1', state, failures, waiting }).recentErrors[0]).toBe(waiting);
    }
    // ... and is told apart while the job has not ended: what holds the run up now.
    expect(distributedJobStatus({ jobId: 'job_1', state: 'running', waiting }).waiting).toBe(waiting);
    expect(distributedJobStatus({ jobId: 'job_1', state: 'completed', waiting })).not.toHaveProperty('waiting');
  });

  it('counts failed tasks without imagery or metadata under their own outcomes, as a local run does', () => {
    const ended = { total: 5, queued: 0, leased: 0, completed: 2, failed: 3, cancelled: 0, skippedExisting: 0, noStreetview: 1, noMetadata: 1 };
    const status = distributedJobStatus({ jobId: 'job_1', state: 'completed_with_errors', outputDir: '/out', progress: ended });
    expect(status).toMatchObject({ completed: 5, success: 2, failed: 1, noStreetview: 1, noMetadata: 1 });
    expect(status.success + status.exists + status.failed + status.noStreetview + status.noMetadata).toBe(status.completed);
    // Rows of ids without imagery are in the manifest too, so a run of nothing else still has one.
    const nothing = { ...ended, completed: 0, failed: 1, noStreetview: 1, noMetadata: 0 };
    expect(distributedJobStatus({ jobId: 'job_2', state: 'failed', outputDir: '/out', progress: nothing }).manifestPath).toBe('/out/download_manifest.csv');
  });

  it('reads the counts of an older controller, which does not tell outcomes apart, as plain failures', () => {
    const status = distributedJobStatus({ jobId: 'job_1', state: 'failed', progress: { total: 1, failed: 1 } });
    expect(status).toMatchObject({ failed: 1, noStreetview: 0, noMetadata: 0 });
  });
});
