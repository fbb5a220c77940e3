import { isFinalState, waitingReason } from '../download/types';
import { format, type Language, type Messages, plural } from '../i18n/language';
import { splitServerPath } from '../shell/serverPath';
import type { ImageRecentTask, RecentTask } from '../storage/recentTasks';
import { WORKSPACE_IMAGES_FOLDER } from '../storage/workspace';

// How a run is told apart from the others in the Activity list: when it started and where it wrote, besides its name
// (or id). Dates are written in the page's language.

const LOCALES: Record<Language, string> = { en: 'en-GB', zh: 'zh-CN', ja: 'ja-JP', es: 'es-ES' };

/** The start of a run as a short date and time in `language`; empty for a run that has no known start. */
export function runStartedText(millis: number, language: Language, timeZone?: string): string {
  if (!Number.isFinite(millis) || millis <= 0) return '';
  return new Intl.DateTimeFormat(LOCALES[language], {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    timeZone,
  }).format(new Date(millis));
}

/** The last part of a folder path, which names a run well when the user gave it no name. */
export function folderName(path: string): string {
  return splitServerPath(path).name || path;
}

/**
 * The name a run is listed by: the one the user gave it, else its folder's when the user chose that folder, else
 * `unnamed` (a workspace's images folder holds run after run, so its name tells none of them apart).
 */
export function runTitle(run: { id: string; name?: string | null; outputPath: string }, unnamed: string): string {
  const name = run.name?.trim() ?? '';
  if (name !== '') return name;
  const folder = run.outputPath.trim() === '' ? '' : folderName(run.outputPath);
  if (folder !== '' && folder !== WORKSPACE_IMAGES_FOLDER) return folder;
  return unnamed.trim() === '' ? run.id : unnamed;
}

/** The title of a run the user gave no name and no folder of its own: how many ids it downloads. */
export function unnamedRunTitle(total: number, messages: Messages): string {
  return format(messages.activity.unnamedRun, { ids: plural(total, messages.download.idCount) });
}

/** A task of the page's recent-task list under the title Activity lists its run by; older entries keep theirs. */
export function recentTaskTitle(task: RecentTask, messages: Messages): string {
  if (task.schemaVersion === 1) return task.title;
  return runTitle(task, task.kind === 'image' ? unnamedRunTitle(task.statistics.total, messages) : '');
}

/** Where a run stands as the Activity list tells it beside its start: its state and the images it has of its ids. */
export function runProgressText(task: ImageRecentTask, messages: Messages): string {
  const state = (messages.download.state as Record<string, string>)[task.stateKey] ?? task.stateKey;
  // A run whose record files were not all written keeps its state, but is not shown as a plain end.
  const record = task.recordsNotWritten?.length ? ` · ${messages.download.recordIncomplete}` : '';
  // A run its controller holds up is not simply going: it says so, and the list tells why beside it.
  const waits = waitingReason(task.stateKey, task.waiting) ? ` · ${messages.download.waiting}` : '';
  return `${state}${record}${waits} · ${task.statistics.success}/${task.statistics.total}`;
}

/**
 * What names the end of the run whose dataset is shown, null while it has not ended: its files may have changed
 * once it ended, whether the page followed it itself (`followed`, the runner's status) or learned of that end from
 * its recent task (a run the page lost sight of ends at its controller).
 */
export function shownRunEnd(
  shownId: string | null,
  followed: { id: string; state: string } | null,
  tasks: readonly ImageRecentTask[],
): string | null {
  if (followed && isFinalState(followed.state)) return followed.id;
  const task = shownId === null ? undefined : tasks.find((entry) => entry.id === shownId);
  return task && isFinalState(task.stateKey) ? `${task.id} ${task.stateKey}` : null;
}
