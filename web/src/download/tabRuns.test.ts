import { describe, expect, it } from 'vitest';
import { MemoryStorage, StoredValues } from '../storage/kv';
import { RunTargetStore } from './runTarget';
import { lastRunOf, sentStartOf, TabRuns } from './tabRuns';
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
    const start = { at: 5, outputDir: '/srv/out', remote };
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
    [{ at: 1, outputDir: '/o', remote: null }, true],
    [{ at: 1, outputDir: '/o', remote: { target: 'worker', serverUrl: 'http://10.0.0.2:8787', pairingCode: 'C', name: '' } }, true],
    [{ at: 1, outputDir: '/o', remote: { target: 'local', serverUrl: '', pairingCode: '', name: '' } }, false],
    [{ at: '1', outputDir: '/o', remote: null }, false],
    [{ at: 1, remote: null }, false],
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
});
