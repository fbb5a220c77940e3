import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultJobForm } from './jobForm';
import { KEYS, SESSION_KEYS } from './keys';
import { type KeyValueStorage, MemoryStorage, StoredValues } from './kv';
import type { ImageRecentTask } from './recentTasks';
import { SettingsStore } from './settingsStore';

class CountingStorage extends MemoryStorage {
  writes: string[] = [];
  override setItem(key: string, value: string): void {
    this.writes.push(key);
    super.setItem(key, value);
  }
}

function setup(local = new CountingStorage(), session = new MemoryStorage()) {
  const store = new SettingsStore({
    local: new StoredValues(local),
    session: new StoredValues(session),
    defaultNodeName: 'Garvik Worker',
  });
  return { store, local, session };
}

const task = (patch: Partial<ImageRecentTask> = {}): ImageRecentTask => ({
  schemaVersion: 2, id: 'job-1', kind: 'image', stateKey: 'running', startedAtMillis: 1, updatedAtMillis: 1,
  outputPath: '/out', manifestPath: '/out/m.csv', progress: 0,
  statistics: { total: 10, success: 0, failed: 0, bytesWritten: 0 }, ...patch,
});

describe('SettingsStore', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('reads a stored form at start and fills an empty workspace root from the server', () => {
    const local = new CountingStorage();
    local.setItem(KEYS.config, JSON.stringify({ zoom: 9, workspaceName: 'Run' }));
    const { store } = setup(local);
    store.load('/home/u/Garvik');
    const { jobForm, activeProfileId } = store.getSnapshot();
    expect(jobForm).toMatchObject({ zoom: 5, workspaceRoot: '/home/u/Garvik', outputDir: '/home/u/Garvik/Run/images' });
    expect(activeProfileId).toBe('custom');
  });

  it('writes a value only when its JSON text changed', () => {
    const { store, local } = setup();
    const form = defaultJobForm();
    store.setJobForm(form);
    store.setJobForm({ ...form });
    expect(local.writes.filter((k) => k === KEYS.config)).toHaveLength(1);
    store.setJobForm({ ...form, zoom: 2 });
    expect(local.writes.filter((k) => k === KEYS.config)).toHaveLength(2);
  });

  it('never writes the access token, and keeps pairing codes in the session only', () => {
    const { store, local, session } = setup();
    store.setJobForm({ ...defaultJobForm(), mapillary: { ...defaultJobForm().mapillary, accessToken: 'MLY|secret' } });
    store.setWorkerSetup({ ...store.getSnapshot().workerSetup, pairingCode: 'TOP-SECRET-1' });
    const everything = [...local.items.values()].join('\n');
    expect(everything).not.toContain('MLY|secret');
    expect(everything).not.toContain('TOP-SECRET-1');
    expect(session.getItem(SESSION_KEYS.pairingCodes)).toContain('TOP-SECRET-1');
    expect(setup(local, session).store.getSnapshot().workerSetup.pairingCode).toBe('TOP-SECRET-1');
  });

  it('writes new tasks and state changes at once, progress 2 s after the last change and within 15 s', () => {
    const { store, local } = setup();
    const writes = () => local.writes.filter((k) => k === KEYS.recentTasks).length;
    store.recordTask(task());
    expect(writes()).toBe(1);

    for (let second = 1; second <= 14; second += 1) {
      store.recordTask(task({ progress: second, updatedAtMillis: second }));
      vi.advanceTimersByTime(1000);
    }
    expect(writes()).toBe(1);
    vi.advanceTimersByTime(1000);
    expect(writes()).toBe(2);
    expect(JSON.parse(local.getItem(KEYS.recentTasks)!)[0].progress).toBe(14);

    store.recordTask(task({ progress: 50, updatedAtMillis: 20 }));
    vi.advanceTimersByTime(1999);
    expect(writes()).toBe(2);
    store.recordTask(task({ stateKey: 'completed', progress: 100, updatedAtMillis: 21 }));
    expect(writes()).toBe(3);
    vi.advanceTimersByTime(5000);
    expect(writes()).toBe(3);
  });

  it('starts every change of the recent tasks from what the browser holds: no tab writes its older copy over another\'s', () => {
    const local = new CountingStorage();
    const first = setup(local, new MemoryStorage()).store;
    first.recordTask(task());
    first.recordTask(task({ progress: 40, updatedAtMillis: 4 }));
    // A tab opened later records a run of its own, and sees the first tab's run end, while the first one's change of
    // progress still waits to be written.
    const second = setup(local, new MemoryStorage()).store;
    second.recordTask(task({ id: 'job-2', updatedAtMillis: 5 }));
    second.recordTask(task({ stateKey: 'completed', progress: 100, updatedAtMillis: 6 }));

    vi.advanceTimersByTime(15_000);
    first.recordTask(task({ id: 'job-3', updatedAtMillis: 7 }));
    first.renameTask('job-2', 'Lab run');
    const stored = (): ImageRecentTask[] => JSON.parse(local.getItem(KEYS.recentTasks) ?? '[]');
    expect(stored().map((entry) => [entry.id, entry.stateKey, entry.progress, entry.name])).toEqual([
      ['job-3', 'running', 0, undefined],
      ['job-1', 'completed', 100, undefined],
      ['job-2', 'running', 0, 'Lab run'],
    ]);
    expect(first.getSnapshot().recentTasks).toEqual(stored());
    // The second tab hears of the writes (a storage event) and shows them.
    second.takeOtherTabWrite(KEYS.recentTasks);
    expect(second.getSnapshot().recentTasks).toEqual(stored());
  });

  it("takes the worker setup another tab wrote, keeps this tab's code, and so never writes the older setup back", () => {
    const local = new CountingStorage();
    const first = setup(local, new MemoryStorage());
    const second = setup(local, new MemoryStorage());
    second.store.setWorkerSetup({ ...second.store.getSnapshot().workerSetup, proxyPort: 7890, nodeName: 'Lab box', pairingCode: 'GARVIK-mine-mine' });
    // The first tab was opened before: it hears of the write, and its next edit starts from it.
    first.store.takeOtherTabWrite(KEYS.workerSetup);
    first.store.takeOtherTabWrite(KEYS.config);
    const taken = first.store.getSnapshot().workerSetup;
    expect(taken).toMatchObject({ proxyPort: 7890, nodeName: 'Lab box', pairingCode: 'BRISKO-TEN-LOAM' });
    first.store.setWorkerSetup({ ...taken, maxWorkers: 3 });
    expect(JSON.parse(local.getItem(KEYS.workerSetup) ?? '{}')).toMatchObject({ proxyPort: 7890, nodeName: 'Lab box', maxWorkers: 3 });
  });

  it('clearing calibration samples removes the key', () => {
    const { store, local } = setup();
    store.addCalibrationSample({ schemaVersion: 1, strategy: 'grid', checkedLocations: 5, errorCount: 0, requestsPerSecond: 2, createdAtMillis: 1 });
    expect(local.getItem(KEYS.areaCalibration)).not.toBeNull();
    store.clearCalibrationSamples();
    expect(local.getItem(KEYS.areaCalibration)).toBeNull();
  });

  it('carries on with defaults when the browser refuses storage', () => {
    const refusing: KeyValueStorage = {
      getItem: () => { throw new Error('denied'); },
      setItem: () => { throw new Error('quota'); },
      removeItem: () => { throw new Error('denied'); },
    };
    const store = new SettingsStore({
      local: new StoredValues(refusing), session: new StoredValues(null), defaultNodeName: 'Garvik Worker',
    });
    store.load(null);
    expect(store.getSnapshot().jobForm).toEqual(defaultJobForm());
    expect(() => store.setJobForm({ ...defaultJobForm(), zoom: 1 })).not.toThrow();
    expect(store.getSnapshot().jobForm.zoom).toBe(1);
  });
});
