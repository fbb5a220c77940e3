import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultJobForm, type FrontEndJobConfig } from '../storage/jobForm';
import { InputChecker, type InvokeFn, plannedDownload } from './inputCheck';
import type { JobPreview } from './types';

const SUMMARY = { count: 3, duplicateCount: 0, invalidCount: 0, sample: ['a', 'b', 'c'] };
const PREVIEW = { canStart: true, sourceCount: 3 };

function withIds(inlinePanoids: string): FrontEndJobConfig {
  return { ...defaultJobForm(), outputDir: '/srv/out', inlinePanoids };
}

/** A server stand-in that answers each command from `answers` and records what was sent. */
function server(answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>>) {
  const calls: [string, Record<string, unknown>][] = [];
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    return answers[cmd](args);
  }) as unknown as InvokeFn;
  return { invoke, calls };
}

const answer = (value: unknown) => () => Promise.resolve(value);

describe('input check', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends one parse and then one preflight 450 ms after the last of quick edits, with the last form', async () => {
    const { invoke, calls } = server({ parse_panoids: answer(SUMMARY), preflight_download: answer(PREVIEW) });
    const checker = new InputChecker(invoke);
    for (const text of ['A', 'AA', 'AAA', 'AAAA']) {
      checker.edited(withIds(text));
      await vi.advanceTimersByTimeAsync(200);
    }
    await vi.advanceTimersByTimeAsync(249);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map(([cmd]) => cmd)).toEqual(['parse_panoids', 'preflight_download']);
    expect(calls.map(([, args]) => (args.config as FrontEndJobConfig).inlinePanoids)).toEqual(['AAAA', 'AAAA']);
    expect(checker.getSnapshot()).toMatchObject({ summary: SUMMARY, preview: PREVIEW, checking: false, error: null });
  });

  it('asks what a run on workers would keep while workers are the target, and as before for a local run', async () => {
    const { invoke, calls } = server({ parse_panoids: answer(SUMMARY), preflight_download: answer(PREVIEW) });
    const checker = new InputChecker(invoke);
    checker.edited(withIds('AAAAAAAAAA'), { onWorkers: true });
    await vi.advanceTimersByTimeAsync(450);
    await checker.checkNow(withIds('AAAAAAAAAA'));
    const preflights = calls.filter(([cmd]) => cmd === 'preflight_download').map(([, args]) => Object.keys(args));
    expect(preflights).toEqual([['config', 'onWorkers'], ['config']]);
    expect(calls[1][1].onWorkers).toBe(true);
  });

  it('clears both results at once when the sources are removed, and sends nothing', async () => {
    const { invoke, calls } = server({ parse_panoids: answer(SUMMARY), preflight_download: answer(PREVIEW) });
    const checker = new InputChecker(invoke);
    await checker.checkNow(withIds('AAAAAAAAAA'));
    checker.edited(withIds('  '));
    expect(checker.getSnapshot()).toMatchObject({ summary: null, preview: null });
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(2);
  });

  it('clears both results when the preflight fails, keeping its text', async () => {
    const { invoke } = server({
      parse_panoids: answer(SUMMARY),
      preflight_download: () => Promise.reject(new Error('failed to read /srv/ids.txt')),
    });
    const checker = new InputChecker(invoke);
    await expect(checker.checkNow(withIds('AAAAAAAAAA'))).rejects.toThrow('failed to read /srv/ids.txt');
    expect(checker.getSnapshot()).toEqual({
      summary: null,
      preview: null,
      checking: false,
      error: 'failed to read /srv/ids.txt',
      workspaceError: null,
    });
  });

  it('keeps only the answer to the newest check', async () => {
    let releaseSlow: (value: unknown) => void = () => undefined;
    const slow = new Promise((resolve) => {
      releaseSlow = resolve;
    });
    const summaries = [slow, Promise.resolve({ ...SUMMARY, count: 1 })];
    const { invoke } = server({ parse_panoids: () => summaries.shift()!, preflight_download: answer(PREVIEW) });
    const checker = new InputChecker(invoke);
    const first = checker.checkNow(withIds('AAAAAAAAAA'));
    await checker.checkNow(withIds('BBBBBBBBBB'));
    releaseSlow({ ...SUMMARY, count: 9 });
    await first;
    expect(checker.getSnapshot().summary?.count).toBe(1);
  });

  it('makes the workspace the output folder lies in before the preflight, and only then', async () => {
    const { invoke, calls } = server({
      parse_panoids: answer(SUMMARY),
      ensure_workspace: answer('/home/u/Garvik/workspace'),
      preflight_download: answer(PREVIEW),
    });
    const checker = new InputChecker(invoke);
    const inWorkspace = { ...withIds('AAAAAAAAAA'), workspaceRoot: '/home/u/Garvik', workspaceName: '', outputDir: '/home/u/Garvik/workspace/images' };
    await checker.checkNow(inWorkspace);
    expect(calls.map(([cmd]) => cmd)).toEqual(['parse_panoids', 'ensure_workspace', 'preflight_download']);
    expect(calls[1][1]).toEqual({ root: '/home/u/Garvik', name: '' });

    calls.length = 0;
    await checker.checkNow({ ...inWorkspace, outputDir: '/data/out' });
    expect(calls.map(([cmd]) => cmd)).toEqual(['parse_panoids', 'preflight_download']);
  });

  it('still asks the preflight when the workspace cannot be made, and keeps why', async () => {
    const { invoke } = server({
      parse_panoids: answer(SUMMARY),
      ensure_workspace: () => Promise.reject(new Error('Permission denied (os error 13)')),
      preflight_download: answer({ ...PREVIEW, canStart: false }),
    });
    const checker = new InputChecker(invoke);
    await checker.checkNow({ ...withIds('AAAAAAAAAA'), workspaceRoot: '/srv', workspaceName: 'w', outputDir: '/srv/w/images' });
    expect(checker.getSnapshot()).toMatchObject({
      preview: { canStart: false },
      error: null,
      workspaceError: 'Permission denied (os error 13)',
    });
  });
});

describe('planned download', () => {
  const preview = (sourceCount: number, existingMatchingCount: number, estimatedTileRequests: number) =>
    ({ sourceCount, existingMatchingCount, estimatedTileRequests }) as JobPreview;

  it.each([
    // ids, on disk, server's tiles, overwrite → to download, tiles
    [400, 400, 12800, false, 0, 0],
    [400, 100, 12800, false, 300, 9600],
    [400, 400, 12800, true, 400, 12800],
    [3, 0, 0, false, 3, 0], // source size chosen per image: the server cannot estimate tiles
    [0, 0, 0, false, 0, 0],
  ])('%i ids, %i on disk, %i tiles, overwrite %s: %i to download, %i tiles', (ids, onDisk, tiles, overwrite, download, planned) => {
    expect(plannedDownload(preview(ids, onDisk, tiles), overwrite)).toEqual({ download, tiles: planned });
  });
});
