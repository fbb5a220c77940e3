import { describe, expect, it } from 'vitest';
import type { DistributedJob } from '../nodes/nodeStatus';
import type { ImageRecentTask, RecentTask } from '../storage/recentTasks';
import { imageTaskOf, interruptedTasksAt, listedJobTasks } from './session';
import { lastRunOf } from './tabRuns';
import { INTERRUPTED, type JobStatus } from './types';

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

describe('recent tasks that their controller lists again', () => {
  const task = (id: string, stateKey: string, success: number): ImageRecentTask => ({
    schemaVersion: 2, id, kind: 'image', stateKey, startedAtMillis: 10, updatedAtMillis: 20, outputPath: '/srv/out',
    manifestPath: '/srv/out/download_manifest.csv', progress: Math.round((success / 203) * 100),
    statistics: { total: 203, success, failed: 0, bytesWritten: 0, completed: success, exists: 0, noStreetview: 0, noMetadata: 0 },
  });
  const job = (jobId: string, state: string, completed: number): DistributedJob => ({
    jobId, state, outputDir: '/srv/out', finishedAtMillis: state === 'completed' ? 99 : null,
    progress: { total: 203, queued: 203 - completed, completed, failed: 0, cancelled: 0, skippedExisting: 0 },
  });

  it.each([
    ['an interrupted run takes the end of its job', task('a', INTERRUPTED, 73), job('a', 'completed', 203), { stateKey: 'completed', success: 203, progress: 100 }],
    ['an interrupted run whose job goes on takes its state and counts', task('a', INTERRUPTED, 73), job('a', 'running', 120), { stateKey: 'running', success: 120, progress: 59 }],
    ['a run last seen going, that nothing follows, takes the end', task('a', 'running', 120), job('a', 'completed', 203), { stateKey: 'completed', success: 203, progress: 100 }],
    ['a run that ended stays as it ended', task('a', 'cancelled', 73), job('a', 'completed', 203), null],
    ['a run the list tells nothing new is left alone', task('a', 'running', 120), job('a', 'running', 120), null],
    ['a job of another id tells the run nothing', task('a', INTERRUPTED, 73), job('b', 'completed', 203), null],
  ] as const)('%s', (_, stored, listed, expected) => {
    const next = listedJobTasks([stored], [listed], null, 50);
    if (expected === null) {
      expect(next).toEqual([]);
      return;
    }
    expect(next).toHaveLength(1);
    expect(next[0]).toMatchObject({
      id: 'a',
      stateKey: expected.stateKey,
      progress: expected.progress,
      outputPath: '/srv/out',
      manifestPath: '/srv/out/download_manifest.csv',
      statistics: { total: 203, success: expected.success, failed: 0 },
    });
  });

  it('a run its controller now holds up learns why, and forgets it once interrupted', () => {
    const why = '/srv/out/failed_panoids.txt is a folder, where the job\'s end puts a file of its records; the end waits';
    const [waits] = listedJobTasks([task('a', 'running', 120)], [{ ...job('a', 'running', 120), waiting: why }], null, 50);
    expect(waits).toMatchObject({ stateKey: 'running', waiting: why });
    const [lost] = interruptedTasksAt([{ ...waits, serverUrl: 'http://127.0.0.1:8787' }], 'http://127.0.0.1:8787', null, 60);
    expect(lost.stateKey).toBe(INTERRUPTED);
    expect(lost).not.toHaveProperty('waiting');
  });

  it('leaves the run the page follows itself, and entries of other kinds, to their own updates', () => {
    const area = { ...task('b', 'running', 0), kind: 'area' } as unknown as RecentTask;
    expect(listedJobTasks([task('a', 'running', 1), area], [job('a', 'completed', 203), job('b', 'completed', 203)], 'a', 50)).toEqual([]);
  });
});

describe('the run shown after a load', () => {
  const task = (id: string, serverUrl?: string): ImageRecentTask => ({
    schemaVersion: 2, id, kind: 'image', stateKey: 'running', startedAtMillis: 1, updatedAtMillis: 2, outputPath: '/srv/out',
    manifestPath: '', progress: 0, statistics: { total: 1, success: 0, failed: 0, bytesWritten: 0 }, ...(serverUrl ? { serverUrl } : {}),
  });
  const remote = { jobId: 'dj_1', target: 'worker', serverUrl: 'http://10.0.0.3:8787', pairingCode: 'SENT-WITH', name: 'Run' } as const;
  const startedRemote = { jobId: 'dj_3', target: 'controller', serverUrl: 'http://127.0.0.1:8787', name: 'Newest' } as const;
  const startedLocal = { jobId: 'job-new', target: 'local', serverUrl: '', name: '' } as const;
  const area = { ...task('area-1'), kind: 'area' } as unknown as RecentTask;
  // Newest first, as the list is kept: another page's run on workers, then a local run, then this tab's.
  const tasks = [area, task('dj_2', 'http://127.0.0.1:8787'), task('job-local'), task('dj_1', 'http://10.0.0.3:8787')];
  const none = { remote: null, local: null, started: null, sent: null };

  it.each([
    ['the run on workers the tab keeps, with the code it was sent with, before newer runs', { ...none, remote, started: startedRemote },
      { jobId: 'dj_1', remote: { target: 'worker', serverUrl: 'http://10.0.0.3:8787', pairingCode: 'SENT-WITH', name: 'Run' } }],
    ['the local run the tab keeps, before a newer run another tab started', { ...none, local: 'job-mine', started: startedRemote },
      { jobId: 'job-mine', remote: null }],
    ['in a new tab, the newest run this browser started on workers, without a code', { ...none, started: startedRemote },
      { jobId: 'dj_3', remote: { target: 'controller', serverUrl: 'http://127.0.0.1:8787', pairingCode: '', name: 'Newest' } }],
    ['in a new tab, the newest run this browser started here', { ...none, started: startedLocal }, { jobId: 'job-new', remote: null }],
    ['else the newest run of this machine\'s engine, never a controller\'s job', none, { jobId: 'job-local', remote: null }],
  ] as const)('%s', (_, kept, expected) => {
    expect(lastRunOf(tasks, kept)).toEqual(expected);
  });

  it('is nothing when no run of the engine is known', () => {
    expect(lastRunOf([area, task('dj_2', 'http://127.0.0.1:8787')], none)).toBeNull();
  });
});
