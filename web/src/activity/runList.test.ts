import { describe, expect, it } from 'vitest';
import en from '../i18n/en';
import { imageTaskOf } from '../download/session';
import type { JobStatus } from '../download/types';
import { type ImageRecentTask, readRecentTasks } from '../storage/recentTasks';
import { folderName, recentTaskTitle, runProgressText, runStartedText, runTitle, shownRunEnd } from './runList';

describe('runs as listed in Activity', () => {
  const started = Date.UTC(2024, 4, 17, 14, 5);

  it.each([
    ['en', '17 May 2024, 14:05'],
    ['zh', '2024年5月17日 14:05'],
    ['ja', '2024年5月17日 14:05'],
    ['es', '17 may 2024, 14:05'],
  ] as const)('writes the start in %s', (language, text) => {
    expect(runStartedText(started, language, 'UTC')).toBe(text);
  });

  it('writes nothing for a run without a known start', () => {
    expect(runStartedText(0, 'en')).toBe('');
    expect(runStartedText(Number.NaN, 'en')).toBe('');
  });

  it.each([
    ['/home/ana/downloads/quick-start', 'quick-start'],
    ['/home/ana/downloads/quick-start/', 'quick-start'],
    ['C:\\Users\\ana\\street', 'street'],
    ['/', '/'],
  ])('names %s by %s', (path, name) => {
    expect(folderName(path)).toBe(name);
  });

  it.each([
    [{ id: 'job-1', name: ' Night run ', outputPath: '/srv/ws/images' }, 'Night run'],
    [{ id: 'job-1', name: '', outputPath: '/out/walk' }, 'walk'],
    // Every run of a workspace writes into its images folder: that name would list them all alike.
    [{ id: 'job-1', name: null, outputPath: '/srv/ws/images/' }, 'Download of 400 ids'],
    [{ id: 'job-1', outputPath: '' }, 'Download of 400 ids'],
  ])('lists %j as %s', (run, title) => {
    expect(runTitle(run, 'Download of 400 ids')).toBe(title);
  });

  it('falls back to the id when there is no other title', () => {
    expect(runTitle({ id: 'job-1', outputPath: '/srv/ws/images' }, '')).toBe('job-1');
  });
});

describe('recent tasks under their Activity titles', () => {
  const common = { schemaVersion: 2, id: 'job-7f3a', stateKey: 'completed', startedAtMillis: 1, updatedAtMillis: 2, progress: 100 } as const;
  const image = (name: string | undefined, outputPath: string) =>
    ({ ...common, kind: 'image', name, outputPath, manifestPath: `${outputPath}/download_manifest.csv`, statistics: { total: 40 } }) as never;

  it.each([
    ['an unnamed run in the images folder', image(undefined, '/srv/ws/images'), 'Download of 40 ids'],
    ['a named run', image('Harbour', '/srv/ws/images'), 'Harbour'],
    ['a run in a folder of its own', image(undefined, '/out/walk'), 'walk'],
    ['an area fetch without name or folder', { ...common, kind: 'area', outputPath: '', statistics: {} } as never, 'job-7f3a'],
    ['an entry of an earlier version', { schemaVersion: 1, id: 'old', kind: 'image', title: 'Old title' } as never, 'Old title'],
  ])('names %s', (_case, task, title) => {
    expect(recentTaskTitle(task, en)).toBe(title);
  });
});

describe('the end of the run whose dataset is shown', () => {
  const task = (id: string, stateKey: string) =>
    ({ schemaVersion: 2, id, kind: 'image', stateKey, statistics: { total: 80, success: 80, failed: 0, bytesWritten: 0 } }) as ImageRecentTask;
  const tasks = [task('job_a', 'completed'), task('job_b', 'running'), task('job_c', 'interrupted')];

  it.each([
    ['the followed run that ended names itself', 'job_b', { id: 'job_f', state: 'failed' }, 'job_f'],
    ['a followed run still going leaves it to the shown task', 'job_a', { id: 'job_f', state: 'running' }, 'job_a completed'],
    ['a run the page lost sight of, ended at its controller', 'job_a', null, 'job_a completed'],
    ['a shown run not ended yet', 'job_b', null, null],
    ['an interrupted run, whose end is not known', 'job_c', { id: 'job_c', state: 'interrupted' }, null],
    ['a manifest chosen by path', null, null, null],
  ] as const)('%s', (_, shownId, followed, expected) => {
    expect(shownRunEnd(shownId, followed, tasks)).toBe(expected);
  });
});

describe('a run whose record files were not all written', () => {
  it('is told beside its state, in the list and once stored', () => {
    const status = {
      id: 'job-2', state: 'completed', total: 2, completed: 2, success: 2, exists: 0, failed: 0, bytesWritten: 7,
      startedAtMillis: 1, finishedAtMillis: 2, outputDir: '/srv/out', manifestPath: null,
      recordErrors: [
        { file: 'manifest', path: '/srv/out/download_manifest.csv', reason: 'File too large' },
        { file: 'runSummary', path: '/srv/out/download_run_summary.json', reason: 'File too large' },
      ],
    } as JobStatus;
    const task = imageTaskOf(status, undefined, 3);
    expect(task.recordsNotWritten).toEqual(['manifest', 'runSummary']);
    expect(task.manifestPath).toBe('');
    expect(runProgressText(task, en)).toBe('Completed · record incomplete · 2/2');
    // Stored and read back, the mark stays; a whole run has none.
    const [read] = readRecentTasks(JSON.parse(JSON.stringify([task])));
    expect(read).toMatchObject({ recordsNotWritten: ['manifest', 'runSummary'] });
    const whole = imageTaskOf({ ...status, manifestPath: '/srv/out/download_manifest.csv', recordErrors: undefined }, undefined, 3);
    expect('recordsNotWritten' in whole).toBe(false);
    expect(runProgressText(whole, en)).toBe('Completed · 2/2');
  });
});
