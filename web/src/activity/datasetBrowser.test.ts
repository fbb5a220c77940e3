import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { InvokeFn } from '../download/inputCheck';
import { DatasetBrowser } from './datasetBrowser';
import { DEFAULT_FILTER } from './types';

function page(page: number) {
  return { manifestPath: '/d/m.csv', page, pageCount: 3, filteredRows: 120, rows: [] };
}

/** Records each browse request; each answer waits until the test resolves it. */
function server() {
  const calls: Record<string, unknown>[] = [];
  const pending: ((value: unknown) => void)[] = [];
  const invoke = vi.fn((_cmd: string, args: Record<string, unknown>) => {
    calls.push(args.request as Record<string, unknown>);
    return new Promise((resolve) => pending.push(resolve));
  }) as unknown as InvokeFn;
  return { invoke, calls, pending };
}

describe('dataset browser', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends one request 250 ms after the last keystroke, and a page change at once', async () => {
    const { invoke, calls, pending } = server();
    const browser = new DatasetBrowser(invoke);
    browser.open('/d/m.csv');
    expect(calls).toEqual([{ manifestPath: '/d/m.csv', filter: DEFAULT_FILTER, page: 1, pageSize: 50 }]);
    pending[0](page(1));

    for (const query of ['a', 'ab', 'abc']) {
      browser.setQuery(query);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(150);
    expect(calls).toHaveLength(2);
    expect(calls[1].filter).toEqual({ ...DEFAULT_FILTER, query: 'abc' });

    browser.setPage(2);
    expect(calls).toHaveLength(3);
    expect(calls[2]).toMatchObject({ page: 2, filter: { query: 'abc' } });
  });

  it('a filter change while a search waits sends one request that carries both', async () => {
    const { invoke, calls } = server();
    const browser = new DatasetBrowser(invoke);
    browser.open('/d/m.csv');
    browser.setQuery('pano');
    browser.setFilter({ status: 'failed' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(2);
    expect(calls[1]).toMatchObject({ page: 1, filter: { query: 'pano', status: 'failed' } });
  });

  it('keeps only the newest answer, and a new manifest starts again from an empty filter on page 1', async () => {
    const { invoke, calls, pending } = server();
    const browser = new DatasetBrowser(invoke);
    browser.open('/d/m.csv');
    browser.setPage(3);
    pending[1](page(3));
    await vi.advanceTimersByTimeAsync(0);
    pending[0](page(1));
    await vi.advanceTimersByTimeAsync(0);
    expect(browser.getSnapshot()).toMatchObject({ page: 3, busy: false, response: { page: 3 } });

    browser.setFilter({ missingOnly: true });
    browser.open('/e/other.csv');
    expect(calls.at(-1)).toEqual({ manifestPath: '/e/other.csv', filter: DEFAULT_FILTER, page: 1, pageSize: 50 });
    expect(browser.getSnapshot().response).toBeNull();
  });

  it('records a failure and keeps the filter', async () => {
    const invoke = vi.fn(() => Promise.reject(new Error('Manifest does not exist: /x.csv'))) as unknown as InvokeFn;
    const browser = new DatasetBrowser(invoke);
    browser.open('/x.csv');
    browser.setFilter({ status: 'success' });
    await vi.advanceTimersByTimeAsync(0);
    expect(browser.getSnapshot()).toMatchObject({ busy: false, error: 'Manifest does not exist: /x.csv', filter: { status: 'success' } });
  });
});
