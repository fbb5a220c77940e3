import type { ProgressKind, RunProgress } from '../shell/commands.generated';
import { isActiveState } from './types';

// The run shown in the top bar. Downloads and area jobs both report here; a job that is still going is shown in
// preference to one that has ended, so a finished area job cannot hide a running download.

// The run as the page reports it to its host (sync_download_progress), declared with that command on the server.
export type { ProgressKind, RunProgress };

/** Completed of total as a whole percentage, never above 100; 0 while the total is unknown. */
export function progressPercent(completed: number, total: number): number {
  if (!(total > 0) || !Number.isFinite(completed)) return 0;
  return Math.min(100, Math.max(0, Math.round((completed / total) * 100)));
}

export function runProgress(kind: ProgressKind, state: string, stage: string, completed: number, total: number): RunProgress {
  return { kind, state, stage, total, completed, percent: progressPercent(completed, total) };
}

/** The run to show, given the runs newest report first: the first one still going, else the newest. */
export function shownProgress(runs: readonly (RunProgress | null)[]): RunProgress | null {
  const present = runs.filter((run): run is RunProgress => run !== null);
  return present.find((run) => isActiveState(run.state)) ?? present[0] ?? null;
}

export type SyncProgress = (progress: RunProgress, progressOverlayEnabled: boolean) => void;

export class ProgressBadge {
  /** Newest report first. */
  private runs: RunProgress[] = [];
  private shown: RunProgress | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly sync: SyncProgress) {}

  getSnapshot = (): RunProgress | null => this.shown;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  report(kind: ProgressKind, progress: RunProgress | null, progressOverlayEnabled: boolean): void {
    this.runs = [...(progress ? [progress] : []), ...this.runs.filter((run) => run.kind !== kind)];
    const next = shownProgress(this.runs);
    if (JSON.stringify(next) === JSON.stringify(this.shown)) return;
    this.shown = next;
    if (next) this.sync(next, progressOverlayEnabled);
    for (const listener of this.listeners) listener();
  }
}
