import { describe, expect, it } from 'vitest';
import {
  type AreaRecentTask,
  type ImageRecentTask,
  readRecentTasks,
  renameRecentTask,
  upsertRecentTask,
  uniqueTaskName,
} from './recentTasks';

function image(id: string, patch: Partial<ImageRecentTask> = {}): ImageRecentTask {
  return {
    schemaVersion: 2, id, kind: 'image', stateKey: 'running', startedAtMillis: 1000, updatedAtMillis: 2000,
    outputPath: '/out', manifestPath: '/out/download_manifest.csv', progress: 10,
    statistics: { total: 10, success: 1, failed: 0, bytesWritten: 100 }, ...patch,
  };
}

function area(id: string, patch: Partial<AreaRecentTask> = {}): AreaRecentTask {
  return {
    schemaVersion: 2, id, kind: 'area', stateKey: 'completed', startedAtMillis: 5, updatedAtMillis: 5, outputPath: '',
    progress: 100, statistics: { checkedLocations: 4, totalLocations: 4, uniquePanoIds: 3, errorCount: 0 }, ...patch,
  };
}

describe('readRecentTasks', () => {
  it('keeps the 50 newest of 60, newest first', () => {
    const stored = Array.from({ length: 60 }, (_, i) => image(`job-${i}`, { updatedAtMillis: i }));
    const tasks = readRecentTasks(stored);
    expect(tasks).toHaveLength(50);
    expect(tasks[0].id).toBe('job-59');
    expect(tasks[49].id).toBe('job-10');
  });

  it.each([
    ['a negative counter', image('x', { statistics: { total: 1, success: -1, failed: 0, bytesWritten: 0 } })],
    ['an infinite counter', { ...image('x'), statistics: { total: 1, success: 0, failed: 0, bytesWritten: 'lots' } }],
    ['area statistics on an image task', { ...image('x'), statistics: area('y').statistics }],
    ['an unknown schema', { ...image('x'), schemaVersion: 3 }],
    ['no id', { ...image('x'), id: '' }],
    ['no start time', { ...image('x'), startedAtMillis: null }],
  ])('drops an entry with %s', (_label, entry) => {
    expect(readRecentTasks([entry, area('kept')]).map((t) => t.id)).toEqual(['kept']);
  });

  it('accepts schema 1 entries with their title, state and metrics', () => {
    const legacy = {
      schemaVersion: 1, id: 'old', kind: 'image', title: 'First run', state: 'completed', startedAtMillis: 1,
      updatedAtMillis: 9, outputPath: '/o', progress: 100, metrics: [{ label: 'Images', value: '12' }, { label: 3 }],
    };
    expect(readRecentTasks([legacy])).toEqual([{ ...legacy, metrics: [{ label: 'Images', value: '12' }] }]);
  });

  it('cuts long names to 120 characters and clamps progress', () => {
    const [task] = readRecentTasks([image('x', { name: 'n'.repeat(130), progress: 140 })]);
    expect(task).toMatchObject({ name: 'n'.repeat(120), progress: 100 });
  });
});

describe('upsertRecentTask', () => {
  it('adds a new task as a structural change', () => {
    const { tasks, change } = upsertRecentTask([], image('a'));
    expect(change).toBe('structure');
    expect(tasks.map((t) => t.id)).toEqual(['a']);
  });

  it('reports nothing for an identical status', () => {
    const tasks = [image('a')];
    expect(upsertRecentTask(tasks, image('a')).change).toBe('none');
  });

  it('tells progress changes from changes of identity', () => {
    const tasks = [image('a')];
    expect(upsertRecentTask(tasks, image('a', { progress: 50, updatedAtMillis: 3000 })).change).toBe('progress');
    expect(upsertRecentTask(tasks, image('a', { statistics: { total: 10, success: 5, failed: 1, bytesWritten: 9 } })).change).toBe('progress');
    expect(upsertRecentTask(tasks, image('a', { stateKey: 'completed' })).change).toBe('structure');
    expect(upsertRecentTask(tasks, image('a', { outputPath: '/elsewhere' })).change).toBe('structure');
    expect(upsertRecentTask(tasks, image('a', { profile: { id: 'balanced', name: 'Balanced' } })).change).toBe('structure');
  });

  it("keeps the first start time, a user's name, the profile and the controller when the update has none", () => {
    const first = image('a', {
      startedAtMillis: 111, name: 'Mine', nameLocked: true, profile: { id: 'p', name: 'P' }, serverUrl: 'http://127.0.0.1:8787',
    });
    const { tasks } = upsertRecentTask([first], image('a', { startedAtMillis: 999, name: 'job a', progress: 70 }));
    expect(tasks[0]).toMatchObject({
      startedAtMillis: 111, name: 'Mine', nameLocked: true, profile: { id: 'p' }, serverUrl: 'http://127.0.0.1:8787', progress: 70,
    });
    // Stored and read back, a run still names its controller; a blank one names none.
    const [stored, blank] = readRecentTasks(JSON.parse(JSON.stringify([tasks[0], image('b', { serverUrl: ' ', updatedAtMillis: 1 })])));
    expect(stored.schemaVersion === 2 && stored.kind === 'image' && stored.serverUrl).toBe('http://127.0.0.1:8787');
    expect(blank).not.toHaveProperty('serverUrl');
  });

  it('sorts by update time and keeps 50', () => {
    const tasks = Array.from({ length: 50 }, (_, i) => image(`j${i}`, { updatedAtMillis: 100 + i }));
    const result = upsertRecentTask(tasks, image('newest', { updatedAtMillis: 1000 })).tasks;
    expect(result).toHaveLength(50);
    expect(result[0].id).toBe('newest');
    expect(result.some((t) => t.id === 'j0')).toBe(false);
  });
});

describe('task names', () => {
  it('appends _1, _2 until the name is free', () => {
    expect(uniqueTaskName('Tokyo', [])).toBe('Tokyo');
    expect(uniqueTaskName('Tokyo', ['Tokyo'])).toBe('Tokyo_1');
    expect(uniqueTaskName('Tokyo', ['Tokyo', 'Tokyo_1'])).toBe('Tokyo_2');
  });

  it('a renamed entry gets a unique, locked name', () => {
    const tasks = [image('a', { name: 'Tokyo' }), image('b')];
    const renamed = renameRecentTask(tasks, 'b', '  Tokyo ');
    expect(renamed[1]).toMatchObject({ name: 'Tokyo_1', nameLocked: true });
    expect(renameRecentTask(tasks, 'b', '   ')).toEqual(tasks);
  });
});
