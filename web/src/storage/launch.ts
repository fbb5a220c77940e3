import { isFiniteNumber, isObject } from './clean';
import { splitServerPath } from '../shell/serverPath';
import { KEYS } from './keys';
import type { StoredValues } from './kv';

export type LaunchMode = 'quick' | 'project';

export interface RecentProject {
  path: string;
  name: string;
  openedAt: number;
}

export const MAX_RECENT_PROJECTS = 6;

/** The last component of a folder path (either separator), or "Project" when there is none. */
export function projectName(path: string): string {
  return splitServerPath(path).name || 'Project';
}

export function readRecentProjects(raw: unknown): RecentProject[] {
  if (!Array.isArray(raw)) return [];
  const projects: RecentProject[] = [];
  for (const entry of raw) {
    if (!isObject(entry) || typeof entry.path !== 'string' || entry.path.trim() === '') continue;
    if (projects.some((known) => known.path === entry.path)) continue;
    projects.push({
      path: entry.path,
      name: typeof entry.name === 'string' && entry.name.trim() !== '' ? entry.name : projectName(entry.path),
      openedAt: isFiniteNumber(entry.openedAt) ? entry.openedAt : 0,
    });
  }
  return projects.sort((a, b) => b.openedAt - a.openedAt).slice(0, MAX_RECENT_PROJECTS);
}

export function addRecentProject(projects: readonly RecentProject[], path: string, nowMillis: number): RecentProject[] {
  const entry = { path, name: projectName(path), openedAt: nowMillis };
  return [entry, ...projects.filter((known) => known.path !== path)].slice(0, MAX_RECENT_PROJECTS);
}

/**
 * What the start page hands to the main application: the mode, and for a project its folder. The folder is
 * removed for Quick Start so a later visit does not reopen an old project.
 */
export function storeLaunchChoice(values: StoredValues, mode: LaunchMode, projectPath: string | null): void {
  values.writeText(KEYS.launchMode, mode);
  if (mode === 'project' && projectPath) {
    values.writeText(KEYS.pendingProject, projectPath);
  } else {
    values.remove(KEYS.pendingProject);
  }
}

export function readLaunchMode(values: StoredValues): LaunchMode | null {
  const mode = values.readText(KEYS.launchMode);
  return mode === 'quick' || mode === 'project' ? mode : null;
}

export type MapView = [latitude: number, longitude: number, zoom: number];
export const DEFAULT_MAP_VIEW: MapView = [30, 10, 2];

export function readMapView(raw: unknown): MapView {
  if (!Array.isArray(raw) || raw.length !== 3 || !raw.every(isFiniteNumber)) return [...DEFAULT_MAP_VIEW];
  const [latitude, longitude, zoom] = raw as number[];
  if (Math.abs(latitude) > 90 || Math.abs(longitude) > 180 || zoom < 0 || zoom > 19) return [...DEFAULT_MAP_VIEW];
  return [latitude, longitude, zoom];
}

export function storedMapView([latitude, longitude, zoom]: MapView): MapView {
  const six = (value: number) => Math.round(value * 1e6) / 1e6;
  return [six(latitude), six(longitude), zoom];
}

export type Theme = 'light' | 'dark' | 'system';

export function readTheme(values: StoredValues): Theme {
  const theme = values.readText(KEYS.theme);
  return theme === 'light' || theme === 'dark' || theme === 'system' ? theme : 'system';
}
