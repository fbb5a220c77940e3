import { describe, expect, it } from 'vitest';
import { folderName, runStartedText, runTitle } from './runList';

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
