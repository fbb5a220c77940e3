import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ProjectStore } from './project';
import type { Operation } from './steps';

const visibility = { isVisible: () => true, subscribe: () => () => undefined };
const OPERATIONS: Operation[] = [{ name: 'limit', label: [], defaults: { count: 1000 }, fields: [{ key: 'count', type: 'number', label: [] }] }];
const SESSION = {
  workspaceDir: '/p',
  revision: 'raw',
  manifest: { provider: 'mapillary' },
  summary: { count: 4 },
  page: { number: 1, totalPages: 1, totalRows: 4, rows: [] },
  fields: [],
};

type Request = { action: string; [key: string]: unknown };

function fakeServer(answer: (request: Request) => unknown) {
  const sent: Request[] = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    if (cmd !== 'metadata_request') return { stage: 'x' };
    const request = args?.request as Request;
    sent.push(request);
    if (request.action === 'operations') return { operations: OPERATIONS };
    return answer(request);
  });
  return { sent, invoke: invoke as unknown as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T> };
}

describe('project store', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends one preview 320 ms after the last of two quick edits, with the filled steps', async () => {
    const server = fakeServer((request) => (request.action === 'session_preview' ? { after: 2, hitPoints: [[1, 2]] } : SESSION));
    const store = new ProjectStore(server.invoke, undefined, { visibility });
    await store.open('/p');
    await vi.waitFor(() => expect(store.getSnapshot().operations).toHaveLength(1));
    store.stepsEdited([{ name: 'limit', count: '5' }]);
    await vi.advanceTimersByTimeAsync(200);
    store.stepsEdited([{ name: 'limit', count: '7' }]);
    await vi.advanceTimersByTimeAsync(319);
    const stepPreviews = () => server.sent.filter((r) => r.action === 'session_preview' && (r.steps as unknown[]).length > 0);
    expect(stepPreviews()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(store.getSnapshot().preview?.after).toBe(2));
    const previews = stepPreviews();
    expect(previews).toHaveLength(1);
    expect(previews[0]).toMatchObject({ workspaceDir: '/p', revision: 'raw', steps: [{ name: 'limit', count: 7 }] });
  });

  it('runs actions one at a time and keeps the open project when one fails', async () => {
    let release: () => void = () => undefined;
    const server = fakeServer((request) => {
      if (request.action === 'session_rename') return Promise.reject(new Error('元信息任务失败：boom'));
      if (request.action === 'session_process') return new Promise((resolve) => (release = () => resolve(SESSION)));
      return SESSION;
    });
    const store = new ProjectStore(server.invoke, undefined, { visibility });
    await store.open('/p');
    const processing = store.run('session_process', { steps: [] });
    const renaming = store.run('session_rename', { name: 'x' });
    await vi.advanceTimersByTimeAsync(0);
    expect(server.sent.map((r) => r.action)).not.toContain('session_rename');
    release();
    await processing;
    await expect(renaming).rejects.toThrow('boom');
    expect(server.sent.find((r) => r.action === 'session_rename')).toMatchObject({ workspaceDir: '/p', revision: 'raw', name: 'x' });
    expect(store.getSnapshot()).toMatchObject({ session: SESSION, error: '元信息任务失败：boom', busy: null });
  });

  it("shows the open revision's points, asked once per revision and count", async () => {
    const server = fakeServer((request) => (request.action === 'session_preview' ? { after: 4, hitPoints: [[8, 47]] } : SESSION));
    const store = new ProjectStore(server.invoke, undefined, { visibility });
    await store.open('/p');
    await vi.waitFor(() => expect(store.getSnapshot().points).toEqual([[8, 47]]));
    await store.run('session_rename', { name: 'same records' });
    await store.run('session_inspect', { workspaceDir: '/p', revision: 'raw' });
    const asked = server.sent.filter((r) => r.action === 'session_preview');
    expect(asked).toEqual([expect.objectContaining({ workspaceDir: '/p', revision: 'raw', steps: [] })]);
  });
});
