import type { Invoke } from '../shell/invoke';
import { debounce, type Debounced, LatestOnly } from '../shell/debounce';
import { errorText } from '../shell/errors';
import { Poller, type PollerTimers, type Visibility } from '../shell/poller';
import type { FrontEndJobConfig } from '../storage/jobForm';
import { workspaceHoldingOutput } from '../storage/workspace';
import { folderBusy, hasSources, jobCommandConfig } from './formCheck';
import type { InputSummary, JobPreview } from './types';

export type InvokeFn = Invoke;

export const INPUT_CHECK_DELAY_MS = 450;
/** How long after a verdict that another job writes the output folder the panel looks at that folder again. */
export const BUSY_LOOK_MS = 3000;

/** Where the checked run is to go: this server, or a controller's workers, whose tasks take the zoom a worker gives them. */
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

export interface InputCheckerOptions {
  timers?: PollerTimers;
  visibility?: Visibility;
  delayMs?: number;
  busyLookMs?: number;
}

/** The form and place a verdict of a busy folder was said of: what the looks that follow it ask about. */
interface BusyCheck {
  form: FrontEndJobConfig;
  target: CheckTarget;
}

/**
 * Asks the server what the form's inputs hold (`parse_panoids`) and what a run would do (`preflight_download`).
 * Typing waits until the form has been quiet for 450 ms, so a burst of edits costs one pair of requests; only the
 * answer to the newest check is kept, so a slow early answer cannot replace a later one. An output folder inside
 * the form's workspace has that workspace made before the preflight, as a start would make it: the preflight then
 * judges the folder the run will really meet.
 *
 * A folder another job writes is free once that job ends, which nothing on this page sees: while that is the
 * verdict, the preflight alone is asked again every few seconds (one at a time, and not while the page is hidden),
 * and its answer replaces the old one without a "checking" state in between, so the panel does not flicker and
 * Start is not offered for a moment on each look. Any edit, or a check of any kind, ends the looks; a look's late
 * answer after that is dropped.
 */
export class InputChecker {
  private state: InputCheckState = EMPTY;
  private readonly listeners = new Set<() => void>();
  private readonly tickets = new LatestOnly();
  private readonly pending: Debounced<[FrontEndJobConfig, CheckTarget]>;
  private busyCheck: BusyCheck | null = null;
  // Made at the first busy verdict: most pages never need it.
  private looker: Poller | null = null;

  constructor(
    private readonly invoke: InvokeFn,
    private readonly options: InputCheckerOptions = {},
  ) {
    this.pending = debounce(
      (form, target) => void this.run(form, target).catch(() => undefined),
      options.delayMs ?? INPUT_CHECK_DELAY_MS,
      options.timers,
    );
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
    this.lookWhileBusy(null);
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

  /** The view is gone: drops a check still waiting for its delay, and looks at a busy folder no more. */
  stop(): void {
    this.pending.cancel();
    this.lookWhileBusy(null);
  }

  private async run(form: FrontEndJobConfig, target: CheckTarget): Promise<void> {
    const ticket = this.tickets.next();
    this.lookWhileBusy(null);
    const { config } = jobCommandConfig(form);
    this.set({ ...this.state, checking: true });
    try {
      const summary = await this.invoke('parse_panoids', { config });
      const workspaceError = await this.prepareWorkspace(form);
      const preview = await this.preflight(form, target);
      if (this.tickets.isCurrent(ticket)) {
        this.set({ summary, preview, checking: false, error: null, workspaceError });
        this.lookWhileBusy(folderBusy(preview) ? { form, target } : null);
      }
    } catch (error) {
      if (this.tickets.isCurrent(ticket)) this.set({ ...EMPTY, error: errorText(error) });
      throw error;
    }
  }

  private preflight(form: FrontEndJobConfig, target: CheckTarget): Promise<JobPreview> {
    const { config } = jobCommandConfig(form);
    // A run on workers is previewed as its workers will run it.
    return this.invoke('preflight_download', target.onWorkers ? { config, onWorkers: true } : { config });
  }

  /** Starts the looks at a busy folder for the check it was found by, or (null) ends them. */
  private lookWhileBusy(check: BusyCheck | null): void {
    this.busyCheck = check;
    if (check === null) {
      this.looker?.stop();
      return;
    }
    this.looker ??= new Poller(() => this.lookAgain(), this.options.busyLookMs ?? BUSY_LOOK_MS, {
      timers: this.options.timers,
      visibility: this.options.visibility,
    });
    // The verdict was just given: the first look waits its turn.
    this.looker.start({ wait: true });
  }

  /**
   * One look at a folder found busy. Only the preflight is asked: the inputs are the same, and what the other job
   * may have changed (the files present, a checkpoint) is in the preflight's answer. A failed look is told as a
   * failed check is, and ends the looks: "Check inputs" tries again.
   */
  private async lookAgain(): Promise<void> {
    const check = this.busyCheck;
    if (check === null) return;
    const ticket = this.tickets.next();
    const current = () => this.tickets.isCurrent(ticket) && this.busyCheck === check;
    try {
      const preview = await this.preflight(check.form, check.target);
      if (!current()) return;
      this.set({ ...this.state, preview });
      if (!folderBusy(preview)) this.lookWhileBusy(null);
    } catch (error) {
      if (!current()) return;
      this.set({ ...EMPTY, error: errorText(error) });
      this.lookWhileBusy(null);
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
