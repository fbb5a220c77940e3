import { type DistributedJob, isFinishedDistributedState } from '../nodes/nodeStatus';
import { sameController } from '../nodes/nodeStore';
import { errorText, saysUnanswered } from '../shell/errors';
import { Poller, type PollerTimers, type Visibility } from '../shell/poller';
import type { JobConfig, RetryArgs } from '../shell/commands.generated';
import type { FrontEndJobConfig } from '../storage/jobForm';
import { distributedJobStatus } from './distributed';
import { jobCommandConfig } from './formCheck';
import type { InvokeFn } from './inputCheck';
import { type ListedJob, newStartToken, type SentStart, START_LOOK_LIMIT_MS, START_LOOK_MS, startedJobOf } from './lostStart';
import { cancelRun, LOCAL_RUN, RunFollower, type RunPlace, type RunSnapshot } from './runFollower';
import { cancelCodeOf, endedAsLastSeen, isLoopbackUrl, isRunGone, mostKnownOf, type RemoteRun } from './tabRuns';
import { INTERRUPTED, isActiveState, isFinalState, type JobStatus } from './types';

// One download run at a time: starting it (locally, fresh, resumed, or over the failed ids of the shown job; or
// spread over the workers of a controller), following it every second until it ends, cancelling it, and fetching
// its newest image. The runner outlives the Download view, so a run keeps being followed (and shown in the top
// bar) while the user looks at other views.

export const PREVIEW_POLL_MS = 5000;
/** How often the controller of an interrupted run is asked, quietly, whether it answers again. */
export const RECONNECT_POLL_MS = 3000;
export const DISTRIBUTED_RETRY_REFUSED = 'Distributed downloads cannot be retried from here yet.';

export type RunTarget = 'local' | 'controller' | 'worker';
export type RunPhase = 'idle' | 'checkingWorkers' | 'launching';
export type StartKind = 'start' | 'resume' | 'retry';

/**
 * The retry_failed arguments over the failed ids of an earlier run, by where it ran. A job of this machine's engine is
 * named by its id. A run on this machine's controller is no job of the engine's: its end left the failed lists in its
 * folder (`config`'s) as a local run's end does, and the retry runs here over them, into that folder. A controller
 * elsewhere keeps its run's folder, and the lists in it, out of reach from here: refused.
 */
export function retryFailedArgs(config: JobConfig, jobId: string, retryCategories: string[], ranOn: RunTarget): RetryArgs {
  if (ranOn === 'worker') throw new Error(DISTRIBUTED_RETRY_REFUSED);
  return ranOn === 'controller' ? { config, jobId, retryCategories, fromOutputFolder: true } : { config, jobId, retryCategories };
}

/** Where a new run goes when it is not local: the local controller service, or a controller given by address. */
export interface DistributedTarget {
  kind: 'controller' | 'worker';
  url: string;
  name: string;
  pairingCode: string;
}

export type { RemoteRun, StoredRemoteRun } from './tabRuns';

/**
 * A start of the tab's whose answer never came: an earlier page lost it to a reload, or the call gave up waiting for
 * it. It is looked for at where it went (`looking`), or given up, no job of it having turned up there (it never
 * arrived, or was refused).
 */
export interface LostStartNote {
  looking: boolean;
  outputDir: string;
  /** The controller it went to; null for this machine's engine. */
  serverUrl: string | null;
  /** What the start met instead of its answer (it timed out, say); null when a reload lost the answer. */
  unanswered: string | null;
}

export interface RunState {
  phase: RunPhase;
  jobId: string | null;
  target: RunTarget;
  status: JobStatus | null;
  /** Data URL of the newest image written by the job, and the path it was read from. */
  preview: { path: string; url: string } | null;
  /**
   * The folder of the run on workers whose failed lists the shown run, its retry, works over here: the page says so
   * where it says where runs go, since the retry runs on this machine whatever that choice is. Null for any other run.
   */
  retriedFolder: string | null;
  /**
   * Why the last start (or resume, or retry) did not begin, as the server or the controller refused it; kept beside
   * the Start button until the next start, or until the form it was refused for changes.
   */
  startError: string | null;
  /** A start of the tab's whose answer a reload cut off, while it is looked for and once it is given up; else null. */
  lostStart: LostStartNote | null;
  /** The run this tab followed until its controller answered that it no longer has it; else null. */
  gone: { jobId: string; serverUrl: string } | null;
}

export interface JobRunnerDeps {
  invoke: InvokeFn;
  onError: (error: unknown) => void;
  /**
   * Called with every status shown (the recent-task list and the top bar follow it); `remote` for a distributed run.
   * `heldAlready` marks one read from what the browser holds (an end another tab recorded): nothing new to record.
   */
  onStatus?: (status: JobStatus, remote: RemoteRun | null, heldAlready?: boolean) => void;
  /** The local controller service's address (a controller-target run goes there). */
  serviceUrl?: () => string;
  /**
   * Whether the controller at this address is known to be stopped, or asked to stop, here (this machine's own): its
   * silence is no error then. It is asked all the same, since it may run again without this machine knowing.
   */
  knownStopped?: (serverUrl: string) => boolean;
  /** The run as the browser holds it now (its recent task, whichever tab recorded it last); null when it holds none. */
  lastSeen?: (jobId: string) => JobStatus | null;
  /** Told of a start just before it is sent: should its answer never arrive, the next page looks for its job. */
  onStartSent?: (start: SentStart) => void;
  /** Told once a start is answered: the job it filed (null when it filed none), and where that job runs. */
  onStarted?: (jobId: string | null, remote: RemoteRun | null) => void;
  /** Told of a run on show whose controller answered that it no longer has it: it is dropped. */
  onGone?: (jobId: string) => void;
  /** Told when the controller of an interrupted run answers again: what said it could not be reached is stale. */
  onControllerBack?: (serverUrl: string) => void;
  /** Makes the token a start carries (tests give their own). */
  startToken?: () => string;
  /**
   * The pairing code this tab has for a controller elsewhere, for a run shown without one (a run another tab of this
   * browser started keeps its code in that tab); '' when it has none.
   */
  pairingCodeFor?: (serverUrl: string) => string;
  now?: () => number;
  timers?: PollerTimers;
  visibility?: Visibility;
}

const IDLE: RunState = {
  phase: 'idle',
  jobId: null,
  target: 'local',
  status: null,
  preview: null,
  retriedFolder: null,
  startError: null,
  lostStart: null,
  gone: null,
};

export class JobRunner {
  private state: RunState = IDLE;
  private readonly listeners = new Set<() => void>();
  private follower: RunFollower | null = null;
  private previewPoller: Poller | null = null;
  /** Asks the controller of the interrupted run until it answers again. */
  private reconnectPoller: Poller | null = null;
  /** The job whose cancel was asked for: until the server says so itself, its polls still show "cancelling". */
  private cancelRequested: string | null = null;
  private previewInFlight = false;
  private remote: RemoteRun | null = null;
  /**
   * Looks for the job of a start whose answer a reload cut off (findLostStart), until it is found or given up;
   * `givenUp` settles the look's promise when it is stopped from outside.
   */
  private startLook: { poller: Poller; givenUp: () => void } | null = null;

  constructor(private readonly deps: JobRunnerDeps) {}

  getSnapshot = (): RunState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /**
   * True while a start is under way or the shown job has not ended: no second run may begin. A start of this page's
   * that got no answer is under way while it is looked for: its job may yet turn up. (One a reload lost is not: the
   * user may start anew, which gives it up.)
   */
  isBusy(): boolean {
    const unanswered = this.state.lostStart?.looking === true && this.state.lostStart.unanswered !== null;
    return this.state.phase !== 'idle' || unanswered || (this.state.status !== null && isActiveState(this.state.status.state));
  }

  /**
   * Starts a run of `form`. A retry runs over the failed ids of the shown job, narrowed to `retryCategories`
   * when any are chosen. Answers the new job id, or null when nothing was started (busy, or the start failed;
   * failures go to `onError`).
   */
  async start(
    form: FrontEndJobConfig,
    kind: StartKind,
    retryCategories: string[] = [],
    distributed: DistributedTarget | null = null,
  ): Promise<string | null> {
    if (this.isBusy()) return null;
    const previousJob = this.state.jobId;
    // A start of the user's own takes the place of one an earlier page of the tab lost.
    this.stopStartLook();
    try {
      const { config, proxyError } = jobCommandConfig(form);
      // Asked first, so that a retry whose failed lists are out of reach is refused before anything is done.
      const retry = kind === 'retry' ? this.retryArgs(config, previousJob, retryCategories) : null;
      if (kind === 'retry' && !retry) return null;
      if (proxyError) throw new Error(proxyError);
      this.set({ ...this.state, phase: 'launching', startError: null, lostStart: null, gone: null });
      // Resume and retry work on a local job's files; only a fresh start can go to workers.
      const remote = kind === 'start' ? distributed : null;
      // A controller elsewhere writes into its own folders: the local workspace is only made for this machine.
      if (form.workspaceRoot.trim() !== '' && remote?.kind !== 'worker') {
        await this.deps.invoke('ensure_workspace', { root: form.workspaceRoot, name: form.workspaceName });
      }
      const startToken = this.deps.startToken?.() ?? newStartToken();
      if (remote) return await this.startDistributed(config, remote, startToken);
      this.deps.onStartSent?.({ at: this.now(), token: startToken, outputDir: retry?.config.outputDir ?? config.outputDir, remote: null });
      let jobId: string;
      if (retry) {
        jobId = await this.deps.invoke('retry_failed', { ...retry, startToken });
      } else {
        jobId = await this.deps.invoke(kind === 'resume' ? 'resume_download' : 'start_download', { config, startToken });
      }
      this.deps.onStarted?.(jobId, null);
      this.follow(jobId, null, retry?.fromOutputFolder ? retry.config.outputDir : null);
      return jobId;
    } catch (error) {
      this.deps.onStarted?.(null, null);
      this.set({ ...this.state, phase: 'idle', startError: errorText(error) });
      this.deps.onError(error);
      return null;
    }
  }

  /** The retry of the shown run, or null when none is shown; a run whose lists are out of reach throws. */
  private retryArgs(config: JobConfig, previousJob: string | null, retryCategories: string[]): RetryArgs | null {
    if (!previousJob) return null;
    const { target, status } = this.state;
    // A run on workers left its lists in the folder it ran into, whatever the form says now.
    const outputDir = target === 'controller' ? status?.outputDir || config.outputDir : config.outputDir;
    return retryFailedArgs({ ...config, outputDir }, previousJob, retryCategories, target);
  }

  /** Takes down the last start's refusal: what it was said of has changed. */
  dismissStartError(): void {
    if (this.state.startError !== null) this.set({ ...this.state, startError: null });
  }

  /** Sends a start to a controller; answers its job, or null when it got no answer and is looked for instead. */
  private async startDistributed(config: JobConfig, target: DistributedTarget, startToken: string): Promise<string | null> {
    const args = { ...distributedStartArgs(config, target, this.deps.serviceUrl?.()), startToken };
    const remote: RemoteRun = {
      target: target.kind,
      serverUrl: args.serverUrl,
      pairingCode: args.pairingCode ?? '',
      name: args.name ?? '',
    };
    const start: SentStart = { at: this.now(), token: startToken, outputDir: config.outputDir, remote };
    this.deps.onStartSent?.(start);
    let jobId: string;
    try {
      jobId = await this.deps.invoke('create_session_distributed_download', args);
    } catch (error) {
      // The controller got the start and did not answer in time (it looks through a long record of the folder first,
      // say): it may file the job all the same. The job is looked for by the start's token, as after a reload.
      if (!saysUnanswered(errorText(error))) throw error;
      this.set({ ...this.state, phase: 'idle' });
      void this.findLostStart(start, errorText(error));
      return null;
    }
    this.deps.onStarted?.(jobId, remote);
    this.follow(jobId, remote);
    return jobId;
  }

  /** Shows the job as "cancelling" at once, then asks the server to stop it; polling goes on until it has ended. */
  async cancel(): Promise<void> {
    const { jobId, status } = this.state;
    if (!jobId || !status || !isActiveState(status.state)) return;
    if (this.cancelNeedsCodeOf() !== null) return;
    this.cancelRequested = jobId;
    this.show(status);
    try {
      await cancelRun(this.deps.invoke, jobId, placeOf(this.withCode(this.remote)));
    } catch (error) {
      if (this.cancelRequested === jobId) this.cancelRequested = null;
      this.deps.onError(error);
    }
  }

  /**
   * The address of the controller elsewhere that the shown run goes on at, when this tab does not have its pairing
   * code: a cancel could not be sent. Null otherwise (this machine's controller takes a cancel from here without one).
   */
  cancelNeedsCodeOf(): string | null {
    const remote = this.withCode(this.remote);
    const needed = remote !== null && remote.target === 'worker' && !isLoopbackUrl(remote.serverUrl);
    return needed && remote.pairingCode.trim() === '' ? remote.serverUrl : null;
  }

  /** The run's controller with the code a cancel sends (cancelCodeOf). */
  private withCode(remote: RemoteRun | null): RemoteRun | null {
    if (!remote) return remote;
    return { ...remote, pairingCode: cancelCodeOf(remote, (serverUrl) => this.deps.pairingCodeFor?.(serverUrl) ?? '') };
  }

  /**
   * Shows a job started before the page was loaded: followed again while it runs, shown as it ended otherwise.
   * A job the server no longer knows (it was restarted) is left out quietly; the page simply has no run to show.
   * A run on workers whose controller does not answer is shown as the page last saw it (`lastSeen`): as it ended, or
   * interrupted, and then followed again once its controller answers.
   */
  async restore(jobId: string, remote: RemoteRun | null = null, lastSeen: JobStatus | null = null): Promise<void> {
    if (this.state.jobId !== null || this.isBusy()) return;
    if (remote) return this.restoreDistributed(jobId, remote, lastSeen);
    let status: JobStatus;
    try {
      status = await this.deps.invoke('get_job_snapshot', { jobId });
    } catch {
      return;
    }
    if (this.state.jobId !== null || this.isBusy()) return;
    if (!isFinalState(status.state)) {
      this.follow(jobId);
      return;
    }
    this.remote = null;
    this.set({ ...IDLE, jobId, status, lostStart: this.state.lostStart });
    // The run may have ended after the page last saw it: its recent task learns how.
    this.deps.onStatus?.(status, null);
    void this.refreshPreview(jobId).catch(() => undefined);
  }

  /**
   * The same for a run spread over workers: its controller is asked. One that answers it no longer has the job shows
   * nothing; one that does not answer (stopped, for now) has the run shown as interrupted until it answers again.
   */
  private async restoreDistributed(jobId: string, remote: RemoteRun, lastSeen: JobStatus | null): Promise<void> {
    let job: DistributedJob;
    try {
      job = await this.deps.invoke('get_distributed_job', { serverUrl: remote.serverUrl, jobId });
    } catch (error) {
      if (this.state.jobId !== null || this.isBusy() || isRunGone(error)) return;
      const seen = lastSeen?.id === jobId ? lastSeen : null;
      this.remote = remote;
      this.set({ ...IDLE, jobId, target: remote.target, status: seen, lostStart: this.state.lostStart });
      // A run that ended stays as it ended, whoever answers for it now; its record is already what it reached.
      if (!endedAsLastSeen(seen)) this.interrupt(jobId);
      return;
    }
    if (this.state.jobId !== null || this.isBusy()) return;
    if (!isFinishedDistributedState(job.state)) {
      this.follow(jobId, remote);
      return;
    }
    this.remote = remote;
    const status = distributedJobStatus(job, []);
    this.set({ ...IDLE, jobId, target: remote.target, status, lostStart: this.state.lostStart });
    this.deps.onStatus?.(status, remote);
  }

  /**
   * The controller of the run shown as interrupted tells of its job again (its job list, or an answer to the run's
   * own ask): a job still going is followed again, one that ended shows how it ended. Either way the controller
   * answers: what said it could not be reached is stale.
   */
  adoptListed(job: DistributedJob, serverUrl: string): void {
    const { jobId, status } = this.state;
    const remote = this.remote;
    if (jobId !== job.jobId || status?.state !== INTERRUPTED || !remote) return;
    if (!sameController(remote.serverUrl, serverUrl)) return;
    this.deps.onControllerBack?.(remote.serverUrl);
    if (isFinishedDistributedState(job.state)) {
      this.reconnectPoller?.stop();
      this.show(distributedJobStatus(job, []));
    } else {
      this.follow(job.jobId, remote);
    }
  }

  /**
   * Looks for the job of a start this tab sent and never heard back from (an earlier page's, whose answer a reload
   * lost; or one whose call met `unanswered` instead of its answer), among the jobs of where it went, every
   * START_LOOK_MS for up to START_LOOK_LIMIT_MS: once found, that job is the run shown and followed, whatever was
   * restored meanwhile. Resolves with its id, or null once it is given up (nothing was filed, or the user started
   * another run meanwhile). Each outcome is told to onStarted.
   */
  findLostStart(start: SentStart, unanswered: string | null = null): Promise<string | null> {
    this.stopStartLook();
    const note: LostStartNote = { looking: true, outputDir: start.outputDir, serverUrl: start.remote?.serverUrl ?? null, unanswered };
    this.set({ ...this.state, lostStart: note });
    return new Promise((resolve) => {
      const giveUpAt = this.now() + START_LOOK_LIMIT_MS;
      const looking = () => this.startLook?.poller === poller;
      const settle = (jobId: string | null) => {
        if (!looking()) return false;
        this.startLook = null;
        poller.stop();
        // Nothing turned up: the view says that the start filed nothing, until the next start.
        if (this.state.lostStart === note) this.set({ ...this.state, lostStart: jobId === null ? { ...note, looking: false } : null });
        this.deps.onStarted?.(jobId, jobId === null ? null : start.remote);
        resolve(jobId);
        return false;
      };
      const poller: Poller = new Poller(
        async () => {
          let jobs: ListedJob[] | null = null;
          try {
            jobs = await this.listedJobs(start.remote);
          } catch {
            // Where the start went does not answer now: asked again at the next beat.
          }
          if (!looking()) return false;
          const jobId = jobs === null ? null : startedJobOf(start, jobs);
          if (jobId !== null) {
            if (this.state.jobId !== jobId) this.follow(jobId, start.remote);
            return settle(jobId);
          }
          return this.now() >= giveUpAt ? settle(null) : true;
        },
        START_LOOK_MS,
        { timers: this.deps.timers, visibility: this.deps.visibility },
      );
      // Stopped for another reason (a start of the user's), it is given up.
      this.startLook = { poller, givenUp: () => resolve(null) };
      poller.start();
    });
  }

  private stopStartLook(): void {
    const look = this.startLook;
    this.startLook = null;
    look?.poller.stop();
    look?.givenUp();
    if (look && this.state.lostStart !== null) this.set({ ...this.state, lostStart: null });
  }

  /** The jobs of this machine's engine, or of the controller at `remote`, as a lost start is looked for among them. */
  private async listedJobs(remote: RemoteRun | null): Promise<ListedJob[]> {
    if (!remote) {
      const { jobs } = await this.deps.invoke('list_download_jobs', {});
      return jobs.map((job) => ({ id: job.id, startToken: job.startToken ?? undefined }));
    }
    const { jobs = [] } = await this.deps.invoke('get_distributed_jobs', { serverUrl: remote.serverUrl, limit: LOST_START_JOBS });
    return jobs.map((job) => ({ id: job.jobId, startToken: job.options?.startToken ?? undefined }));
  }

  /** Stops following the job (the page is going away); the job itself runs on. */
  dispose(): void {
    this.follower?.stop();
    this.previewPoller?.stop();
    this.reconnectPoller?.stop();
  }

  private follow(jobId: string, remote: RemoteRun | null = null, retriedFolder: string | null = null): void {
    this.dispose();
    this.cancelRequested = null;
    this.remote = remote;
    // Busy until the first status arrives, so a double click cannot start a second job meanwhile.
    // A start still looked for stays said: the run followed may be an older one of the tab's.
    this.set({ ...IDLE, phase: 'launching', jobId, target: remote?.target ?? 'local', retriedFolder, lostStart: this.state.lostStart });
    const { timers, visibility } = this.deps;
    this.follower = new RunFollower(jobId, placeOf(remote), {
      invoke: this.deps.invoke,
      withWorkers: true,
      onSnapshot: (snapshot) => this.followed(jobId, snapshot, remote !== null),
      // This machine's engine answers again once garvik does; a controller that stops answering has most likely
      // been stopped, and asking it every second would only repeat the same failure. Its run is shown as
      // interrupted, once, and no longer followed.
      onPollError: (error) => {
        this.settleLaunch(jobId);
        // A controller stopped at the user's word does not answer, as asked: the run is interrupted, no fault.
        if (remote === null || !this.deps.knownStopped?.(remote.serverUrl)) this.deps.onError(error);
        if (remote === null) return true;
        this.interrupt(jobId);
        return false;
      },
      timers,
      visibility,
    });
    this.follower.start();
    // Workers keep their images until the controller has them: there is no newest image to show here.
    if (remote) return;
    this.previewPoller = new Poller(() => this.refreshPreview(jobId), PREVIEW_POLL_MS, { onError: this.deps.onError, timers, visibility });
    this.previewPoller.start();
  }

  private followed(jobId: string, snapshot: RunSnapshot, remote: boolean): boolean {
    this.settleLaunch(jobId);
    if (this.state.jobId !== jobId) return false;
    this.show(snapshot.status);
    if (snapshot.end === null || remote) return true;
    // The job may have written its last image after the previous preview check: look once more.
    this.previewPoller?.stop();
    void this.refreshPreview(jobId).catch(this.deps.onError);
    return true;
  }

  /**
   * The run's controller stopped answering: the run is shown as the browser last knew it (showHeldEnd), else as
   * interrupted, with the furthest counts seen, until its controller answers.
   */
  private interrupt(jobId: string): void {
    if (this.state.jobId !== jobId) return;
    this.previewPoller?.stop();
    this.cancelRequested = null;
    if (this.showHeldEnd(jobId)) return;
    const known = mostKnownOf(this.state.status, this.deps.lastSeen?.(jobId) ?? null);
    // What held the run up is no longer known either.
    const { waiting: _unknown, ...last } = known ?? distributedJobStatus({ jobId, state: 'running' }, []);
    this.show({ ...last, state: INTERRUPTED, inFlightWorkers: 0, imagesPerMinute: null });
    const remote = this.remote;
    if (remote) this.awaitController(jobId, remote);
  }

  /**
   * Shows the end the browser holds of the run whose controller does not answer, if it holds one: another tab saw
   * the run end while this one did not look (it was hidden, say, or its controller was down). Such a run is followed
   * and asked no more, and nothing is recorded of it. Answers whether it did.
   */
  private showHeldEnd(jobId: string): boolean {
    const held = this.deps.lastSeen?.(jobId) ?? null;
    if (this.state.jobId !== jobId || !endedAsLastSeen(held)) return false;
    this.follower?.stop();
    this.reconnectPoller?.stop();
    this.reconnectPoller = null;
    this.set({ ...this.state, phase: 'idle', status: held });
    this.deps.onStatus?.(held, this.remote, true);
    return true;
  }

  /**
   * Asks the controller of an interrupted run, every few seconds and without a word on failure, until it answers
   * for the job again: a stopped controller is often started again, and its job goes on there. It is asked at the
   * run's own address whoever started it: one started outside the page is no controller this machine sees running.
   */
  private awaitController(jobId: string, remote: RemoteRun): void {
    this.reconnectPoller?.stop();
    // The first beat asks nothing: the controller has only just failed to answer.
    let waited = false;
    const poller = new Poller(
      async () => {
        if (!waited) {
          waited = true;
          return true;
        }
        let job: DistributedJob;
        try {
          job = await this.deps.invoke('get_distributed_job', { serverUrl: remote.serverUrl, jobId });
        } catch (error) {
          if (this.reconnectPoller !== poller) return false;
          if (!isRunGone(error)) return !this.showHeldEnd(jobId);
          this.reconnectPoller = null;
          this.deps.onControllerBack?.(remote.serverUrl);
          this.drop(jobId, remote);
          return false;
        }
        if (this.reconnectPoller !== poller) return false;
        poller.stop();
        this.reconnectPoller = null;
        this.adoptListed(job, remote.serverUrl);
        return false;
      },
      RECONNECT_POLL_MS,
      { timers: this.deps.timers, visibility: this.deps.visibility },
    );
    this.reconnectPoller = poller;
    poller.start();
  }

  /**
   * Drops the interrupted run on show, whose controller answered that it no longer has it: there is nothing left to
   * follow, and the view says so.
   */
  private drop(jobId: string, remote: RemoteRun): void {
    if (this.state.jobId !== jobId) return;
    this.remote = null;
    this.set({ ...IDLE, lostStart: this.state.lostStart, gone: { jobId, serverUrl: remote.serverUrl } });
    this.deps.onGone?.(jobId);
  }

  /** The first answer about a job, or its failure, ends the launch. */
  private settleLaunch(jobId: string): void {
    if (this.state.jobId === jobId && this.state.phase === 'launching') this.set({ ...this.state, phase: 'idle' });
  }

  private show(status: JobStatus): void {
    let shown = status;
    if (this.cancelRequested === status.id) {
      if (status.state === 'queued' || status.state === 'running') {
        shown = {
          ...status,
          state: 'cancelling',
          cancellingStartedAtMillis: this.state.status?.cancellingStartedAtMillis ?? this.now(),
        };
      } else {
        // The server reports the cancel (or the end) itself from now on.
        this.cancelRequested = null;
      }
    }
    this.set({ ...this.state, status: shown });
    this.deps.onStatus?.(shown, this.remote);
  }

  private async refreshPreview(jobId: string): Promise<void> {
    const path = this.state.status?.previewImagePath;
    if (this.previewInFlight || this.state.jobId !== jobId || !path || path === this.state.preview?.path) return;
    this.previewInFlight = true;
    try {
      const url = await this.deps.invoke('read_preview_image', { path });
      if (this.state.jobId === jobId) this.set({ ...this.state, preview: { path, url } });
    } finally {
      this.previewInFlight = false;
    }
  }

  private now(): number {
    return this.deps.now?.() ?? Date.now();
  }

  private set(next: RunState): void {
    this.state = next;
    for (const listener of this.listeners) listener();
  }
}

/** How many of a controller's newest jobs a lost start is looked for among. */
const LOST_START_JOBS = 20;

/** Where a run the runner follows goes on: its controller, or this machine's engine. */
function placeOf(remote: RemoteRun | null): RunPlace {
  return remote ? { mode: 'distributed', serverUrl: remote.serverUrl, pairingCode: remote.pairingCode, name: remote.name } : LOCAL_RUN;
}

/**
 * The arguments of a run spread over workers: the worker target's controller URL, else the local controller
 * service. Blank names and pairing codes are left out rather than sent empty.
 */
export function distributedStartArgs<Config>(
  config: Config,
  target: { kind: 'controller' | 'worker'; url: string; name: string; pairingCode: string },
  serviceUrl = 'http://127.0.0.1:8787',
): { config: Config; serverUrl: string; name?: string; pairingCode?: string } {
  const url = target.kind === 'worker' ? target.url.trim() : '';
  const args: { config: Config; serverUrl: string; name?: string; pairingCode?: string } = {
    config,
    serverUrl: url === '' ? serviceUrl : url,
  };
  if (target.name.trim() !== '') args.name = target.name.trim();
  if (target.pairingCode.trim() !== '') args.pairingCode = target.pairingCode.trim();
  return args;
}
