import type { Invoke } from '../shell/invoke';
import { debounce, type Debounced, LatestOnly } from '../shell/debounce';
import { errorText } from '../shell/errors';
import type { PollerTimers } from '../shell/poller';
import type { FrontEndJobConfig } from '../storage/jobForm';
import { workspaceHoldingOutput } from '../storage/workspace';
import { hasSources, jobCommandConfig } from './formCheck';
import type { InputSummary, JobPreview } from './types';

export type InvokeFn = Invoke;

export const INPUT_CHECK_DELAY_MS = 450;

/** Where the checked run is to go: this server, or a controller's workers, which skip other files than a local run. */
export interface CheckTarget {
  onWorkers: boolean;
}

const LOCAL: CheckTarget = { onWorkers: false };

export interface InputCheckState {
  summary: InputSummary | null;
  preview: JobPreview | null;
  checking: boolean;
  /** Why the last check found nothing; the results are cleared whenever any command of the check fails. */
  error: string | null;
  /** Why the output folder's workspace could not be made; the check itself still ran. */
  workspaceError: string | null;
}

const EMPTY: InputCheckState = { summary: null, preview: null, checking: false, error: null, workspaceError: null };

/**
 * Asks the server what the form's inputs hold (`parse_panoids`) and what a run would do (`preflight_download`).
 * Typing waits until the form has been quiet for 450 ms, so a burst of edits costs one pair of requests; only the
 * answer to the newest check is kept, so a slow early answer cannot replace a later one. An output folder inside
 * the form's workspace has that workspace made before the preflight, as a start would make it: the preflight then
 * judges the folder the run will really meet.
 */
export class InputChecker {
  private state: InputCheckState = EMPTY;
  private readonly listeners = new Set<() => void>();
  private readonly tickets = new LatestOnly();
  private readonly pending: Debounced<[FrontEndJobConfig, CheckTarget]>;

  constructor(
    private readonly invoke: InvokeFn,
    timers?: PollerTimers,
    delayMs = INPUT_CHECK_DELAY_MS,
  ) {
    this.pending = debounce((form, target) => void this.run(form, target).catch(() => undefined), delayMs, timers);
  }

  getSnapshot = (): InputCheckState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /**
   * A job field, or where the run goes, changed. Without sources there is nothing to ask, and old results would
   * mislead: clear them.
   */
  edited(form: FrontEndJobConfig, target: CheckTarget = LOCAL): void {
    if (hasSources(form)) {
      this.pending.call(form, target);
      return;
    }
    this.pending.cancel();
    this.tickets.next();
    this.set(EMPTY);
  }

  /** The check at once (the parse button); a failure is thrown to the caller as well as recorded. */
  checkNow(form: FrontEndJobConfig, target: CheckTarget = LOCAL): Promise<void> {
    this.pending.cancel();
    return this.run(form, target);
  }

  /** Drops a check still waiting for its delay. */
  cancelPending(): void {
    this.pending.cancel();
  }

  private async run(form: FrontEndJobConfig, target: CheckTarget): Promise<void> {
    const ticket = this.tickets.next();
    const { config } = jobCommandConfig(form);
    this.set({ ...this.state, checking: true });
    try {
      const summary = await this.invoke('parse_panoids', { config });
      const workspaceError = await this.prepareWorkspace(form);
      // A run on workers keeps only files at the naming template's names: the server counts those for it.
      const preview = await this.invoke('preflight_download', target.onWorkers ? { config, onWorkers: true } : { config });
      if (this.tickets.isCurrent(ticket)) this.set({ summary, preview, checking: false, error: null, workspaceError });
    } catch (error) {
      if (this.tickets.isCurrent(ticket)) this.set({ ...EMPTY, error: errorText(error) });
      throw error;
    }
  }

  /** Makes the workspace the output folder lies in; answers why it could not be made, if so. */
  private async prepareWorkspace(form: FrontEndJobConfig): Promise<string | null> {
    const workspace = workspaceHoldingOutput(form);
    if (!workspace) return null;
    try {
      await this.invoke('ensure_workspace', workspace);
      return null;
    } catch (error) {
      return errorText(error);
    }
  }

  private set(next: InputCheckState): void {
    this.state = next;
    for (const listener of this.listeners) listener();
  }
}

/**
 * What a run of the checked inputs would fetch: the ids still to download (files already on disk are skipped
 * unless they are to be overwritten, here or on workers, whose controller keeps them before any task goes out) and
 * the tile requests for them. The server estimates tiles for every id it was given; each id costs the same, so the
 * estimate scales with the ids left.
 */
export function plannedDownload(preview: JobPreview, overwrite: boolean): { download: number; tiles: number } {
  const download = Math.max(0, preview.sourceCount - (overwrite ? 0 : preview.existingMatchingCount));
  const tiles = preview.sourceCount > 0 ? Math.round((preview.estimatedTileRequests / preview.sourceCount) * download) : 0;
  return { download, tiles };
}
