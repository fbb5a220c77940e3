import type { InvokeFn } from '../download/inputCheck';
import { debounce, type Debounced, LatestOnly } from '../shell/debounce';
import { errorText } from '../shell/errors';
import type { PollerTimers } from '../shell/poller';
import { type DatasetBrowseResponse, type DatasetFilter, DEFAULT_FILTER } from './types';

export const DATASET_PAGE_SIZE = 50;
export const QUERY_DELAY_MS = 250;

export interface DatasetBrowserState {
  manifestPath: string;
  filter: DatasetFilter;
  page: number;
  response: DatasetBrowseResponse | null;
  busy: boolean;
  error: string | null;
}

const EMPTY: DatasetBrowserState = { manifestPath: '', filter: DEFAULT_FILTER, page: 1, response: null, busy: false, error: null };

/**
 * One page of a download manifest, filtered. Typing in the search box waits until it has been quiet for 250 ms;
 * every other change asks at once. Only the answer to the newest request is kept, so a slow page cannot replace
 * the one the user asked for last.
 */
export class DatasetBrowser {
  private state: DatasetBrowserState = EMPTY;
  private readonly listeners = new Set<() => void>();
  private readonly tickets = new LatestOnly();
  private readonly pendingQuery: Debounced<[]>;

  constructor(
    private readonly invoke: InvokeFn,
    timers?: PollerTimers,
  ) {
    this.pendingQuery = debounce(() => this.ask(), QUERY_DELAY_MS, timers);
  }

  getSnapshot = (): DatasetBrowserState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Another dataset: its first page with no filter. The same manifest again keeps the filter and asks again. */
  open(manifestPath: string): void {
    if (manifestPath === this.state.manifestPath) {
      this.askNow();
      return;
    }
    this.pendingQuery.cancel();
    this.tickets.next();
    this.set({ ...EMPTY, manifestPath });
    this.askNow();
  }

  setQuery(query: string): void {
    this.set({ ...this.state, filter: { ...this.state.filter, query }, page: 1 });
    this.pendingQuery.call();
  }

  setFilter(change: Partial<Omit<DatasetFilter, 'query'>>): void {
    this.set({ ...this.state, filter: { ...this.state.filter, ...change }, page: 1 });
    this.askNow();
  }

  setPage(page: number): void {
    this.set({ ...this.state, page: Math.max(1, Math.floor(page)) });
    this.askNow();
  }

  /** Asks again with what is shown (after files changed on disk). */
  refresh(): void {
    this.askNow();
  }

  dispose(): void {
    this.pendingQuery.cancel();
    this.tickets.next();
  }

  private askNow(): void {
    // A search still waiting for its delay goes with this request: the filter already holds its text.
    this.pendingQuery.cancel();
    this.ask();
  }

  private ask(): void {
    const { manifestPath, filter, page } = this.state;
    if (manifestPath.trim() === '') return;
    const ticket = this.tickets.next();
    this.set({ ...this.state, busy: true });
    this.invoke('browse_dataset_manifest', {
      request: { manifestPath, filter, page, pageSize: DATASET_PAGE_SIZE },
    }).then(
      (response) => {
        if (this.tickets.isCurrent(ticket)) this.set({ ...this.state, response, page: response.page, busy: false, error: null });
      },
      (error: unknown) => {
        if (this.tickets.isCurrent(ticket)) this.set({ ...this.state, busy: false, error: errorText(error) });
      },
    );
  }

  private set(next: DatasetBrowserState): void {
    this.state = next;
    for (const listener of this.listeners) listener();
  }
}
