import type { RunTarget } from './jobRunner';

// Where the next run of the Download view goes, and the name it gets there. It lasts as long as the page; the
// controller address and pairing code of a remote target live in the worker setup, which keeps them properly.

export interface RunTargetChoice {
  kind: RunTarget;
  name: string;
}

export class RunTargetStore {
  private choice: RunTargetChoice = { kind: 'local', name: '' };
  private readonly listeners = new Set<() => void>();

  getSnapshot = (): RunTargetChoice => this.choice;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  set(patch: Partial<RunTargetChoice>): void {
    this.choice = { ...this.choice, ...patch };
    for (const listener of this.listeners) listener();
  }
}
