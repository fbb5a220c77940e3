import { describe, expect, it, vi } from 'vitest';
import type { InvokeFn } from './inputCheck';
import { ALWAYS_VISIBLE, RunFollower, type RunFollowerOptions, type RunPlace, sleepTimers } from './runFollower';

const instant = { timers: sleepTimers(async () => undefined), visibility: ALWAYS_VISIBLE };
const CONTROLLER: RunPlace = { mode: 'distributed', serverUrl: 'http://10.0.0.5:8787' };

/** A server whose polls answer `answers` in turn (an Error is thrown; the last answer repeats). */
function server(answers: (object | Error)[]) {
  const polls: string[] = [];
  const invoke = (async (cmd: string) => {
    polls.push(cmd);
    const answer = answers.length > 1 ? answers.shift() : answers[0];
    if (answer instanceof Error) throw answer;
    return answer;
  }) as InvokeFn;
  return { invoke, polls };
}

function follow(jobId: string, place: RunPlace, invoke: InvokeFn, options: Partial<RunFollowerOptions> = {}) {
  const shown: string[] = [];
  const follower = new RunFollower(jobId, place, {
    invoke,
    onSnapshot: ({ status }) => void shown.push(status.state),
    onPollError: () => false,
    ...instant,
    ...options,
  });
  follower.start();
  return { follower, shown };
}

describe('run follower', () => {
  it.each([
    ['local', { mode: 'local' }, [{ state: 'running', failed: 0 }, { state: 'completed', failed: 2 }], 'completed_with_errors'],
    ['local', { mode: 'local' }, [{ state: 'queued', failed: 0 }, { state: 'cancelled', failed: 0 }], 'cancelled'],
    ['distributed', CONTROLLER, [{ jobId: 'dj_1', state: 'running' }, { jobId: 'dj_1', state: 'completed_with_errors' }], 'completed_with_errors'],
  ] as const)('follows a %s run to its end and names how it ended (%#)', async (_, place, answers, ended) => {
    const { invoke, polls } = server([...answers]);
    const { follower, shown } = follow('dj_1', place, invoke);
    expect(await follower.ended).toMatchObject({ state: ended });
    expect(shown).toHaveLength(2);
    expect(polls).toEqual(place.mode === 'local' ? ['get_job_snapshot', 'get_job_snapshot'] : ['get_distributed_job', 'get_distributed_job']);
  });

  it('polls on after a failed poll when asked to, and otherwise stops with the last status read', async () => {
    const answers = () => [{ state: 'running', failed: 0 }, new Error('server gone'), { state: 'completed', failed: 0 }];
    const errors: unknown[] = [];
    const patient = follow('j1', { mode: 'local' }, server(answers()).invoke, { onPollError: (error) => errors.push(error) > 0 });
    expect(await patient.follower.ended).toMatchObject({ state: 'completed', status: { state: 'completed' } });
    expect(errors).toEqual([new Error('server gone')]);

    const strict = server(answers());
    const { follower } = follow('j1', { mode: 'local' }, strict.invoke);
    expect(await follower.ended).toMatchObject({ state: null, status: { state: 'running' } });
    expect(strict.polls).toHaveLength(2);
  });

  it('shows nothing more once stopped, also an answer already on its way', async () => {
    let answer: (status: object) => void = () => undefined;
    const invoke = (() => new Promise<object>((resolve) => (answer = resolve))) as InvokeFn;
    const { follower, shown } = follow('j1', { mode: 'local' }, invoke);
    follower.stop();
    vi.useFakeTimers();
    answer({ state: 'completed', failed: 0 });
    await vi.advanceTimersByTimeAsync(0);
    vi.useRealTimers();
    expect(await follower.ended).toEqual({ status: null, state: null });
    expect(shown).toEqual([]);

    // A caller that has moved on stops following by its answer.
    const moved = follow('j1', { mode: 'local' }, server([{ state: 'running', failed: 0 }]).invoke, { onSnapshot: () => false });
    expect(await moved.follower.ended).toMatchObject({ state: null, status: { state: 'running' } });
  });
});
