import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { JobRunner } from '../download/jobRunner';
import { followListedJobs } from '../download/session';
import en from '../i18n/en';
import type { DistributedJob } from '../nodes/nodeStatus';
import { NodeStore } from '../nodes/nodeStore';
import { MemoryStorage, StoredValues } from '../storage/kv';
import type { ImageRecentTask } from '../storage/recentTasks';
import { SettingsStore } from '../storage/settingsStore';
import { runProgressText } from './runList';

// What Activity does while it is on show, the Workers view never opened: its Runs list follows the local
// controller's job list for runs the page lost sight of, and asks nothing when no such run is left.

const CONTROLLER = 'http://127.0.0.1:9100';
const visibility = { isVisible: () => true, subscribe: () => () => undefined };

function run(id: string, stateKey: string, patch: Partial<ImageRecentTask> = {}): ImageRecentTask {
  return {
    schemaVersion: 2, id, kind: 'image', stateKey, startedAtMillis: 1, updatedAtMillis: 1, outputPath: '/srv/out',
    manifestPath: '/srv/out/download_manifest.csv', progress: 18, serverUrl: CONTROLLER,
    statistics: { total: 80, success: 14, failed: 0, bytesWritten: 0 }, ...patch,
  };
}

const job = (jobId: string, state: string, completed: number): DistributedJob => ({
  jobId, state, outputDir: '/srv/out', finishedAtMillis: state === 'completed' ? 99 : null,
  progress: { total: 80, queued: 80 - completed, completed, failed: 0, cancelled: 0, skippedExisting: 0 },
});

function page(tasks: ImageRecentTask[], runner: JobRunner | null = null, controllerRunning = true) {
  const answers: Record<string, unknown> = {
    get_node_runtime_status: { controllerRunning, workers: [] },
    get_distributed_jobs: { jobs: [] },
  };
  const calls: string[] = [];
  const invoke = async (cmd: string) => {
    calls.push(cmd);
    const answer = answers[cmd];
    if (answer instanceof Error) throw answer;
    return answer as never;
  };
  const nodes = new NodeStore({ invoke: invoke as never, onError: vi.fn(), visibility });
  const settings = new SettingsStore({
    local: new StoredValues(new MemoryStorage()),
    session: new StoredValues(new MemoryStorage()),
    defaultNodeName: 'Garvik Worker',
  });
  for (const task of tasks) settings.recordTask(task);
  // As the page does: the node status is polled from the start, and Activity follows once it is shown.
  nodes.watch(9100);
  const stop = followListedJobs(settings, nodes, () => runner);
  const listAsks = () => calls.filter((cmd) => cmd === 'get_distributed_jobs').length;
  const line = (id: string) => {
    const task = settings.getSnapshot().recentTasks.find((entry) => entry.id === id) as ImageRecentTask;
    return runProgressText(task, en);
  };
  return { answers, calls, listAsks, line, settings, stop };
}

describe("Activity's Runs list and the controller's job list", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each(['running', 'interrupted'])('a run last seen %s at 14/80 reads as its job goes on, then ends, and the asking stops', async (stateKey) => {
    // The controller reads stopped here and does not answer: the run reads interrupted, and the controller is asked
    // all the same.
    const shown = page([run('job_restart', stateKey)], null, false);
    shown.answers.get_distributed_jobs = new Error('Failed to connect');
    await vi.advanceTimersByTimeAsync(4000);
    expect(shown.listAsks()).toBeGreaterThan(0);
    expect(shown.line('job_restart')).toBe('Interrupted · 14/80');

    // Started again by hand (this machine still reads it stopped), it lists the job going on, then ended. While it
    // answers, nothing writes the run interrupted between its answers.
    shown.answers.get_distributed_jobs = { jobs: [job('job_restart', 'running', 40)] };
    await vi.advanceTimersByTimeAsync(2000);
    expect(shown.line('job_restart')).toBe('Running · 40/80');
    const written: string[] = [];
    const stopWatching = shown.settings.subscribe(() => written.push(shown.line('job_restart')));
    await vi.advanceTimersByTimeAsync(6000);
    stopWatching();
    expect(written.filter((text) => !text.startsWith('Running'))).toEqual([]);
    shown.answers.get_distributed_jobs = { jobs: [job('job_restart', 'completed', 80)] };
    await vi.advanceTimersByTimeAsync(2000);
    expect(shown.line('job_restart')).toBe('Completed · 80/80');

    const asked = shown.listAsks();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(shown.listAsks()).toBe(asked);
    expect(shown.calls.filter((cmd) => cmd === 'get_distributed_workers')).toEqual([]);
    shown.stop();
  });

  it.each([
    ['is stopped', (answers: Record<string, unknown>) => {
      answers.get_node_runtime_status = { controllerRunning: false, workers: [] };
      answers.get_distributed_jobs = new Error('Failed to connect');
    }],
    ['stops answering while this machine still counts it running', (answers: Record<string, unknown>) => (answers.get_distributed_jobs = new Error('Failed to connect'))],
  ])('a run going at a controller that %s reads as interrupted within a poll, then as its job again', async (_, goDown) => {
    const shown = page([run('job_down', 'running')]);
    shown.answers.get_distributed_jobs = { jobs: [job('job_down', 'running', 40)] };
    await vi.advanceTimersByTimeAsync(0);
    expect(shown.line('job_down')).toBe('Running · 40/80');
    goDown(shown.answers);
    await vi.advanceTimersByTimeAsync(2000);
    expect(shown.line('job_down')).toBe('Interrupted · 40/80');
    // It stays so while the controller is silent.
    await vi.advanceTimersByTimeAsync(4000);
    expect(shown.line('job_down')).toBe('Interrupted · 40/80');

    shown.answers.get_node_runtime_status = { controllerRunning: true, workers: [] };
    shown.answers.get_distributed_jobs = { jobs: [job('job_down', 'running', 52)] };
    await vi.advanceTimersByTimeAsync(2000);
    expect(shown.line('job_down')).toBe('Running · 52/80');
    shown.stop();
  });

  it('leaves ended runs and runs of other controllers as they were when the controller stops', async () => {
    const done = run('job_done', 'completed', { statistics: { total: 80, success: 80, failed: 0, bytesWritten: 0 } });
    const far = run('job_far', 'running', { serverUrl: 'http://10.0.0.2:8787' });
    const shown = page([done, far], null, false);
    await vi.advanceTimersByTimeAsync(4000);
    expect([shown.line('job_done'), shown.line('job_far')]).toEqual(['Completed · 80/80', 'Running · 14/80']);
    shown.stop();
  });

  const followed = { isBusy: () => true, getSnapshot: () => ({ jobId: 'job_mine' }), adoptListed: () => undefined } as unknown as JobRunner;
  it.each([
    ['no run at all', [], null],
    ['only ended runs', [run('job_done', 'completed', { statistics: { total: 80, success: 80, failed: 0, bytesWritten: 0 } }), run('job_off', 'cancelled')], null],
    ['an unended run of this machine', [run('local_1', 'running', { serverUrl: undefined })], null],
    ['an unended run sent to another controller', [run('job_far', 'running', { serverUrl: 'http://10.0.0.2:8787' })], null],
    ['the run the runner follows itself', [run('job_mine', 'running')], followed],
  ] as const)('asks nothing of the controller with %s', async (_, tasks, runner) => {
    const shown = page([...tasks], runner);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(shown.calls.length).toBeGreaterThan(1);
    expect(shown.listAsks()).toBe(0);
    shown.stop();
  });

  it('lets go of a run whose job the controller does not list, and of the asking when the view goes', async () => {
    const gone = page([run('job_gone', 'running')]);
    gone.answers.get_distributed_jobs = { jobs: [job('job_other', 'running', 3)] };
    await vi.advanceTimersByTimeAsync(10_000);
    expect(gone.listAsks()).toBe(1);
    expect(gone.line('job_gone')).toBe('Running · 14/80');
    gone.stop();

    const left = page([run('job_going', 'running')]);
    left.answers.get_distributed_jobs = { jobs: [job('job_going', 'running', 20)] };
    await vi.advanceTimersByTimeAsync(0);
    expect(left.listAsks()).toBe(1);
    left.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(left.listAsks()).toBe(1);
  });
});
