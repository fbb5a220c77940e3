import { describe, expect, it } from 'vitest';
import { KEYS } from '../storage/keys';
import { MemoryStorage, StoredValues } from '../storage/kv';
import { type ImageRecentTask, readRecentTasks } from '../storage/recentTasks';
import { SettingsStore } from '../storage/settingsStore';
import { distributedJobStatus } from './distributed';
import { RunTargetStore } from './runTarget';
import { imageTaskOf } from './session';
import { cancelCodeOf, isLoopbackUrl, lastKnownStatusIn, lastKnownStatusOf, lastRunOf, mayRecord, placeAfterLoad, recordRun, sentStartOf, TabRuns } from './tabRuns';
import { INTERRUPTED } from './types';

const remote = { target: 'worker', serverUrl: 'http://10.0.0.3:8787', pairingCode: 'SENT-WITH', name: 'Run' } as const;

/** A browser's local storage, and its tabs: each with a session of its own, whose pages share it. */
function browser() {
  const local = new MemoryStorage();
  return {
    newTab: () => {
      const session = new MemoryStorage();
      return () => new TabRuns(new StoredValues(session), new StoredValues(local));
    },
  };
}

const shownAfterLoad = (runs: TabRuns) => lastRunOf([], runs.kept());

describe('the runs a page keeps for the next one', () => {
  it('keeps the run on show while it reads interrupted, so that the reload looks for it at its controller', () => {
    const tab = browser().newTab();
    tab().status({ id: 'dj_1', state: 'running' }, remote);
    tab().status({ id: 'dj_1', state: INTERRUPTED }, remote);
    expect(shownAfterLoad(tab())).toEqual({ jobId: 'dj_1', remote: { target: 'worker', serverUrl: remote.serverUrl, pairingCode: 'SENT-WITH', name: 'Run' } });
  });

  it('shows the tab\'s own run after a reload, before a newer one another tab started', () => {
    const { newTab } = browser();
    const tab = newTab();
    tab().started('job-mine', null);
    const other = newTab();
    other().started('dj_other', { ...remote, target: 'controller', serverUrl: 'http://127.0.0.1:8787' });
    expect(shownAfterLoad(tab())).toEqual({ jobId: 'job-mine', remote: null });
    expect(shownAfterLoad(other())).toMatchObject({ jobId: 'dj_other' });
    // The newest run is what a tab of its own shows, without the code its start was sent with.
    expect(shownAfterLoad(newTab()())).toEqual({
      jobId: 'dj_other',
      remote: { target: 'controller', serverUrl: 'http://127.0.0.1:8787', pairingCode: '', name: 'Run' },
    });
  });

  it('keeps a start on its way until it is answered; a refused one leaves the run shown before', () => {
    const tab = browser().newTab();
    tab().started('job-1', null);
    const start = { at: 5, token: 'tok-1', outputDir: '/srv/out', remote };
    tab().sent(start);
    expect(tab().sentStart()).toEqual(start);
    tab().started(null, null);
    expect(tab().sentStart()).toBeNull();
    expect(shownAfterLoad(tab())).toEqual({ jobId: 'job-1', remote: null });
    tab().sent(start);
    tab().started('dj_2', remote);
    expect(tab().sentStart()).toBeNull();
    expect(shownAfterLoad(tab())).toMatchObject({ jobId: 'dj_2' });
  });

  it.each([
    [{ at: 1, token: 't', outputDir: '/o', remote: null }, true],
    [{ at: 1, token: 't', outputDir: '/o', remote: { target: 'worker', serverUrl: 'http://10.0.0.2:8787', pairingCode: 'C', name: '' } }, true],
    [{ at: 1, token: 't', outputDir: '/o', remote: { target: 'local', serverUrl: '', pairingCode: '', name: '' } }, false],
    [{ at: '1', token: 't', outputDir: '/o', remote: null }, false],
    [{ at: 1, token: 't', remote: null }, false],
    // Noted by a page from before starts carried a token: its job cannot be told from another's.
    [{ at: 1, outputDir: '/o', remote: null }, false],
    [null, false],
  ])('reads back a noted start %j: %s', (value, valid) => {
    const read = sentStartOf(value);
    expect(read !== null).toBe(valid);
    if (read) expect(read).toEqual(value);
  });

  it('never keeps a pairing code beyond the tab', () => {
    const local = new MemoryStorage();
    new TabRuns(new StoredValues(new MemoryStorage()), new StoredValues(local)).started('dj_1', remote);
    expect([...local.items.values()].join()).not.toContain('SENT-WITH');
  });
});

describe('where the next run goes after a load', () => {
  it('follows the run shown again, unless the user has chosen since the page was loaded', () => {
    const untouched = new RunTargetStore();
    untouched.adopt({ kind: 'controller', name: 'Run' });
    expect(untouched.getSnapshot()).toEqual({ kind: 'controller', name: 'Run' });

    const chosen = new RunTargetStore();
    chosen.set({ kind: 'worker' });
    chosen.adopt({ kind: 'controller', name: 'Run' });
    expect(chosen.getSnapshot()).toEqual({ kind: 'worker', name: '' });
  });

  it('is where the tab\'s start still looked for went, not where an older run of the tab\'s went', () => {
    const older = { ...remote, target: 'controller' as const, serverUrl: 'http://127.0.0.1:8787', name: 'Older' };
    const sentHere = { at: 1, token: 't', outputDir: '/o', remote: null };
    expect(placeAfterLoad(sentHere, older, { kind: 'worker', name: 'Kept' })).toEqual({ kind: 'local', name: 'Kept' });
    expect(placeAfterLoad({ ...sentHere, remote }, null, { kind: 'local', name: '' })).toEqual({ kind: 'worker', name: 'Run' });
    expect(placeAfterLoad(null, older, { kind: 'local', name: '' })).toEqual({ kind: 'controller', name: 'Older' });
  });
});

describe('a tab whose start is still looked for', () => {
  it('takes up only a run of its own: neither the browser\'s newest run nor the engine\'s', () => {
    const { newTab } = browser();
    const other = newTab();
    other().started('dj_other', { ...remote, target: 'controller', serverUrl: 'http://127.0.0.1:8787' });
    const tab = newTab();
    tab().sent({ at: 1, token: 'tok-lost', outputDir: '/srv/a', remote: null });
    const engineRun = [{ schemaVersion: 2, id: 'job-engine', kind: 'image', stateKey: 'completed' }] as unknown as ImageRecentTask[];
    expect(lastRunOf(engineRun, tab().kept())).toBeNull();
    // An older run of its own is still its own.
    tab().status({ id: 'job-older', state: 'completed' }, null);
    expect(lastRunOf(engineRun, tab().kept())).toEqual({ jobId: 'job-older', remote: null });
  });
});

describe('what the page keeps of a run it may not be able to ask again', () => {
  const job = {
    jobId: 'dj_1',
    state: 'completed_with_errors',
    outputDir: '/srv/out',
    createdAtMillis: 1000,
    finishedAtMillis: 9000,
    progress: { total: 24, queued: 0, leased: 0, completed: 15, skippedExisting: 2, failed: 5, noStreetview: 4, noMetadata: 0, cancelled: 2 },
  };
  const counts = ['total', 'completed', 'success', 'exists', 'failed', 'noStreetview', 'noMetadata'] as const;
  const countsOf = (status: Record<(typeof counts)[number], number>) => Object.fromEntries(counts.map((key) => [key, status[key]]));

  it.each([
    ['a run that ended', job],
    ['a run still going', { ...job, state: 'running', progress: { ...job.progress, queued: 3, cancelled: 0, completed: 12 } }],
  ])('keeps the counts shown of %s, through the stored recent task', (_, listed) => {
    const shown = distributedJobStatus(listed, []);
    const [stored] = readRecentTasks(JSON.parse(JSON.stringify([imageTaskOf(shown, undefined, 5, 'http://127.0.0.1:8787')])));
    const kept = lastKnownStatusOf(stored as ImageRecentTask);
    expect(countsOf(kept)).toEqual(countsOf(shown));
    expect(kept.state).toBe(listed.state === 'running' ? 'running' : 'completed');
  });

  it('reads an entry written before every count was kept as it was recorded', () => {
    const old = { schemaVersion: 2, id: 'dj_1', kind: 'image', stateKey: 'completed', startedAtMillis: 1, updatedAtMillis: 2, outputPath: '/o', manifestPath: '', progress: 100, statistics: { total: 10, success: 8, failed: 2, bytesWritten: 0 } };
    const [stored] = readRecentTasks([old]);
    expect(lastKnownStatusOf(stored as ImageRecentTask)).toMatchObject({ state: 'completed', total: 10, completed: 10, success: 8, failed: 2, noStreetview: 0 });
  });

  it.each([
    ['an end', 'completed', INTERRUPTED, false],
    ['a cancel', 'cancelled', INTERRUPTED, false],
    ['a run going', 'running', INTERRUPTED, true],
    ['an end, by a newer end', 'completed', 'completed', true],
    ['an interrupted run, by its end', INTERRUPTED, 'cancelled', true],
  ])('records a status over %s: %s', (_, before, after, recorded) => {
    const task = (stateKey: string) => ({ ...imageTaskOf(distributedJobStatus(job, []), undefined, 5), stateKey });
    expect(mayRecord(task(before), task(after))).toBe(recorded);
    expect(mayRecord(undefined, task(after))).toBe(true);
  });
});

describe('what a tab records of a run the browser knows more of', () => {
  const job = (state: string, completed: number) => ({
    jobId: 'dj_1', state, outputDir: '/srv/out', finishedAtMillis: state === 'running' ? undefined : 9000,
    progress: { total: 10, queued: 10 - completed, leased: 0, completed: completed - 2, skippedExisting: 0, failed: 2, noStreetview: 2, noMetadata: 0, cancelled: 0 },
  });
  const taskOf = (state: string, completed: number, now = 5) => imageTaskOf(distributedJobStatus(job(state, completed), []), undefined, now, 'http://127.0.0.1:8787');

  it('never records its guess over an end another tab stored after it loaded, and shows that end with its counts', () => {
    const local = new MemoryStorage();
    const tab = () => new SettingsStore({ local: new StoredValues(local), session: new StoredValues(new MemoryStorage()), defaultNodeName: 'W' });
    const hidden = tab();
    recordRun(hidden, taskOf('running', 4));
    // Another tab, opened later, sees the run end and records it; the first still holds its own older copy.
    const other = tab();
    recordRun(other, taskOf('completed', 10));
    expect(hidden.getSnapshot().recentTasks[0]).toMatchObject({ stateKey: 'running' });

    recordRun(hidden, { ...taskOf('running', 4, 20), stateKey: INTERRUPTED });
    const stored = readRecentTasks(JSON.parse(local.getItem(KEYS.recentTasks) ?? '[]'));
    expect(stored).toHaveLength(1);
    expect(stored[0]).toMatchObject({ stateKey: 'completed' });
    expect(lastKnownStatusIn(hidden.getSnapshot().recentTasks, 'dj_1')).toMatchObject({ state: 'completed', completed: 10, success: 8, noStreetview: 2 });
    // A newer tab reads the end as well.
    expect(lastKnownStatusIn(tab().getSnapshot().recentTasks, 'dj_1')).toMatchObject({ state: 'completed', completed: 10 });
  });
});

describe('which controller addresses are this machine, as the engine reads them', () => {
  it.each([
    ['http://localhost:8787', true],
    ['http://LOCALHOST:8787', true],
    ['http://127.0.0.1:8787', true],
    ['http://127.1.2.3:8787/', true],
    ['http://[::1]:8787', true],
    ['http://[::ffff:127.0.0.1]:8787', false],
    ['http://127.example.com:8787', false],
    ['http://foo.localhost:8787', false],
    ['http://0.0.0.0:8787', false],
    ['http://lab-box:8787', false],
    ['http://192.168.1.5:8787', false],
    // As the browser's parser and the engine's both read a host: IPv4 in any spelling, IPv6 written short.
    ['http://127.1:8787', true],
    ['http://0x7f.1', true],
    ['http://[0:0::1]:9', true],
    ['http://localhost.:8787', false],
    ['foo://LocalHost/x', true],
    ['foo://127.1/x', false],
    // A host the browser decodes first is written otherwise than the engine takes one.
    ['http://%6cocalhost:8787', false],
    ['http://ｌｏｃａｌｈｏｓｔ:8787', false],
    // Blank is the default controller of this machine; without a scheme there is no host, or no address at all.
    ['  ', true],
    ['localhost:8787', false],
    ['127.0.0.1:8787', false],
  ])('%j: %s', (url, loopback) => {
    expect(isLoopbackUrl(url)).toBe(loopback);
  });
});

describe('the code a cancel sends', () => {
  const here = (code: string) => (url: string) => (url === 'http://10.0.0.2:8787' ? code : 'OTHER');
  it.each([
    ['the run\'s own, wherever it runs', { serverUrl: 'http://127.0.0.1:8787', pairingCode: 'OWN' }, 'OWN'],
    ['none to this machine\'s controller, never the tab\'s own setup code', { serverUrl: 'http://127.0.0.1:8787', pairingCode: '' }, ''],
    ['none to a controller named localhost', { serverUrl: 'http://localhost:9000', pairingCode: '' }, ''],
    ['the tab\'s code for a controller elsewhere', { serverUrl: 'http://10.0.0.2:8787', pairingCode: '' }, 'TAB'],
  ])('%s', (_, run, sent) => {
    expect(cancelCodeOf({ ...remote, ...run }, here('TAB'))).toBe(sent);
  });
});
