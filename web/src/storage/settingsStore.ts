import { addCalibrationSample, type CalibrationSample, readCalibrationSamples } from './calibration';
import { DeferredWriter, type Timers, browserTimers } from './deferredWriter';
import {
  type FrontEndJobConfig,
  jobFormSettings,
  readStoredJobForm,
  storedJobForm,
  withDefaultWorkspace,
} from './jobForm';
import { KEYS, SESSION_KEYS } from './keys';
import type { StoredValues } from './kv';
import { activeProfileId, cleanSavedProfiles, type DownloadProfile } from './profiles';
import {
  type AreaRecentTask,
  type ImageRecentTask,
  mergeStoredTasks,
  readRecentTasks,
  type RecentTask,
  removeRecentTask,
  renameRecentTask,
  upsertRecentTask,
} from './recentTasks';
import {
  pairingCodesOf,
  readPairingCodes,
  readWorkerSetup,
  storedWorkerSetup,
  type WorkerSetup,
} from './workerSetup';

export interface SettingsSnapshot {
  jobForm: FrontEndJobConfig;
  /** Fields of the stored form that could not be read and took their defaults. */
  jobFormWarnings: string[];
  savedProfiles: DownloadProfile[];
  activeProfileId: string;
  workerSetup: WorkerSetup;
  recentTasks: RecentTask[];
  calibrationSamples: CalibrationSample[];
}

export interface SettingsStoreOptions {
  /** Local storage, where preferences outlive the tab. */
  local: StoredValues;
  /** Session storage, for the pairing codes that must not outlive it. */
  session: StoredValues;
  defaultNodeName: string;
  timers?: Timers;
}

/**
 * The preferences the views share, read once from storage at start and written back as they change. Writes go
 * through `StoredValues`, so an unchanged value is never rewritten; only recent tasks may wait (see `recordTask`).
 * The recent tasks are shared with the browser's other tabs, which record their runs there too: each change starts
 * from the list the browser holds at that moment, never from this tab's older copy of it.
 */
export class SettingsStore {
  private snapshot: SettingsSnapshot;
  private readonly listeners = new Set<() => void>();
  private readonly recentTasksWriter: DeferredWriter;
  /** The tasks whose change of progress waits to be written (see `recordTask`). */
  private readonly waitingTasks = new Set<string>();
  private readonly timers: Timers;

  constructor(private readonly options: SettingsStoreOptions) {
    this.timers = options.timers ?? browserTimers;
    this.recentTasksWriter = new DeferredWriter(() => this.writeTasks(this.reloadRecentTasks()), 2000, 15000, this.timers);
    this.snapshot = this.read(null);
  }

  /** Reads everything from storage; a form without a workspace root takes `defaultWorkspaceRoot`. */
  load(defaultWorkspaceRoot: string | null): void {
    this.snapshot = this.read(defaultWorkspaceRoot);
    this.emit();
  }

  private read(defaultWorkspaceRoot: string | null): SettingsSnapshot {
    const { local, session, defaultNodeName } = this.options;
    const now = this.timers.now();
    const stored = readStoredJobForm(local.readJson(KEYS.config));
    const jobForm = withDefaultWorkspace(stored.form, defaultWorkspaceRoot);
    return {
      jobForm,
      jobFormWarnings: stored.warnings,
      savedProfiles: cleanSavedProfiles(local.readJson(KEYS.profiles), now),
      activeProfileId: activeProfileId(jobFormSettings(jobForm)),
      workerSetup: readWorkerSetup(
        local.readJson(KEYS.workerSetup),
        readPairingCodes(session.readJson(SESSION_KEYS.pairingCodes)),
        defaultNodeName,
      ),
      recentTasks: readRecentTasks(local.readJson(KEYS.recentTasks)),
      calibrationSamples: readCalibrationSamples(local.readJson(KEYS.areaCalibration)),
    };
  }

  getSnapshot = (): SettingsSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(patch: Partial<SettingsSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    this.emit();
  }

  private emit(): void {
    for (const listener of this.listeners) listener();
  }

  setJobForm(form: FrontEndJobConfig): void {
    this.update({ jobForm: form, activeProfileId: activeProfileId(jobFormSettings(form)) });
    this.options.local.writeJson(KEYS.config, storedJobForm(form));
  }

  setSavedProfiles(profiles: DownloadProfile[]): void {
    this.update({ savedProfiles: profiles });
    this.options.local.writeJson(KEYS.profiles, profiles);
  }

  setWorkerSetup(setup: WorkerSetup): void {
    this.update({ workerSetup: setup });
    this.options.local.writeJson(KEYS.workerSetup, storedWorkerSetup(setup));
    this.options.session.writeJson(SESSION_KEYS.pairingCodes, pairingCodesOf(setup));
  }

  /**
   * Takes the worker setup or the recent tasks another tab wrote (`key` null: the storage was cleared). A tab opened
   * earlier would otherwise write its stale setup back over the user's with its next edit. This tab's pairing codes
   * stay: they live in its own session.
   */
  takeOtherTabWrite(key: string | null): void {
    if (key === null || key === KEYS.recentTasks) this.reloadRecentTasks();
    if (key !== null && key !== KEYS.workerSetup) return;
    const { local, defaultNodeName } = this.options;
    const codes = pairingCodesOf(this.snapshot.workerSetup);
    const workerSetup = readWorkerSetup(local.readJson(KEYS.workerSetup), codes, defaultNodeName);
    if (JSON.stringify(workerSetup) !== JSON.stringify(this.snapshot.workerSetup)) this.update({ workerSetup });
  }

  /**
   * Files a task status, unless `may` refuses it over the entry the browser holds for it now (undefined when it holds
   * none). New entries and changes of what identifies an entry are written at once; progress and counters of a
   * running job change every second and are written once things settle.
   */
  recordTask(task: ImageRecentTask | AreaRecentTask, may: (held: RecentTask | undefined) => boolean = () => true): void {
    const held = this.heldTasks();
    if (!may(held.find((entry) => entry.id === task.id))) {
      this.showTasks(held);
      return;
    }
    const { tasks, change } = upsertRecentTask(held, task);
    this.showTasks(tasks);
    if (change === 'structure') {
      this.writeTasks(tasks);
    } else if (change === 'progress') {
      this.waitingTasks.add(task.id);
      this.recentTasksWriter.writeLater();
    }
  }

  removeTask(id: string): void {
    const tasks = removeRecentTask(this.heldTasks(), id);
    this.showTasks(tasks);
    this.writeTasks(tasks);
  }

  renameTask(id: string, name: string): void {
    const tasks = renameRecentTask(this.heldTasks(), id, name);
    this.showTasks(tasks);
    this.writeTasks(tasks);
  }

  /** Shows the tasks the browser holds now, as this and its other tabs left them; answers them. */
  reloadRecentTasks(): RecentTask[] {
    const tasks = this.heldTasks();
    this.showTasks(tasks);
    return tasks;
  }

  /**
   * The list the browser holds, with this tab's changes of progress that wait to be written, each over the entry it
   * changed: an entry another tab has changed since (a run it saw end) stays as that tab left it. A browser that
   * keeps nothing (storage refused) leaves this tab's own list.
   */
  private heldTasks(): RecentTask[] {
    const stored = this.options.local.readJson(KEYS.recentTasks);
    if (stored === undefined) return this.snapshot.recentTasks;
    const waiting = this.snapshot.recentTasks.filter((task) => this.waitingTasks.has(task.id));
    return mergeStoredTasks(readRecentTasks(stored), waiting);
  }

  private showTasks(tasks: RecentTask[]): void {
    if (JSON.stringify(tasks) !== JSON.stringify(this.snapshot.recentTasks)) this.update({ recentTasks: tasks });
  }

  private writeTasks(tasks: RecentTask[]): void {
    this.recentTasksWriter.cancel();
    this.waitingTasks.clear();
    this.options.local.writeJson(KEYS.recentTasks, tasks);
  }

  addCalibrationSample(sample: CalibrationSample): void {
    this.update({ calibrationSamples: addCalibrationSample(this.snapshot.calibrationSamples, sample) });
    this.options.local.writeJson(KEYS.areaCalibration, this.snapshot.calibrationSamples);
  }

  clearCalibrationSamples(): void {
    this.update({ calibrationSamples: [] });
    this.options.local.remove(KEYS.areaCalibration);
  }

  /** Writes anything still waiting; called when the page is hidden or left. */
  flush(): void {
    this.recentTasksWriter.flush();
  }
}
