import { describe, expect, it } from 'vitest';
import { defaultJobForm } from '../storage/jobForm';
import type { DownloadEntry } from './project';
import { DISTRIBUTED_RETRY_REFUSED } from '../download/jobRunner';
import { defaultWorkerSetup } from '../storage/workerSetup';
import {
  cancelProjectRun,
  downloadActions,
  downloadJobConfig,
  entryPlace,
  MISSING_DOWNLOAD_PATHS,
  runPlace,
  runProjectDownload,
} from './projectDownload';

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

  /**
   * A server whose job polls answer `polls` in turn (the last one repeating) and whose starts answer `jobId`;
   * answers the commands and project actions it saw.
   */
  function recordingServer(polls: Record<string, unknown>[], jobId = 'job-2') {
    const seen: [string, Record<string, unknown>][] = [];
    const deps = {
      invoke: (async (cmd: string, args: Record<string, unknown>) => {
        seen.push([cmd, args]);
        if (cmd !== 'get_job_snapshot' && cmd !== 'get_distributed_job') return jobId;
        return polls.length > 1 ? polls.shift() : polls[0];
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
    const { seen, deps } = recordingServer([{ state: 'completed', failed: 0 }]);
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
    const { seen, deps } = recordingServer([{ state: 'completed', failed: 2 }]);
    expect(await runProjectDownload(deps, { ...form, provider: 'google' }, { kind: 'start', name: 'n' })).toBe('completed_with_errors');
    expect(seen.at(-1)).toEqual(['session_record_download', expect.objectContaining({ state: 'completed_with_errors' })]);
  });

  const HERE = 'http://127.0.0.1:8787';
  const ELSEWHERE = 'http://10.0.0.5:8787';

  it.each([
    // state, jobId, mode, its controller -> resume, retry, follow
    ['prepared', undefined, 'local', '', [true, false, false]],
    ['running', 'job-1', 'local', '', [false, false, true]],
    ['interrupted', 'job-1', 'local', '', [true, false, false]],
    ['failed', 'job-1', 'local', '', [true, true, false]],
    ['completed_with_errors', 'job-1', 'local', '', [false, true, false]],
    ['completed_with_errors', undefined, 'local', '', [false, false, false]],
    ['completed', 'job-1', 'local', '', [false, false, false]],
    ['failed', 'dj_1', 'distributed', ELSEWHERE, [true, false, false]],
    ['completed_with_errors', 'dj_1', 'distributed', ELSEWHERE, [false, false, false]],
    ['running', 'dj_1', 'distributed', ELSEWHERE, [false, false, true]],
    // This machine's controller left the lists in the run's folder here, whichever way its address is written.
    ['completed_with_errors', 'dj_1', 'distributed', `${HERE}/`, [false, true, false]],
    ['failed', 'dj_1', 'distributed', HERE, [true, true, false]],
    ['completed_with_errors', undefined, 'distributed', HERE, [false, false, false]],
    // A run recorded without its controller's address is not taken for this machine's.
    ['completed_with_errors', 'dj_1', 'distributed', '', [false, false, false]],
  ] as const)('a run recorded %s (job %s, %s at "%s") offers resume/retry/follow %j', (state, jobId, mode, serverUrl, expected) => {
    const actions = downloadActions({ id: 'run-0001', state, jobId, mode, serverUrl }, HERE);
    expect([actions.resume, actions.retry, actions.follow]).toEqual(expected);
  });

  it('retries a run on this machine\'s controller here, over the lists its end left in its folder, and records it as a run here', async () => {
    const { seen, deps } = recordingServer([{ state: 'completed', failed: 0 }], 'job-7');
    const entry: DownloadEntry = { id: 'run-0001', name: 'on workers', state: 'completed_with_errors', jobId: 'dj_1', mode: 'distributed', serverUrl: HERE };
    const google = { ...form, provider: 'google' as const, overwrite: true };
    const final = await runProjectDownload({ ...deps, localController: HERE }, google, { kind: 'retry', name: 'x', entry }, entryPlace(entry, { mode: 'local' }));
    expect(final).toBe('completed');
    expect(seen.map(([cmd]) => cmd)).toEqual(['session_prepare_download', 'retry_failed', 'session_record_download', 'get_job_snapshot', 'session_record_download']);
    expect(seen[0][1]).toMatchObject({ downloadId: 'run-0001', mode: 'local', serverUrl: '' });
    expect(seen[1][1]).toEqual({
      config: expect.objectContaining({ outputDir: '/out', inputPaths: ['/in'], overwrite: false }),
      jobId: 'dj_1',
      retryCategories: [],
      fromOutputFolder: true,
    });
    expect(seen[2][1]).toEqual({ downloadId: 'run-0001', jobId: 'job-7', state: 'running', mode: 'local', serverUrl: '' });
  });

  it.each([
    ['a controller elsewhere', ELSEWHERE, HERE],
    ['a controller while this machine\'s own address is not known', HERE, undefined],
  ])('refuses to retry a run on %s before its record is touched', async (_name, serverUrl, localController) => {
    const { seen, deps } = recordingServer([{ state: 'completed', failed: 0 }]);
    const entry: DownloadEntry = { id: 'run-0001', state: 'failed', jobId: 'dj_1', mode: 'distributed', serverUrl };
    const request = { kind: 'retry' as const, name: 'x', entry };
    await expect(runProjectDownload({ ...deps, localController }, form, request, entryPlace(entry, { mode: 'local' }))).rejects.toThrow(DISTRIBUTED_RETRY_REFUSED);
    expect(seen).toEqual([]);
  });

  it('sends a run to a controller, follows its job there and records where it ran and how it ended', async () => {
    const { seen, deps } = recordingServer(
      [
        { jobId: 'dj_1', state: 'running', progress: { total: 3, completed: 1 } },
        { jobId: 'dj_1', state: 'completed_with_errors', progress: { total: 3, completed: 2, failed: 1 } },
      ],
      'dj_1',
    );
    const place = { mode: 'distributed' as const, serverUrl: 'http://10.0.0.5:8787', pairingCode: 'CODE-1234' };
    const final = await runProjectDownload(deps, { ...form, provider: 'google' }, { kind: 'start', name: 'far' }, place);
    expect(final).toBe('completed_with_errors');
    expect(seen.map(([cmd]) => cmd)).toEqual([
      'session_prepare_download',
      'create_session_distributed_download',
      'session_record_download',
      'get_distributed_job',
      'get_distributed_job',
      'session_record_download',
    ]);
    expect(seen[0][1]).toMatchObject({ mode: 'distributed', serverUrl: 'http://10.0.0.5:8787' });
    expect(seen[1][1]).toMatchObject({ serverUrl: 'http://10.0.0.5:8787', pairingCode: 'CODE-1234', config: { outputDir: '/out' } });
    expect(seen[2][1]).toEqual({ downloadId: 'run-0001', jobId: 'dj_1', state: 'running', mode: 'distributed', serverUrl: 'http://10.0.0.5:8787' });
    expect(seen[5][1]).toMatchObject({ downloadId: 'run-0001', state: 'completed_with_errors', snapshot: { success: 2, failed: 1 } });
  });

  it('resumes a controller run at the controller it ran on', () => {
    const place = { mode: 'distributed' as const, serverUrl: 'http://127.0.0.1:8787' };
    const entry: DownloadEntry = { id: 'run-0001', mode: 'distributed', serverUrl: 'http://10.0.0.5:8787', state: 'cancelled' };
    expect(entryPlace(entry, { mode: 'distributed', serverUrl: 'http://10.0.0.5:8787', pairingCode: 'C0DE' })).toEqual({
      mode: 'distributed',
      serverUrl: 'http://10.0.0.5:8787',
      pairingCode: 'C0DE',
    });
    expect(entryPlace(entry, { mode: 'local' })).toEqual({ mode: 'distributed', serverUrl: 'http://10.0.0.5:8787', pairingCode: undefined });
    expect(entryPlace({ id: 'run-0003', mode: 'local' }, place)).toEqual({ mode: 'local' });
  });

  it.each([
    // run target, place
    [{ kind: 'local', name: '' }, { mode: 'local' }],
    [{ kind: 'controller', name: 'n' }, { mode: 'distributed', serverUrl: 'http://127.0.0.1:9100', name: 'n', pairingCode: undefined }],
    [{ kind: 'worker', name: '' }, { mode: 'distributed', serverUrl: 'http://10.0.0.5:8787', name: undefined, pairingCode: 'CODE-1234' }],
  ] as const)('the run target %j sends runs to %j', (choice, expected) => {
    const setup = { ...defaultWorkerSetup('n'), controllerPort: 9100, controllerUrl: 'http://10.0.0.5:8787', pairingCode: 'CODE-1234' };
    expect(runPlace(choice, setup)).toEqual(expected);
  });

  it('waits out another metadata task before recording how a run ended, and gives up on any other refusal', async () => {
    const answers = [new Error('已有元信息任务正在运行'), new Error('已有元信息任务正在运行'), null];
    const sleeps: number[] = [];
    const recorded: Record<string, unknown>[] = [];
    const deps = (refusal: () => Error | null) => ({
      invoke: (async (cmd: string) => (cmd === 'get_job_snapshot' ? { state: 'completed', failed: 0 } : 'job-1')) as never,
      run: (async (action: string, fields: Record<string, unknown>) => {
        if (action === 'session_prepare_download') return { download: { id: 'run-0001', inputPath: '/in', outputDir: '/out' } };
        if (fields.state !== 'running') {
          const error = refusal();
          if (error) throw error;
          recorded.push(fields);
        }
        return {};
      }) as never,
      sleep: async (ms: number) => void sleeps.push(ms),
      onStatus: () => undefined,
    });
    const google = { ...form, provider: 'google' as const };
    expect(await runProjectDownload(deps(() => answers.shift() ?? null), google, { kind: 'start', name: 'n' })).toBe('completed');
    expect(sleeps).toEqual([2000, 2000]);
    expect(recorded).toEqual([expect.objectContaining({ downloadId: 'run-0001', state: 'completed' })]);
    await expect(runProjectDownload(deps(() => new Error('元信息任务失败：disk full')), google, { kind: 'start', name: 'n' })).rejects.toThrow('disk full');
  });

  it.each([
    [{ mode: 'local' }, 'cancel_job', { jobId: 'j1' }],
    [{ mode: 'distributed', serverUrl: 'http://10.0.0.5:8787', pairingCode: 'C0DE' }, 'cancel_session_distributed_download', { serverUrl: 'http://10.0.0.5:8787', jobId: 'j1', pairingCode: 'C0DE' }],
    [{ mode: 'distributed', serverUrl: 'http://127.0.0.1:8787' }, 'cancel_session_distributed_download', { serverUrl: 'http://127.0.0.1:8787', jobId: 'j1' }],
  ] as const)('a run at %j is cancelled with %s', async (place, command, args) => {
    const sent: [string, unknown][] = [];
    await cancelProjectRun((async (cmd: string, given: unknown) => void sent.push([cmd, given])) as never, { jobId: 'j1', place });
    expect(sent).toEqual([[command, args]]);
  });
});
