import { errorText, saysPairingCodeRefused } from '../shell/errors';
import type { Invoke } from '../shell/invoke';
import { Poller, type PollerTimers, type Visibility } from '../shell/poller';
import { KEYS } from '../storage/keys';
import { browserLocalStorage, type KeyValueStorage, StoredValues } from '../storage/kv';
import { isValidPairingCode, rememberController, type WorkerSetup } from '../storage/workerSetup';
import {
  type ChannelProbeResult,
  type DistributedJob,
  type DistributedWorker,
  type EndedWorkerProcess,
  endedWorkerProcesses,
  JOBS_SHOWN,
  localControllerUrl,
  NODE_POLL_MS,
  type NodeRuntimeStatus,
  type PairingCheck,
  pollPort,
  replaceWorker,
  sameController,
  type ServiceCheckResult,
  startWorkerRequest,
  type WorkerProcessInfo,
  workersSeenHere,
} from './nodeStatus';

export { sameController };

export type InvokeFn = Invoke;

// The page's one view of the local node runtime (the controller service and worker processes garvik started) and
// of the local controller's workers and jobs. One poller serves the whole page: it asks the runtime status every
// 2 s once a controller port is known, and the controller's lists too while a view shows them.

/** What the local controller said of the setup's pairing code: whether it takes workers that bring it. */
export interface PairingAnswer extends PairingCheck {
  /** The code asked about, trimmed. */
  code: string;
  serverUrl: string;
}

export interface NodeSnapshot {
  status: NodeRuntimeStatus | null;
  workers: DistributedWorker[];
  summary: { online: number; total: number } | null;
  jobs: DistributedJob[];
  channel: ChannelProbeResult | null;
  serviceCheck: ServiceCheckResult | null;
  /** A controller or worker start, or a stop, is under way. */
  busy: boolean;
  /** The worker being paused or resumed. */
  pausingNode: string | null;
  /** Jobs whose cancel was asked for and that the controller has not reported as ended yet. */
  cancellingJobs: string[];
  /** The worker and job lists have been asked for since a view began showing them. */
  listsCurrent: boolean;
  /**
   * Whether the local controller answered the last ask for its jobs, whoever asked; null while nothing asks, and until
   * the first ask after it started or stopped here. It is what tells whether the controller runs: one started outside
   * this page (from its own command line) answers while this machine reads no controller of its own running.
   */
  answering: boolean | null;
  /** The running local controller's answer to the setup's code; null while none is known. */
  pairing: PairingAnswer | null;
  /** The worker processes the last start of a worker ended: one per controller runs, the newer replaces them. */
  replaced: WorkerProcessInfo[];
}

/**
 * The local controller did not answer the last ask for its jobs. Whether this machine started or took it up (the
 * status's `controllerRunning`) does not tell: one started outside the page answers all the same.
 */
export const controllerDown = (nodes: NodeSnapshot): boolean => nodes.answering === false;

/** The local controller answers its job list although this machine did not start it or take it up. */
export const controllerOutside = (nodes: NodeSnapshot): boolean => nodes.status?.controllerRunning === false && nodes.answering === true;

/**
 * How a start of the local controller for a view's own work ended: it runs and serves this machine; it runs but
 * refuses the setup's code (it was started with another one, and serves this machine all the same, which needs no
 * code); or there is no controller to use.
 */
export type ControllerUse = 'ready' | 'codeRefused' | 'failed';

/** Told each job list the controller at `serverUrl` answers. */
export type JobListListener = (jobs: readonly DistributedJob[], serverUrl: string) => void;
/** Told when the controller at `serverUrl` did not answer an ask for its jobs. */
export type JobListSilenceListener = (serverUrl: string) => void;

export interface NodeStoreDeps {
  invoke: InvokeFn;
  onError: (error: unknown) => void;
  /** Told the outcome of every service check (the page shows it as a toast). */
  onServiceCheck?: (result: ServiceCheckResult) => void;
  /** Told when the last service check stops describing anything (its controller stopped): its toast goes too. */
  onServiceCheckGone?: () => void;
  /** Told when the local controller answers again after it stopped or stopped answering: news of its absence is old. */
  onControllerBack?: () => void;
  /** Told when the running local controller takes the form's code: an earlier refusal of a code is old news. */
  onPairingAccepted?: () => void;
  /**
   * Where a stop of the local controller asked in one tab is noted for the other tabs of the browser (its local
   * storage when left out; null: nowhere).
   */
  stopNotes?: KeyValueStorage | null;
  timers?: PollerTimers;
  visibility?: Visibility;
}

/**
 * The facts of `previous` that `status` says have stopped being true, cleared: when the controller stops, its
 * service check, workers and jobs; when no worker of the controller the channel was measured to runs any more, the
 * channel. `channelUrl` is the controller the channel was measured to.
 */
export function staleFactsCleared(previous: NodeSnapshot, status: NodeRuntimeStatus, channelUrl: string | null): Partial<NodeSnapshot> {
  const cleared: Partial<NodeSnapshot> = {};
  if (previous.status?.controllerRunning && !status.controllerRunning) {
    Object.assign(cleared, { serviceCheck: null, workers: [], summary: null, jobs: [], cancellingJobs: [] });
  }
  const workers = status.workers ?? [];
  const channelLives = channelUrl === null ? workers.length > 0 : workers.some((worker) => sameController(worker.serverUrl, channelUrl));
  if (previous.channel && !channelLives) cleared.channel = null;
  return cleared;
}

const EMPTY: NodeSnapshot = {
  status: null,
  workers: [],
  summary: null,
  jobs: [],
  channel: null,
  serviceCheck: null,
  busy: false,
  pausingNode: null,
  cancellingJobs: [],
  listsCurrent: false,
  answering: null,
  pairing: null,
  replaced: [],
};

export class NodeStore {
  private state: NodeSnapshot = EMPTY;
  private readonly listeners = new Set<() => void>();
  private port: number | null = null;
  private poller: Poller | null = null;
  private listViewers = 0;
  /** Whoever wants the job list's answers without showing the lists (see `watchJobs`). */
  private readonly jobWatchers = new Set<{ onListed: JobListListener; onSilent?: JobListSilenceListener; whileStopped: boolean }>();
  /** A stop of the local controller was asked for here and no start since: its silence is what the user wanted. */
  private stopAsked = false;
  /** The stops asked in any tab of the browser, each noted with the controller it stopped (see stopAskedElsewhere). */
  private readonly stopNotes: StoredValues;
  private serviceCheckCall: Promise<ServiceCheckResult | null> | null = null;
  /** The controller the shown channel was measured to. */
  private channelUrl: string | null = null;
  /** Counts stops and starts of the local controller: an answer asked for before one tells nothing after it. */
  private controllerEpoch = 0;
  /** The setup's code, while a view wants to know whether the local controller takes it (see `comparePairing`). */
  private pairingCode: string | null = null;
  /** What the last pairing check asked: the epoch, address and code, so one controller is asked once per code. */
  private pairingAsked: string | null = null;
  /** How many shown views compare the setup's code through `comparePairingWhileShown`. */
  private pairingViewers = 0;
  /** The start or stop under way, which a start for a view's own work waits for rather than fail beside it. */
  private running: Promise<void> | null = null;
  /** The controller's worker list as it answered it; `workers` shows it as this device knows it. */
  private listed: { workers: DistributedWorker[]; summary: { online: number; total: number } | null } = { workers: [], summary: null };
  /** Worker processes of this device seen to end lately, whose nodes the controller still counts as online. */
  private ended: EndedWorkerProcess[] = [];

  constructor(private readonly deps: NodeStoreDeps) {
    this.stopNotes = new StoredValues(deps.stopNotes === undefined ? browserLocalStorage() : deps.stopNotes);
  }

  getSnapshot = (): NodeSnapshot => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Starts the status polling the first time a port is known; a later port only changes the next request. */
  watch(controllerPort: number): void {
    this.port = pollPort(controllerPort);
    if (this.poller) return;
    this.poller = new Poller(() => this.poll(), NODE_POLL_MS, { timers: this.deps.timers, visibility: this.deps.visibility });
    this.poller.start();
  }

  /**
   * Adds the controller's worker and job lists to the polling while the caller shows them. Lists nobody shows are
   * not kept current, so they are dropped: a view coming back shows the next answer, not what it saw when it left.
   */
  showLists(): () => void {
    this.listViewers += 1;
    this.refresh();
    return () => {
      this.listViewers -= 1;
      if (this.listViewers === 0) {
        this.listed = { workers: [], summary: null };
        this.set({ workers: [], summary: null, jobs: [], listsCurrent: false, answering: null });
      }
    };
  }

  /**
   * Adds the controller's job list alone to the polling, for as long as the caller wants to learn how jobs go on:
   * it is asked only while the controller runs here or answered the last ask (a stopped one has nothing to tell),
   * unless `whileStopped`: a caller that waits for runs the controller lost has it asked all the same, since one
   * started again outside this page (from its own command line) is not one this machine reads as running, and
   * nothing else may be asking it. Every answer goes to `onListed`, whoever asked for it. Its workers are not asked
   * for unless a view shows the lists. The next poll asks, not an extra one: what the list tells is no answer to
   * something the user just did.
   */
  watchJobs(onListed: JobListListener, onSilent?: JobListSilenceListener, { whileStopped = false } = {}): () => void {
    const watcher = { onListed, onSilent, whileStopped };
    this.jobWatchers.add(watcher);
    return () => this.jobWatchers.delete(watcher);
  }

  /**
   * Whether this page asked the local controller to stop and has not started it since, or another tab of the browser
   * asked it of the controller this page last saw running there: its silence is what the user wanted.
   */
  stopWasAsked(): boolean {
    return this.stopAsked || this.stopAskedElsewhere();
  }

  private stopAskedElsewhere(): boolean {
    const note = this.stopNotes.readJson(KEYS.localControllerStop) as { port?: unknown; startedAtMillis?: unknown } | undefined;
    if (typeof note !== 'object' || note === null || note.port !== this.port) return false;
    // The page still sees the controller asked to stop (by its start time), or sees none running: a controller started
    // since, or one the page has not seen yet, is no controller asked to stop.
    const status = this.state.status;
    if (!status) return false;
    if (!status.controllerRunning) return true;
    return typeof note.startedAtMillis === 'number' && status.controllerStartedAtMillis === note.startedAtMillis;
  }

  /** Notes (`asked`) or withdraws the stop of the local controller, here and for the browser's other tabs. */
  private askStop(asked: boolean): void {
    this.stopAsked = asked;
    if (asked) {
      const startedAtMillis = this.state.status?.controllerStartedAtMillis ?? null;
      this.stopNotes.writeJson(KEYS.localControllerStop, { port: this.port, startedAtMillis });
    } else {
      this.stopNotes.remove(KEYS.localControllerStop);
    }
  }

  /** The local controller's address, as the lists and the node commands use it. */
  serverUrl(): string {
    return localControllerUrl(this.port ?? NaN);
  }

  /** Polls at once rather than at the next tick (after a change the user expects to see). */
  refresh(): void {
    if (!this.poller) return;
    this.poller.stop();
    this.poller.start();
  }

  private async poll(): Promise<void> {
    const port = this.port ?? pollPort(NaN);
    // A failed poll keeps the last values: a controller that is starting or gone for a moment is no error.
    const status = await this.deps.invoke('get_node_runtime_status', { controllerPort: port }).catch(() => null);
    if (status) this.setStatus(status);
    const watchers = [...this.jobWatchers];
    const watched = watchers.some((watcher) => watcher.whileStopped) || (watchers.length > 0 && this.runsOrAnswers());
    if (this.listViewers === 0 && !watched) {
      // Nothing asks: what the controller answered last says nothing of it now.
      if (this.state.answering !== null) this.set({ answering: null });
      return;
    }
    const serverUrl = this.serverUrl();
    const epoch = this.controllerEpoch;
    if (this.listViewers > 0 && this.runsOrAnswers()) {
      const list = await this.deps.invoke('get_distributed_workers', { serverUrl }).catch(() => null);
      // A list asked for before the controller stopped (or restarted) describes workers that may be gone.
      if (list && Array.isArray(list.workers) && this.listViewers > 0 && epoch === this.controllerEpoch) {
        const summary = { online: list.summary?.online ?? 0, total: list.summary?.total ?? list.workers.length };
        this.setListed(list.workers, summary);
      }
    }
    const jobs = await this.deps.invoke('get_distributed_jobs', { serverUrl, limit: JOBS_SHOWN }).catch(() => null);
    const listed = jobs !== null && Array.isArray(jobs.jobs) ? jobs.jobs : null;
    // A watcher may stop another while it hears the answer: one stopped hears nothing more.
    for (const watcher of [...this.jobWatchers]) {
      if (!this.jobWatchers.has(watcher)) continue;
      if (listed) watcher.onListed(listed, serverUrl);
      else if (epoch === this.controllerEpoch) watcher.onSilent?.(serverUrl);
    }
    // An answer asked for before the controller started or stopped here tells nothing of the one there now.
    if (epoch !== this.controllerEpoch) return;
    if (this.listViewers > 0 && listed) {
      const stillCancelling = this.state.cancellingJobs.filter((id) =>
        listed.some((job) => job.jobId === id && (job.state === 'queued' || job.state === 'running')),
      );
      this.set({ jobs: listed, cancellingJobs: stillCancelling });
    }
    const answered = listed !== null;
    if (answered !== this.state.answering) {
      const back = answered && this.state.answering === false;
      this.set({ answering: answered });
      if (back) this.deps.onControllerBack?.();
    }
    // Asked, whatever the answer: a controller that does not answer has nothing to list.
    if (this.listViewers > 0 && !this.state.listsCurrent) this.set({ listsCurrent: true });
  }

  /** The local controller runs by this machine's word (started or taken up here), or answered the last ask. */
  private runsOrAnswers(): boolean {
    return this.state.status?.controllerRunning === true || this.state.answering === true;
  }

  /** Runs one start or stop at a time; the next status poll comes at once afterwards. */
  private async exclusive<T>(action: () => Promise<T>): Promise<T | null> {
    if (this.state.busy) return null;
    this.set({ busy: true });
    let ended = () => {};
    this.running = new Promise<void>((resolve) => (ended = resolve));
    try {
      return await action();
    } catch (error) {
      this.deps.onError(error);
      return null;
    } finally {
      this.running = null;
      ended();
      this.set({ busy: false });
      this.refresh();
    }
  }

  /** Starts (or adopts) the local controller with the setup's code, then checks the service. */
  async startController(setup: WorkerSetup): Promise<boolean> {
    return (await this.launchWithCode(setup, true)) === 'ready';
  }

  /**
   * Starts (or adopts) the local controller for a view's own work on this machine (a Street View collection), as
   * "Start controller" of the Workers view would: with the setup's code, or without one when it has none. A start
   * or stop under way is waited for. A controller that refuses the code is running all the same: the answer says
   * so, and the refusal becomes the pairing answer that views tell beside their action, not an error.
   */
  async startControllerForUse(setup: WorkerSetup): Promise<ControllerUse> {
    while (this.running) await this.running;
    if (setup.pairingCode.trim() === '') return (await this.ensureLocalService(setup)) ? 'ready' : 'failed';
    return this.launchWithCode(setup, false);
  }

  private async launchWithCode(setup: WorkerSetup, reportCodeRefusal: boolean): Promise<ControllerUse> {
    const code = setup.pairingCode.trim();
    const refused = { text: null as string | null };
    const status = await this.exclusive(async () => {
      try {
        return await this.deps.invoke('start_controller_node', {
          pairingCode: code,
          controllerPort: setup.controllerPort,
          proxyPort: setup.proxyPort,
        });
      } catch (error) {
        if (saysPairingCodeRefused(errorText(error))) refused.text = errorText(error);
        if (refused.text === null || reportCodeRefusal) throw error;
        return null;
      }
    });
    if (refused.text !== null) {
      // The controller on the port runs and answered: the view says beside the code that it refuses it, and what
      // mends that.
      this.codeRefused(code, refused.text);
      return 'codeRefused';
    }
    if (!status) return 'failed';
    this.askStop(false);
    this.controllerStarted();
    this.setStatus(status);
    await this.checkService();
    return 'ready';
  }

  /**
   * Stops the controller this garvik started and starts it again with the setup's code: the step that mends a
   * controller started with another code. Its workers stay; those that brought the old code are refused by it.
   */
  async restartController(setup: WorkerSetup): Promise<boolean> {
    const controllerPort = setup.controllerPort;
    const stopped = await this.exclusive(() => {
      this.askStop(true);
      return this.deps.invoke('stop_controller_node', { controllerPort });
    });
    if (!stopped) {
      this.askStop(false);
      return false;
    }
    this.setStatus(stopped);
    return this.startController(setup);
  }

  /** The local controller without a pairing code of its own when the setup has none. */
  async ensureLocalService(setup: WorkerSetup): Promise<boolean> {
    const code = setup.pairingCode.trim();
    const status = await this.exclusive(() =>
      this.deps.invoke('ensure_local_service', {
        controllerPort: setup.controllerPort,
        proxyPort: setup.proxyPort ?? null,
        pairingCode: code === '' ? null : code,
      }),
    );
    if (status) {
      this.askStop(false);
      this.controllerStarted();
      this.setStatus(status);
    }
    return status !== null;
  }

  /** Stops the controller and every worker this garvik started; what the page knew of them goes with them. */
  async stopLocalService(): Promise<boolean> {
    const answer = await this.exclusive(() => {
      this.askStop(true);
      return this.deps.invoke('stop_local_service');
    });
    if (answer === null) {
      this.askStop(false);
      return false;
    }
    this.channelUrl = null;
    this.controllerStarted();
    this.listed = { workers: [], summary: null };
    this.set({
      workers: [],
      summary: null,
      jobs: [],
      cancellingJobs: [],
      serviceCheck: null,
      channel: null,
      pairing: null,
    });
    return true;
  }

  /**
   * Keeps asking whether the running local controller takes `code` (the setup's), once per code and controller
   * start, while a view shows the answer; null stops it. Only whether it does comes back, never its own code.
   */
  comparePairing(code: string | null): void {
    this.pairingCode = code === null ? null : code.trim();
    void this.checkPairing();
  }

  /**
   * `comparePairing` for views that may show the answer side by side (a project's collection and its download):
   * the comparison ends when the last of them lets go. They all compare the tab's one setup code.
   */
  comparePairingWhileShown(code: string): () => void {
    this.pairingViewers += 1;
    this.comparePairing(code);
    return () => {
      this.pairingViewers -= 1;
      if (this.pairingViewers === 0) this.comparePairing(null);
    };
  }

  /** The running local controller refused `code` when asked to start with it: that is its answer to the code. */
  private codeRefused(code: string, refusal: string): void {
    const serverUrl = this.serverUrl();
    if (this.pairingCode === code) this.pairingAsked = `${this.controllerEpoch} ${serverUrl} ${code}`;
    this.set({ pairing: { code, serverUrl, accepted: false, refusal } });
  }

  /** Asks the local controller about the compared code unless it was asked already; answers what is known. */
  async checkPairing(): Promise<PairingAnswer | null> {
    const code = this.pairingCode;
    const serverUrl = this.serverUrl();
    if (code === null || !isValidPairingCode(code) || this.state.status?.controllerRunning !== true) {
      this.pairingAsked = null;
      if (this.state.pairing) this.set({ pairing: null });
      return null;
    }
    const key = `${this.controllerEpoch} ${serverUrl} ${code}`;
    if (key === this.pairingAsked) return this.state.pairing;
    this.pairingAsked = key;
    if (this.state.pairing && this.state.pairing.code !== code) this.set({ pairing: null });
    const answer = await this.deps
      .invoke('check_controller_pairing', { serverUrl, pairingCode: code })
      .catch(() => null);
    // A controller that does not answer tells nothing; the next status asks again.
    if (answer === null) {
      if (this.pairingAsked === key) this.pairingAsked = null;
      return null;
    }
    if (this.pairingAsked !== key) return this.state.pairing;
    const pairing = { code, serverUrl, accepted: answer.accepted === true, refusal: answer.refusal ?? null };
    this.set({ pairing });
    if (pairing.accepted) this.deps.onPairingAccepted?.();
    return pairing;
  }

  /** Stops the worker process this garvik started for the controller at `serverUrl`; the others keep running. */
  async stopWorker(serverUrl: string): Promise<boolean> {
    const status = await this.exclusive(() =>
      this.deps.invoke('stop_worker_node', { controllerPort: this.port ?? pollPort(NaN), serverUrl }),
    );
    if (status) this.setStatus(status);
    return status !== null;
  }

  /**
   * Makes this device a worker of `serverUrl`. A remote controller is remembered with its code (the code for this
   * browser session only); the local one needs no entry.
   */
  async startWorker(
    setup: WorkerSetup,
    target: { serverUrl: string; pairingCode: string; nodeName: string; remember: boolean },
    saveSetup: (setup: WorkerSetup) => void,
  ): Promise<boolean> {
    let request;
    try {
      request = startWorkerRequest(setup, target.serverUrl, target.pairingCode, target.nodeName);
    } catch (error) {
      this.deps.onError(error);
      return false;
    }
    if (target.remember) {
      saveSetup({
        ...setup,
        pairedControllers: rememberController(setup.pairedControllers, {
          url: request.serverUrl,
          pairingCode: request.pairingCode,
          nodeName: request.nodeName.slice(0, 80),
          maxWorkers: request.workers,
          proxyPort: request.proxyPort,
        }),
      });
    }
    this.watch(setup.controllerPort);
    // A worker sent to the local controller with a code it refuses would only end in that refusal: the view tells
    // the user beside the code instead.
    if (sameController(request.serverUrl, this.serverUrl()) && request.pairingCode === this.pairingCode) {
      const pairing = await this.checkPairing();
      if (pairing && !pairing.accepted) return false;
    }
    const answer = await this.exclusive(() =>
      this.deps.invoke('start_worker_node', { request }),
    );
    if (!answer) return false;
    this.channelUrl = request.serverUrl;
    const before = this.state.status?.workers ?? [];
    const now = answer.runtime.workers ?? [];
    const replaced = before.filter(
      (entry) => sameController(entry.serverUrl, request.serverUrl) && !now.some((kept) => kept.pid === entry.pid),
    );
    // The channel was measured by this very start: it stands until a later status says its worker stopped.
    this.setStatus(answer.runtime, { channel: answer.channel, replaced });
    return true;
  }

  /** Asks the local controller's health and version; a check while one runs shares its answer. */
  checkService(): Promise<ServiceCheckResult | null> {
    if (this.serviceCheckCall) return this.serviceCheckCall;
    const call = this.deps
      .invoke('check_service_status', { serverUrl: this.serverUrl() })
      .then(
        (result) => {
          this.set({ serviceCheck: result });
          this.deps.onServiceCheck?.(result);
          return result;
        },
        (error: unknown) => {
          this.deps.onError(error);
          return null;
        },
      )
      .finally(() => {
        this.serviceCheckCall = null;
      });
    this.serviceCheckCall = call;
    return call;
  }

  async setPaused(nodeId: string, paused: boolean): Promise<void> {
    if (this.state.pausingNode !== null) return;
    this.set({ pausingNode: nodeId });
    try {
      const answer = await this.deps.invoke('set_distributed_worker_paused', {
        serverUrl: this.serverUrl(),
        nodeId,
        paused,
      });
      this.setListed(replaceWorker(this.listed.workers, answer?.worker), this.listed.summary);
    } catch (error) {
      this.deps.onError(error);
    } finally {
      this.set({ pausingNode: null });
    }
  }

  /** Shows the job as cancelling at once; it returns to its listed state when the controller refuses. */
  async cancelJob(jobId: string): Promise<void> {
    if (this.state.cancellingJobs.includes(jobId)) return;
    this.set({ cancellingJobs: [...this.state.cancellingJobs, jobId] });
    try {
      await this.deps.invoke('cancel_session_distributed_download', { serverUrl: this.serverUrl(), jobId });
      this.refresh();
    } catch (error) {
      this.set({ cancellingJobs: this.state.cancellingJobs.filter((id) => id !== jobId) });
      this.deps.onError(error);
    }
  }

  private setStatus(status: NodeRuntimeStatus, extra: Partial<NodeSnapshot> = {}): void {
    const back = this.state.status?.controllerRunning === false && status.controllerRunning;
    const gone = this.state.status?.controllerRunning === true && !status.controllerRunning;
    // Stopped and started again between two polls (from another tab, say): another controller, maybe another code.
    const before = this.state.status;
    const restarted =
      before?.controllerManaged === true && status.controllerManaged && before.controllerStartedAtMillis !== status.controllerStartedAtMillis;
    if (back || gone || restarted) this.controllerStarted();
    if (back) this.stopAsked = false;
    // A worker process that ended here is offline at once in the controller's list too, not when its heartbeats
    // have stayed away for the controller's window.
    this.ended = endedWorkerProcesses(this.ended, this.state.status?.workers ?? [], status.workers ?? [], Date.now());
    const cleared = staleFactsCleared(this.state, status, this.channelUrl);
    if (cleared.workers) this.listed = { workers: [], summary: null };
    // Word of a replaced worker stands while the worker that replaced it runs.
    const replaced = (extra.replaced ?? this.state.replaced).filter((entry) =>
      (status.workers ?? []).some((worker) => sameController(worker.serverUrl, entry.serverUrl)),
    );
    this.set({ ...cleared, ...this.seenHere(), ...extra, replaced, status });
    if (back) this.deps.onControllerBack?.();
    void this.checkPairing();
  }

  /** Shows the controller's list, with the nodes of worker processes that ended here offline. */
  private setListed(workers: DistributedWorker[], summary: { online: number; total: number } | null): void {
    this.listed = { workers, summary };
    this.set(this.seenHere());
  }

  private seenHere(): Pick<NodeSnapshot, 'workers' | 'summary'> {
    return workersSeenHere(this.listed.workers, this.listed.summary, this.serverUrl(), this.ended);
  }

  /** The local controller started, stopped or was replaced: what was asked of the one before is no answer now. */
  private controllerStarted(): void {
    this.controllerEpoch += 1;
    // The lists and the answers were of the controller before: nothing is known of this one until it is asked.
    if (this.state.answering !== null || this.state.listsCurrent) this.set({ answering: null, listsCurrent: false });
  }

  private set(patch: Partial<NodeSnapshot>): void {
    const checked = this.state.serviceCheck !== null;
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
    if (checked && this.state.serviceCheck === null) this.deps.onServiceCheckGone?.();
  }
}
