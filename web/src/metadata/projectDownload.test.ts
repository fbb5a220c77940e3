import { describe, expect, it } from 'vitest';
import { defaultJobForm } from '../storage/jobForm';
import { downloadJobConfig, MISSING_DOWNLOAD_PATHS, runProjectDownload } from './projectDownload';

describe('project downloads', () => {
  const form = { ...defaultJobForm(), provider: 'mapillary' as const, inputPaths: ['/old.txt'], inlinePanoids: 'x', saveDepthMaps: true };

  it('runs over the download files, without depth maps for Mapillary, and refuses a download without them', () => {
    const config = downloadJobConfig(form, { id: 'd1', inputPath: '/p/in.json', outputDir: '/p/images/d1', imageSubdir: null, metadataFile: '/p/in.json' });
    expect(config).toMatchObject({ inputPaths: ['/p/in.json'], inlinePanoids: '', outputDir: '/p/images/d1', saveDepthMaps: false });
    expect(config.mapillary).toMatchObject({ imageSubdir: 'mapillary', metadataFile: '/p/in.json' });
    expect(() => downloadJobConfig(form, { id: 'd1', inputPath: '/p/in.json', outputDir: '' })).toThrow(MISSING_DOWNLOAD_PATHS);
  });

  it('records a run whose polling fails as interrupted', async () => {
    const recorded: Record<string, unknown>[] = [];
    const state = await runProjectDownload(
      {
        invoke: (async (cmd: string) => {
          if (cmd === 'start_download') return 'job-1';
          throw new Error('server gone');
        }) as never,
        run: (async (action: string, fields: Record<string, unknown>) => {
          if (action === 'session_prepare_download') return { download: { id: 'd1', inputPath: '/in', outputDir: '/out' } };
          recorded.push(fields);
          return {};
        }) as never,
        sleep: async () => undefined,
        onStatus: () => undefined,
      },
      { ...form, provider: 'google' },
      'run',
    );
    expect(state).toBe('interrupted');
    expect(recorded).toEqual([
      { downloadId: 'd1', jobId: 'job-1', state: 'running', mode: 'local', serverUrl: '' },
      { downloadId: 'd1', state: 'interrupted', snapshot: null },
    ]);
  });
});
