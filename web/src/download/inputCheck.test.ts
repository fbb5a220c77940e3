import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Visibility } from '../shell/poller';
import { defaultJobForm, type FrontEndJobConfig } from '../storage/jobForm';
import { startVerdict } from './formCheck';
import { BUSY_LOOK_MS, InputChecker, type InvokeFn, plannedDownload } from './inputCheck';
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

describe('a folder another job writes', () => {
  const BUSY = {
    canStart: false,
    sourceCount: 1,
    resumableCheckpoint: null,
    outputDirStatus: 'blocked',
    outputDirMessage: '/srv/out is being written by another job (garvik-tui pid 4242); wait until it ends, or choose another output folder',
  };
  const FREE = { canStart: true, sourceCount: 1, resumableCheckpoint: null, outputDirStatus: 'ready', outputDirMessage: 'Output directory already exists.' };
  const FORM = withIds('AAAAAAAAAA');

  let visible: boolean;
  let onVisibility: (() => void) | null;
  const visibility: Visibility = {
    isVisible: () => visible,
    subscribe: (listener) => {
      onVisibility = listener;
      return () => (onVisibility = null);
    },
  };
  const setVisible = (value: boolean) => {
    visible = value;
    onVisibility?.();
  };

  beforeEach(() => {
    vi.useFakeTimers();
    visible = true;
    onVisibility = null;
  });
  afterEach(() => vi.useRealTimers());

  /** A server whose folder is busy for FORM on this machine until `free()`; other forms and places find it free. */
  function busyServer() {
    let busy = true;
    const { invoke, calls } = server({
      parse_panoids: answer(SUMMARY),
      preflight_download: (args) =>
        Promise.resolve(busy && (args.config as FrontEndJobConfig).inlinePanoids === FORM.inlinePanoids && !args.onWorkers ? BUSY : FREE),
    });
    const preflights = () => calls.filter(([cmd]) => cmd === 'preflight_download').length;
    return { invoke, calls, preflights, free: () => (busy = false) };
  }

  it('looks again every few seconds with the preflight alone, keeps the verdict shown meanwhile, and offers Start once free', async () => {
    const { invoke, calls, preflights, free } = busyServer();
    const checker = new InputChecker(invoke, { visibility });
    await checker.checkNow(FORM);
    const seen: boolean[] = [];
    checker.subscribe(() => seen.push(checker.getSnapshot().checking));
    expect(startVerdict(true, checker.getSnapshot()).canStart).toBe(false);

    await vi.advanceTimersByTimeAsync(BUSY_LOOK_MS - 1);
    expect(preflights()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(BUSY_LOOK_MS);
    expect(preflights()).toBe(3);
    expect(startVerdict(true, checker.getSnapshot()).canStart).toBe(false);

    free();
    await vi.advanceTimersByTimeAsync(BUSY_LOOK_MS);
    expect(checker.getSnapshot()).toMatchObject({ summary: SUMMARY, preview: FREE, checking: false, error: null });
    expect(startVerdict(true, checker.getSnapshot()).canStart).toBe(true);
    await vi.advanceTimersByTimeAsync(10 * BUSY_LOOK_MS);
    expect(preflights()).toBe(4);
    expect(calls.filter(([cmd]) => cmd === 'parse_panoids')).toHaveLength(1);
    // No look passed through a "checking" state, which would show the form's own verdict on Start for a moment.
    expect(seen).not.toContain(true);
  });

  it.each([
    ['a folder this server cannot write', 0, { ...BUSY, outputDirMessage: 'Output directory already exists, but this server cannot write in /srv/out: Permission denied' }],
    ['a folder that is ready', 0, FREE],
    ['a folder another job writes', 3, BUSY],
  ])('after the verdict of %s, looks again %i times in 10 s', async (_, looks, verdict) => {
    const { invoke, calls } = server({ parse_panoids: answer(SUMMARY), preflight_download: answer(verdict) });
    const preflights = () => calls.filter(([cmd]) => cmd === 'preflight_download').length;
    const checker = new InputChecker(invoke, { visibility });
    await checker.checkNow(FORM);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(preflights()).toBe(1 + looks);
    checker.stop();
  });

  it.each([
    ['the form is edited', (checker: InputChecker) => checker.edited(withIds('BBBBBBBBBB')), 1],
    ['the target changes', (checker: InputChecker) => checker.edited(FORM, { onWorkers: true }), 1],
    ['the view goes', (checker: InputChecker) => checker.stop(), 0],
    ['the page is hidden', () => setVisible(false), 0],
  ])('stops looking when %s (then %i checks of the change)', async (_, change, checks) => {
    const { invoke, preflights } = busyServer();
    const checker = new InputChecker(invoke, { visibility });
    await checker.checkNow(FORM);
    await vi.advanceTimersByTimeAsync(BUSY_LOOK_MS);
    change(checker);
    await vi.advanceTimersByTimeAsync(10 * BUSY_LOOK_MS);
    expect(preflights()).toBe(2 + checks);
    checker.stop();
  });

  it('looks at once when the page is shown again', async () => {
    const { invoke, preflights } = busyServer();
    const checker = new InputChecker(invoke, { visibility });
    await checker.checkNow(FORM);
    setVisible(false);
    await vi.advanceTimersByTimeAsync(10 * BUSY_LOOK_MS);
    setVisible(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(preflights()).toBe(2);
    checker.stop();
  });

  it.each([
    ['the form is edited', (checker: InputChecker) => checker.edited(withIds('BBBBBBBBBB'))],
    ['"Check inputs" is pressed', (checker: InputChecker) => void checker.checkNow(withIds('BBBBBBBBBB'))],
  ])('never has two looks out at once, and drops a look answered after %s', async (_, change) => {
    let answerLook: (value: unknown) => void = () => undefined;
    const late = new Promise((resolve) => (answerLook = resolve));
    const answers: Promise<unknown>[] = [Promise.resolve(BUSY), late];
    const { invoke, calls } = server({ parse_panoids: answer(SUMMARY), preflight_download: () => answers.shift() ?? Promise.resolve(FREE) });
    const checker = new InputChecker(invoke, { visibility });
    await checker.checkNow(FORM);
    await vi.advanceTimersByTimeAsync(10 * BUSY_LOOK_MS); // the look started at 3 s is still out
    expect(calls.filter(([cmd]) => cmd === 'preflight_download')).toHaveLength(2);

    change(checker);
    answerLook({ ...BUSY, sourceCount: 99 }); // before an edit's own check has gone out
    await vi.advanceTimersByTimeAsync(0);
    expect(checker.getSnapshot().preview?.sourceCount).not.toBe(99);
    await vi.advanceTimersByTimeAsync(10 * BUSY_LOOK_MS);
    expect(checker.getSnapshot().preview).toEqual(FREE);
    const forms = calls.filter(([cmd]) => cmd === 'preflight_download').map(([, args]) => (args.config as FrontEndJobConfig).inlinePanoids);
    expect(forms).toEqual(['AAAAAAAAAA', 'AAAAAAAAAA', 'BBBBBBBBBB']);
  });

  it('tells a failed look as a failed check, with the results cleared, and looks no more', async () => {
    const answers = [() => Promise.resolve(BUSY), () => Promise.reject(new Error('Controller is not reachable'))];
    const { invoke, calls } = server({ parse_panoids: answer(SUMMARY), preflight_download: () => answers.shift()!() });
    const checker = new InputChecker(invoke, { visibility });
    await checker.checkNow(FORM);
    await vi.advanceTimersByTimeAsync(10 * BUSY_LOOK_MS);
    expect(checker.getSnapshot()).toMatchObject({ summary: null, preview: null, error: 'Controller is not reachable' });
    expect(calls).toHaveLength(3);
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
