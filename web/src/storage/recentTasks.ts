import { isFiniteNumber, isObject } from './clean';

export const MAX_RECENT_TASKS = 50;
export const MAX_TASK_NAME = 120;

export interface ImageTaskStatistics {
  total: number;
  /** Downloaded, and found in the folder already (`exists`): what the run leaves there. */
  success: number;
  failed: number;
  bytesWritten: number;
  /**
   * The rest of the counts the run showed, so that a run whose controller no longer answers is shown with them.
   * Entries written before they were kept lack them.
   */
  completed?: number;
  exists?: number;
  noStreetview?: number;
  noMetadata?: number;
}

export interface AreaTaskStatistics {
  checkedLocations: number;
  totalLocations: number;
  uniquePanoIds: number;
  errorCount: number;
}

export interface TaskProfile {
  id: string;
  name: string;
}

interface TaskCommon {
  schemaVersion: 2;
  id: string;
  name?: string;
  nameLocked?: boolean;
  stateKey: string;
  startedAtMillis: number;
  updatedAtMillis: number;
  outputPath: string;
  progress: number;
}

export interface ImageRecentTask extends TaskCommon {
  kind: 'image';
  manifestPath: string;
  profile?: TaskProfile;
  /** The controller a run spread over workers went to; a run of this machine's engine has none. */
  serverUrl?: string;
  statistics: ImageTaskStatistics;
  /** The record files the run's end did not write (the job snapshot's `recordErrors`), by their key. */
  recordsNotWritten?: string[];
  /** Why the controller holds up the run, which has not ended (its folder or records cannot be written now). */
  waiting?: string;
}

export interface AreaRecentTask extends TaskCommon {
  kind: 'area';
  statistics: AreaTaskStatistics;
}

/** An entry written by earlier versions: display texts instead of numbers. It is kept and shown, never rewritten. */
export interface LegacyRecentTask {
  schemaVersion: 1;
  id: string;
  kind: 'image' | 'area';
  title: string;
  state: string;
  startedAtMillis: number;
  updatedAtMillis: number;
  outputPath: string;
  manifestPath?: string;
  progress: number;
  metrics: { label: string; value: string }[];
}

export type RecentTask = ImageRecentTask | AreaRecentTask | LegacyRecentTask;

const IMAGE_STATISTICS: (keyof ImageTaskStatistics)[] = ['total', 'success', 'failed', 'bytesWritten'];
const IMAGE_COUNTS = ['completed', 'exists', 'noStreetview', 'noMetadata'] as const;
const AREA_STATISTICS: (keyof AreaTaskStatistics)[] = ['checkedLocations', 'totalLocations', 'uniquePanoIds', 'errorCount'];

function statistics<K extends string>(raw: unknown, keys: K[]): Record<K, number> | null {
  if (!isObject(raw)) return null;
  const result = {} as Record<K, number>;
  for (const key of keys) {
    const value = raw[key];
    if (!isFiniteNumber(value) || value < 0) return null;
    result[key] = value;
  }
  return result;
}

function percent(value: unknown): number {
  return isFiniteNumber(value) ? Math.min(100, Math.max(0, value)) : 0;
}

function cleanName(raw: Record<string, unknown>): Pick<TaskCommon, 'name' | 'nameLocked'> {
  const result: Pick<TaskCommon, 'name' | 'nameLocked'> = {};
  if (typeof raw.name === 'string' && raw.name.trim() !== '') result.name = raw.name.trim().slice(0, MAX_TASK_NAME);
  if (raw.nameLocked === true) result.nameLocked = true;
  return result;
}

function cleanTask(raw: unknown): RecentTask | null {
  if (!isObject(raw) || typeof raw.id !== 'string' || raw.id === '') return null;
  if (raw.kind !== 'image' && raw.kind !== 'area' && raw.schemaVersion !== 1) return null;
  if (raw.schemaVersion === 1) return cleanLegacyTask(raw);
  if (raw.schemaVersion !== 2 || typeof raw.stateKey !== 'string') return null;
  if (!isFiniteNumber(raw.startedAtMillis) || !isFiniteNumber(raw.updatedAtMillis)) return null;
  const common: TaskCommon = {
    schemaVersion: 2,
    id: raw.id,
    ...cleanName(raw),
    stateKey: raw.stateKey,
    startedAtMillis: raw.startedAtMillis,
    updatedAtMillis: raw.updatedAtMillis,
    outputPath: typeof raw.outputPath === 'string' ? raw.outputPath : '',
    progress: percent(raw.progress),
  };
  if (raw.kind === 'image') {
    const stats: ImageTaskStatistics | null = statistics(raw.statistics, IMAGE_STATISTICS);
    if (!stats) return null;
    for (const key of IMAGE_COUNTS) {
      const value = (raw.statistics as Record<string, unknown>)[key];
      if (isFiniteNumber(value) && value >= 0) stats[key] = value;
    }
    const task: ImageRecentTask = {
      ...common,
      kind: 'image',
      manifestPath: typeof raw.manifestPath === 'string' ? raw.manifestPath : '',
      statistics: stats,
    };
    if (isObject(raw.profile) && typeof raw.profile.id === 'string' && typeof raw.profile.name === 'string') {
      task.profile = { id: raw.profile.id, name: raw.profile.name };
    }
    if (typeof raw.serverUrl === 'string' && raw.serverUrl.trim() !== '') task.serverUrl = raw.serverUrl;
    if (Array.isArray(raw.recordsNotWritten)) {
      const files = raw.recordsNotWritten.filter((file): file is string => typeof file === 'string' && file !== '');
      if (files.length > 0) task.recordsNotWritten = files;
    }
    if (typeof raw.waiting === 'string' && raw.waiting.trim() !== '') task.waiting = raw.waiting;
    return task;
  }
  const stats = statistics(raw.statistics, AREA_STATISTICS);
  return stats ? { ...common, kind: 'area', statistics: stats } : null;
}

function cleanLegacyTask(raw: Record<string, unknown>): LegacyRecentTask | null {
  if (typeof raw.title !== 'string' || typeof raw.state !== 'string' || !Array.isArray(raw.metrics)) return null;
  const metrics = raw.metrics
    .filter((m): m is Record<string, unknown> => isObject(m) && typeof m.label === 'string' && typeof m.value === 'string')
    .map((m) => ({ label: m.label as string, value: m.value as string }));
  const task: LegacyRecentTask = {
    schemaVersion: 1,
    id: raw.id as string,
    kind: raw.kind === 'area' ? 'area' : 'image',
    title: raw.title,
    state: raw.state,
    startedAtMillis: isFiniteNumber(raw.startedAtMillis) ? raw.startedAtMillis : 0,
    updatedAtMillis: isFiniteNumber(raw.updatedAtMillis) ? raw.updatedAtMillis : 0,
    outputPath: typeof raw.outputPath === 'string' ? raw.outputPath : '',
    progress: percent(raw.progress),
    metrics,
  };
  if (typeof raw.manifestPath === 'string') task.manifestPath = raw.manifestPath;
  return task;
}

function newestFirst(tasks: RecentTask[]): RecentTask[] {
  return tasks.sort((a, b) => b.updatedAtMillis - a.updatedAtMillis).slice(0, MAX_RECENT_TASKS);
}

/** The stored list, each entry checked; entries that cannot be shown truthfully are dropped. */
export function readRecentTasks(raw: unknown): RecentTask[] {
  if (!Array.isArray(raw)) return [];
  const seen = new Set<string>();
  const tasks: RecentTask[] = [];
  for (const entry of raw) {
    const task = cleanTask(entry);
    if (task && !seen.has(task.id)) {
      seen.add(task.id);
      tasks.push(task);
    }
  }
  return newestFirst(tasks);
}

/**
 * How a change must reach storage: `structure` changes (an entry added, removed, or changed in what identifies
 * it) are written at once; `progress` changes (progress and counters only) may wait.
 */
export type TaskChange = 'none' | 'progress' | 'structure';

function identity(task: RecentTask): string {
  return JSON.stringify([
    task.id,
    task.kind,
    task.schemaVersion,
    'stateKey' in task ? task.stateKey : task.state,
    task.startedAtMillis,
    task.outputPath,
    'manifestPath' in task ? task.manifestPath : null,
    'profile' in task ? task.profile : null,
    'serverUrl' in task ? task.serverUrl : null,
    'recordsNotWritten' in task ? task.recordsNotWritten : null,
    'waiting' in task ? task.waiting : null,
  ]);
}

/** Files `task` under its id, keeping what the earlier entry must keep (its start, a user's name, its profile). */
export function upsertRecentTask(
  tasks: readonly RecentTask[],
  task: ImageRecentTask | AreaRecentTask,
): { tasks: RecentTask[]; change: TaskChange } {
  const index = tasks.findIndex((entry) => entry.id === task.id);
  if (index < 0) return { tasks: newestFirst([...tasks, task]), change: 'structure' };

  const previous = tasks[index];
  const merged = { ...task, startedAtMillis: previous.startedAtMillis } as ImageRecentTask | AreaRecentTask;
  if (previous.schemaVersion === 2) {
    if (previous.nameLocked) {
      merged.name = previous.name;
      merged.nameLocked = true;
    } else if (merged.name === undefined && previous.name !== undefined) {
      merged.name = previous.name;
    }
    if (merged.kind === 'image' && previous.kind === 'image') {
      if (!merged.profile && previous.profile) merged.profile = previous.profile;
      // A run's controller does not change; a status that does not name it still belongs to it.
      if (!merged.serverUrl && previous.serverUrl) merged.serverUrl = previous.serverUrl;
    }
  }
  if (JSON.stringify(merged) === JSON.stringify(previous)) return { tasks: tasks.slice(), change: 'none' };

  const change: TaskChange = identity(merged) === identity(previous) ? 'progress' : 'structure';
  const next = tasks.slice();
  next[index] = merged;
  return { tasks: newestFirst(next), change };
}

/**
 * The stored list with `waiting` (a tab's changes of progress not written yet) laid over it: each only over the entry
 * it is a change of, the same in all but progress and counts, and not older. An entry changed otherwise since
 * (another tab saw the run end), or removed, stays as stored.
 */
export function mergeStoredTasks(stored: readonly RecentTask[], waiting: readonly RecentTask[]): RecentTask[] {
  if (waiting.length === 0) return stored.slice();
  return newestFirst(
    stored.map((entry) => {
      const own = waiting.find((task) => task.id === entry.id);
      return own && identity(own) === identity(entry) && own.updatedAtMillis >= entry.updatedAtMillis ? own : entry;
    }),
  );
}

export function removeRecentTask(tasks: readonly RecentTask[], id: string): RecentTask[] {
  return tasks.filter((task) => task.id !== id);
}

/** `name` itself, or with "_1", "_2", ... appended until no other entry carries it. */
export function uniqueTaskName(name: string, otherNames: readonly string[]): string {
  const taken = new Set(otherNames);
  if (!taken.has(name)) return name;
  for (let n = 1; ; n += 1) {
    const candidate = `${name}_${n}`;
    if (!taken.has(candidate)) return candidate;
  }
}

function displayName(task: RecentTask): string | undefined {
  return task.schemaVersion === 1 ? task.title : task.name;
}

/** Gives an entry the user's name, which later status updates keep. A blank name is refused (unchanged list). */
export function renameRecentTask(tasks: readonly RecentTask[], id: string, name: string): RecentTask[] {
  const trimmed = name.trim().slice(0, MAX_TASK_NAME);
  if (trimmed === '') return tasks.slice();
  const others = tasks.filter((task) => task.id !== id).map(displayName).filter((n): n is string => !!n);
  const unique = uniqueTaskName(trimmed, others);
  return tasks.map((task) => {
    if (task.id !== id) return task;
    return task.schemaVersion === 1 ? { ...task, title: unique } : { ...task, name: unique, nameLocked: true };
  });
}
