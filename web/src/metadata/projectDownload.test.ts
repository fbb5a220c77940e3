import { describe, expect, it } from 'vitest';
import { defaultJobForm } from '../storage/jobForm';
import type { DownloadEntry } from './project';
import { downloadActions, downloadJobConfig, MISSING_DOWNLOAD_PATHS, runProjectDownload } from './projectDownload';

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
      { kind: 'start', name: 'run' },
    );
    expect(state).toBe('interrupted');
    expect(recorded).toEqual([
      { downloadId: 'd1', jobId: 'job-1', state: 'running', mode: 'local', serverUrl: '' },
      { downloadId: 'd1', state: 'interrupted', snapshot: null },
    ]);
  });

  /** A server whose job ends at once with `final`; answers the commands and project actions it saw. */
  function recordingServer(final: Record<string, unknown>) {
    const seen: [string, Record<string, unknown>][] = [];
    const deps = {
      invoke: (async (cmd: string, args: Record<string, unknown>) => {
        seen.push([cmd, args]);
        return cmd === 'get_job_snapshot' ? final : 'job-2';
      }) as never,
      run: (async (action: string, fields: Record<string, unknown>) => {
        seen.push([action, fields]);
        return action === 'session_prepare_download' ? { download: { id: 'run-0001', inputPath: '/in', outputDir: '/out' } } : {};
      }) as never,
      sleep: async () => undefined,
      onStatus: () => undefined,
    };
    return { seen, deps };
  }

  it.each([
    // kind, recorded state, command, overwrite sent
    ['resume', 'interrupted', 'resume_download', true],
    ['resume', 'prepared', 'start_download', true],
    ['retry', 'completed_with_errors', 'retry_failed', false],
  ] as const)('a %s of a run recorded %s prepares it in place and starts %s', async (kind, state, command, overwrite) => {
    const { seen, deps } = recordingServer({ state: 'completed', failed: 0 });
    const entry: DownloadEntry = { id: 'run-0001', name: 'first', state, jobId: 'job-1', mode: 'local' };
    const final = await runProjectDownload(deps, { ...form, provider: 'google', overwrite: true }, { kind, name: 'ignored', entry });
    expect(final).toBe('completed');
    expect(seen[0]).toEqual(['session_prepare_download', expect.objectContaining({ downloadId: 'run-0001', name: 'first' })]);
    const [cmd, args] = seen[1];
    expect(cmd).toBe(command);
    expect((args.config as Record<string, unknown>).overwrite).toBe(overwrite);
    if (command === 'retry_failed') expect(args).toMatchObject({ jobId: 'job-1', retryCategories: [] });
  });

  it('records a completed job with failed images as completed_with_errors', async () => {
    const { seen, deps } = recordingServer({ state: 'completed', failed: 2 });
    expect(await runProjectDownload(deps, { ...form, provider: 'google' }, { kind: 'start', name: 'n' })).toBe('completed_with_errors');
    expect(seen.at(-1)).toEqual(['session_record_download', expect.objectContaining({ state: 'completed_with_errors' })]);
  });

  it.each([
    // state, jobId, mode -> resume, retry, follow
    ['prepared', undefined, 'local', [true, false, false]],
    ['running', 'job-1', 'local', [false, false, true]],
    ['interrupted', 'job-1', 'local', [true, false, false]],
    ['failed', 'job-1', 'local', [true, true, false]],
    ['completed_with_errors', 'job-1', 'local', [false, true, false]],
    ['completed_with_errors', undefined, 'local', [false, false, false]],
    ['completed', 'job-1', 'local', [false, false, false]],
    ['failed', 'job-1', 'distributed', [false, false, false]],
  ] as const)('a run recorded %s (job %s, %s) offers resume/retry/follow %j', (state, jobId, mode, expected) => {
    const actions = downloadActions({ id: 'run-0001', state, jobId, mode });
    expect([actions.resume, actions.retry, actions.follow]).toEqual(expected);
  });
});
