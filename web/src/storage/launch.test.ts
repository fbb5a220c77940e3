import { describe, expect, it } from 'vitest';
import { KEYS } from './keys';
import { MemoryStorage, StoredValues } from './kv';
import {
  addRecentProject,
  projectName,
  readLaunchMode,
  readMapView,
  readRecentProjects,
  readTheme,
  storedMapView,
  storeLaunchChoice,
} from './launch';

describe('recent projects', () => {
  it('keeps 6, newest first, one entry per folder', () => {
    let projects = readRecentProjects(undefined);
    for (let i = 0; i < 8; i += 1) projects = addRecentProject(projects, `/p/${i}`, i);
    projects = addRecentProject(projects, '/p/3', 100);
    expect(projects.map((p) => p.path)).toEqual(['/p/3', '/p/7', '/p/6', '/p/5', '/p/4', '/p/2']);
    expect(readRecentProjects(JSON.parse(JSON.stringify(projects)))).toEqual(projects);
  });

  it.each([
    ['/srv/data/tokyo', 'tokyo'],
    ['/srv/data/tokyo/', 'tokyo'],
    ['C:\\work\\osaka', 'osaka'],
    ['/', 'Project'],
  ])('names %j %j', (path, name) => {
    expect(projectName(path)).toBe(name);
  });
});

describe('launch choice, map view and theme', () => {
  it('stores the project folder for a project and removes it for Quick Start', () => {
    const storage = new MemoryStorage();
    const values = new StoredValues(storage);
    storeLaunchChoice(values, 'project', '/srv/p');
    expect(storage.getItem(KEYS.launchMode)).toBe('project');
    expect(storage.getItem(KEYS.pendingProject)).toBe('/srv/p');
    storeLaunchChoice(values, 'quick', '/srv/p');
    expect(storage.getItem(KEYS.launchMode)).toBe('quick');
    expect(storage.getItem(KEYS.pendingProject)).toBeNull();
    expect(readLaunchMode(values)).toBe('quick');
  });

  it('reads the map view or falls back to the world view', () => {
    expect(readMapView([35.681236, 139.767125, 15])).toEqual([35.681236, 139.767125, 15]);
    for (const raw of [undefined, [1, 2], [91, 0, 3], [0, 181, 3], [0, 0, 20], ['1', 2, 3]]) {
      expect(readMapView(raw)).toEqual([30, 10, 2]);
    }
    expect(storedMapView([35.68123649, 139.7671254, 15])).toEqual([35.681236, 139.767125, 15]);
  });

  it('reads an unknown theme as "system"', () => {
    const storage = new MemoryStorage();
    storage.setItem(KEYS.theme, 'dark');
    expect(readTheme(new StoredValues(storage))).toBe('dark');
    storage.setItem(KEYS.theme, '"dark"');
    expect(readTheme(new StoredValues(storage))).toBe('system');
  });
});
