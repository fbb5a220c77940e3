import { describe, expect, it } from 'vitest';
import type { JobStatus } from '../download/types';
import { defaultJobForm } from '../storage/jobForm';
import { type DiagnosticsInputs, diagnosticsRequest } from './diagnostics';

const NOW = 1_700_000_000_000;

function inputs(change: Partial<DiagnosticsInputs> = {}): DiagnosticsInputs {
  return {
    service: null,
    serviceUrl: 'http://127.0.0.1:8787',
    serviceError: null,
    areaJob: null,
    job: null,
    datasetError: null,
    controllerUrl: 'http://127.0.0.1:8787',
    activeView: 'activity',
    language: 'en',
    form: { ...defaultJobForm(), inlinePanoids: 'SECRETID', inputPaths: ['/home/u/ids.txt'], autoWorkers: true },
    recentTaskCount: 3,
    nowMillis: NOW,
    ...change,
  };
}

describe('diagnostics request', () => {
  it('without a service, jobs or errors: empty lists, one hidden URL, and no input paths or ids', () => {
    const request = diagnosticsRequest(inputs());
    expect(request).toMatchObject({
      service: null,
      jobs: [],
      recentErrors: [],
      files: { logs: [], manifests: [], checkpoints: [], runSummaries: [], failedLists: [] },
      hiddenServerUrls: ['http://127.0.0.1:8787'],
    });
    const text = JSON.stringify(request);
    expect(text).not.toContain('SECRETID');
    expect(text).not.toContain('/home/u/ids.txt');
    expect(request.uiContext).toMatchObject({
      activeView: 'activity',
      recentTaskCount: 3,
      config: { workers: 'auto', inputFileCount: 1, inlinePanoidsPresent: true },
    });
  });

  it('lists the job errors, then the service and dataset errors, stamped now; blank URLs are left out', () => {
    const job = { recentErrors: ['tile 3 failed', 'timeout'] } as JobStatus;
    const request = diagnosticsRequest(inputs({ job, serviceError: 'down', datasetError: 'bad csv', controllerUrl: ' ', serviceUrl: 'http://a' }));
    expect(request.recentErrors).toEqual([
      { source: 'download', message: 'tile 3 failed', timestampMillis: NOW },
      { source: 'download', message: 'timeout', timestampMillis: NOW },
      { source: 'service', message: 'down', timestampMillis: NOW },
      { source: 'dataset', message: 'bad csv', timestampMillis: NOW },
    ]);
    expect(request.hiddenServerUrls).toEqual(['http://a']);
  });

  it('summarises the area job with queued never below zero', () => {
    const areaJob = {
      jobId: 'area-1',
      state: 'running',
      stage: 'scan',
      totalLocations: 10,
      checkedLocations: 12,
      uniquePanoIds: 7,
      errorCount: 2,
      requestsPerSecond: 4.5,
      updatedAtMillis: 99,
      outputPath: '',
    };
    const [summary] = diagnosticsRequest(inputs({ areaJob })).jobs as Record<string, unknown>[];
    expect(summary).toMatchObject({
      kind: 'area',
      total: 10,
      completed: 12,
      queued: 0,
      success: 7,
      failed: 2,
      imagesPerMinute: 4.5,
      startedAtMillis: 99,
      finishedAtMillis: null,
      outputDirPresent: false,
      checkpointPathPresent: false,
    });
  });
});
