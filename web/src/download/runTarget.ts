import type { RunState, RunTarget } from './jobRunner';
import { isFinalState } from './types';

// Where the next run of the Download view goes, and the name it gets there. It lasts as long as the page; the
// controller address and pairing code of a remote target live in the worker setup, which keeps them properly.

export interface RunTargetChoice {
  kind: RunTarget;
  name: string;
}

export class RunTargetStore {
  private choice: RunTargetChoice = { kind: 'local', name: '' };
  /** Whether the user has chosen, in this page: a choice of theirs is never replaced. */
  private chosen = false;
  private readonly listeners = new Set<() => void>();

  getSnapshot = (): RunTargetChoice => this.choice;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  set(patch: Partial<RunTargetChoice>): void {
    this.chosen = true;
    this.choice = { ...this.choice, ...patch };
    for (const listener of this.listeners) listener();
  }

  /** Takes where the run shown again after a reload went, unless the user has chosen since the page was loaded. */
  adopt(choice: RunTargetChoice): void {
    if (this.chosen) return;
    this.choice = choice;
    for (const listener of this.listeners) listener();
  }
}

/**
 * What the Download view says under "Run on": where the chosen target sends the next run, unless the shown run is a
 * retry of a run on workers. That retry runs here whatever is chosen, so saying that workers download would be
 * untrue of it; it is said instead, for as long as the retry is shown.
 */
export type PlaceNote = 'none' | 'workers' | 'retrying' | 'retried';

export function placeNote(chosen: RunTarget, run: Pick<RunState, 'retriedFolder' | 'status'>): PlaceNote {
  if (run.retriedFolder !== null) return run.status !== null && isFinalState(run.status.state) ? 'retried' : 'retrying';
  return chosen === 'local' ? 'none' : 'workers';
}
