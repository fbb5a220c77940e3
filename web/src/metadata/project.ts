import { invokeMetadata, type Invoke, type MetadataAction } from '../shell/invoke';
import { debounce, type Debounced, LatestOnly } from '../shell/debounce';
import { errorText } from '../shell/errors';
import { Poller, type PollerOptions, type PollerTimers } from '../shell/poller';
import type { Step } from './flow';
import { fillSteps, type Operation } from './steps';
import type {
  MetadataDownloadEntry,
  MetadataFieldInfo,
  MetadataPreview,
  MetadataProgress,
  MetadataReplies,
  MetadataRequests,
  MetadataRevision,
  MetadataSession,
  MetadataSummary,
} from '../shell/commands.generated';

// The open project and every request about it. Project actions run one at a time (the server refuses a second
// metadata task, so a second action waits here instead of failing); while one runs its progress is polled once a
// second. A failing action leaves the open project as it was and shows its error.

export type InvokeFn = Invoke;

// The metadata program's requests and replies are declared once, on the server (src/protocol/metadata_requests.h
// and metadata_views.h); the views know the replies by these names.
export type Summary = MetadataSummary;
export type Revision = MetadataRevision;
/** A recorded download run of the project. */
export type DownloadEntry = MetadataDownloadEntry;
export type FieldInfo = MetadataFieldInfo;
export type Session = MetadataSession;
export type Progress = MetadataProgress;
export type Preview = MetadataPreview;

/** A metadata action the page asks for, the fields it sends and the reply it gets. */
export type { MetadataAction, MetadataReplies, MetadataRequests };
/** Runs one metadata action of the open project (see ProjectStore.run). */
export type RunAction = <A extends MetadataAction>(action: A, fields: MetadataRequests[A]) => Promise<MetadataReplies[A]>;

export interface ProjectState {
  session: Session | null;
  operations: Operation[];
  operationModules: string[];
  busy: string | null;
  progress: Progress | null;
  error: string | null;
  preview: Preview | null;
  previewError: string | null;
  /** Where the records of the open revision lie (a thinned set for large revisions). */
  points: [number, number][];
}

export const PREVIEW_DELAY_MS = 320;
export const PROGRESS_INTERVAL_MS = 1000;

const INITIAL: ProjectState = {
  session: null,
  operations: [],
  operationModules: [],
  busy: null,
  progress: null,
  error: null,
  preview: null,
  previewError: null,
  points: [],
};

export class ProjectStore {
  private state: ProjectState = INITIAL;
  private readonly listeners = new Set<() => void>();
  private queue: Promise<unknown> = Promise.resolve();
  private readonly progressPoller: Poller;
  private readonly previews = new LatestOnly();
  private readonly pendingPreview: Debounced<[Step[]]>;
  private pointsKey = '';

  constructor(
    private readonly invoke: InvokeFn,
    private readonly onOpened: (workspaceDir: string) => void = () => undefined,
    options: PollerOptions & { timers?: PollerTimers } = {},
  ) {
    this.progressPoller = new Poller(() => this.pollProgress(), PROGRESS_INTERVAL_MS, options);
    this.pendingPreview = debounce((steps) => void this.preview(steps), PREVIEW_DELAY_MS, options.timers);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): ProjectState => this.state;

  private set(patch: Partial<ProjectState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  private async pollProgress(): Promise<void> {
    // The metadata program's own progress value, passed through by the server as it is.
    const progress = await this.invoke('metadata_progress');
    if (this.state.busy) this.set({ progress });
  }

  /** Runs one metadata action after those before it; the project fields are added unless the caller gives them. */
  run<A extends MetadataAction>(action: A, fields: MetadataRequests[A]): Promise<MetadataReplies[A]> {
    const go = async (): Promise<MetadataReplies[A]> => {
      const session = this.state.session;
      const common = {
        workspaceDir: session?.workspaceDir ?? '',
        revision: ['session_rename', 'session_prepare_download', 'session_record_download'].includes(action)
          ? (session?.revision ?? 'raw')
          : 'raw',
        operationModules: this.state.operationModules,
      };
      const tracked = action !== 'session_inspect';
      this.set({ busy: action, error: null, progress: tracked ? { stage: 'starting' } : null });
      if (tracked) this.progressPoller.start();
      try {
        const answer = await invokeMetadata(this.invoke, action, { ...common, ...fields });
        if (isSession(answer)) this.adopt(answer);
        return answer;
      } catch (error) {
        this.set({ error: errorText(error) });
        throw error;
      } finally {
        this.progressPoller.stop();
        this.set({ busy: null, progress: null });
      }
    };
    const result = this.queue.then(go, go);
    this.queue = result.catch(() => undefined);
    return result;
  }

  private adopt(session: Session): void {
    const opened = this.state.session?.workspaceDir !== session.workspaceDir;
    this.set({ session });
    if (opened) {
      this.onOpened(session.workspaceDir);
      void this.loadOperations().catch(() => undefined);
    }
    const key = pointsKey(session);
    if (key !== this.pointsKey) {
      this.pointsKey = key;
      void this.loadPoints(session).catch(() => undefined);
    }
  }

  /** The open revision's records on the map: a preview without steps answers all of their positions. */
  private async loadPoints(session: Session): Promise<void> {
    if ((session.summary.count ?? 0) === 0) {
      this.set({ points: [] });
      return;
    }
    const answer = await this.run('session_preview', {
      workspaceDir: session.workspaceDir,
      revision: session.revision,
      steps: [],
    });
    if (this.pointsKey === pointsKey(session)) this.set({ points: answer.hitPoints });
  }

  async loadOperations(
    provider = this.state.session?.manifest.provider ?? 'mapillary',
    operationModules = this.state.operationModules,
  ): Promise<void> {
    try {
      const answer = await invokeMetadata(this.invoke, 'operations', { provider, operationModules });
      this.set({ operations: answer.operations, operationModules });
    } catch (error) {
      this.set({ error: errorText(error) });
    }
  }

  /**
   * Uses a new list of operation modules; answers the operations now offered, and fails (keeping the old list)
   * when a module cannot be loaded.
   */
  async setOperationModules(modules: string[]): Promise<Operation[]> {
    const provider = this.state.session?.manifest.provider ?? 'mapillary';
    const answer = await invokeMetadata(this.invoke, 'operations', { provider, operationModules: modules });
    this.set({ operations: answer.operations, operationModules: modules });
    return answer.operations;
  }

  open(workspaceDir: string): Promise<Session> {
    return this.run('session_inspect', { workspaceDir, operationModules: [] });
  }

  cancel(): Promise<unknown> {
    return this.invoke('cancel_metadata');
  }

  /** Asks for a preview of the edited steps once edits have been quiet for a moment. */
  stepsEdited(steps: Step[]): void {
    this.pendingPreview.call(steps);
  }

  private async preview(steps: Step[]): Promise<void> {
    const ticket = this.previews.next();
    const session = this.state.session;
    if (!session || steps.length === 0) {
      this.set({ preview: null, previewError: null });
      return;
    }
    let filled: Step[];
    try {
      filled = fillSteps(steps, this.state.operations);
    } catch (error) {
      this.set({ preview: null, previewError: errorText(error) });
      return;
    }
    try {
      const preview = await this.run('session_preview', {
        workspaceDir: session.workspaceDir,
        revision: session.revision,
        steps: filled,
      });
      if (this.previews.isCurrent(ticket)) this.set({ preview, previewError: null });
    } catch (error) {
      if (this.previews.isCurrent(ticket)) this.set({ preview: null, previewError: errorText(error) });
    }
  }

  dispose(): void {
    this.pendingPreview.cancel();
    this.progressPoller.stop();
  }
}

function pointsKey(session: Session): string {
  return JSON.stringify([session.workspaceDir, session.revision, session.summary.count, session.manifest.rawRevisions?.length]);
}

function isSession(value: unknown): value is Session {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as Session).workspaceDir === 'string' &&
    typeof (value as Session).manifest === 'object'
  );
}

/** Every revision that can be opened: the latest original, earlier originals, then processing results. */
export function revisionChoices(session: Session): Revision[] {
  const raws = session.manifest.rawRevisions ?? [];
  return [{ id: 'raw' }, ...raws.slice(0, -1).reverse(), ...(session.manifest.revisions ?? [])];
}
