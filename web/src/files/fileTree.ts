import type { InvokeFn } from '../download/inputCheck';
import type { DirectoryEntry } from '../shell/commands.generated';
import { errorText } from '../shell/errors';

export type { DirectoryEntry } from '../shell/commands.generated';

export interface FileTreeState {
  root: string;
  /** Listings by folder path; a folder is listed the first time it is opened. */
  listings: Record<string, DirectoryEntry[]>;
  expanded: string[];
  errors: Record<string, string>;
}

/** Folders first, then files, each by name; hidden entries (a leading ".") are left out. */
export function visibleEntries(entries: readonly DirectoryEntry[]): DirectoryEntry[] {
  return entries
    .filter((entry) => !entry.name.startsWith('.'))
    .sort((a, b) => (a.kind === b.kind ? a.name.localeCompare(b.name) : a.kind === 'directory' ? -1 : 1));
}

/**
 * The folders of a workspace, listed on demand. Each folder keeps only the answer to its newest listing request,
 * so a slow early answer cannot bring back entries that a refresh has already removed.
 */
export class FileTree {
  private state: FileTreeState = { root: '', listings: {}, expanded: [], errors: {} };
  private readonly listeners = new Set<() => void>();
  private readonly newest = new Map<string, number>();
  private ticket = 0;

  constructor(private readonly invoke: InvokeFn) {}

  getSnapshot = (): FileTreeState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  setRoot(root: string): Promise<void> {
    if (root === this.state.root) return this.refresh();
    this.newest.clear();
    this.set({ root, listings: {}, expanded: [], errors: {} });
    return this.list(root);
  }

  /** Opens or closes a folder; opening lists it the first time. */
  toggle(path: string): Promise<void> {
    const open = this.state.expanded.includes(path);
    this.set({ ...this.state, expanded: open ? this.state.expanded.filter((p) => p !== path) : [...this.state.expanded, path] });
    if (open || this.state.listings[path]) return Promise.resolve();
    return this.list(path);
  }

  /** Lists the root and every folder listed before again. */
  async refresh(): Promise<void> {
    const paths = new Set([this.state.root, ...Object.keys(this.state.listings)]);
    await Promise.all([...paths].filter((path) => path !== '').map((path) => this.list(path)));
  }

  private async list(path: string): Promise<void> {
    if (path.trim() === '') return;
    const ticket = ++this.ticket;
    this.newest.set(path, ticket);
    try {
      const entries = await this.invoke('list_project_directory', { path });
      if (this.newest.get(path) !== ticket) return;
      const { [path]: _cleared, ...errors } = this.state.errors;
      this.set({ ...this.state, listings: { ...this.state.listings, [path]: entries }, errors });
    } catch (error) {
      if (this.newest.get(path) !== ticket) return;
      this.set({ ...this.state, errors: { ...this.state.errors, [path]: errorText(error) } });
    }
  }

  private set(next: FileTreeState): void {
    this.state = next;
    for (const listener of this.listeners) listener();
  }
}
