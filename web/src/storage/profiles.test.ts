import { describe, expect, it } from 'vitest';
import {
  activeProfileId,
  BUILTIN_PROFILES,
  cleanSavedProfiles,
  createCustomProfile,
  type DownloadProfile,
  exportProfileText,
  importProfile,
  profileIdFromName,
} from './profiles';
import { DEFAULT_SETTINGS } from './settings';

const NOW = 1_700_000_000_000;

describe('profile ids', () => {
  it.each([
    ['My Fast/Run', [], 'my-fast-run'],
    ['My Fast/Run', ['my-fast-run'], 'my-fast-run-2'],
    ['My Fast/Run', ['my-fast-run', 'my-fast-run-2'], 'my-fast-run-3'],
    ['  --Ünïcode  Only--  ', [], 'n-code-only'],
    ['日本語', [], `profile-${NOW}`],
    ['Balanced', BUILTIN_PROFILES.map((p) => p.id), 'balanced-2'],
    ['x'.repeat(60), [], 'x'.repeat(48)],
  ])('%j with %j taken is %j', (name, taken, expected) => {
    expect(profileIdFromName(name, new Set(taken), NOW)).toBe(expected);
  });

  it('a new custom profile is unique against built-in and saved profiles', () => {
    const first = createCustomProfile(' Balanced ', ' mine ', DEFAULT_SETTINGS, [], NOW);
    const second = createCustomProfile('Balanced', '', DEFAULT_SETTINGS, [first], NOW);
    expect(first).toMatchObject({ id: 'balanced-2', name: 'Balanced', description: 'mine', kind: 'custom', locked: false });
    expect(second.id).toBe('balanced-3');
  });
});

describe('built-in profiles', () => {
  it('are five locked profiles in a fixed order, and each is recognised as active by its settings', () => {
    expect(BUILTIN_PROFILES.map((p) => p.id)).toEqual(['quick-preview', 'balanced', 'high-quality', 'large-batch', 'low-bandwidth']);
    for (const profile of BUILTIN_PROFILES) {
      expect(profile).toMatchObject({ kind: 'builtin', locked: true, createdAtMillis: 0, updatedAtMillis: 0 });
      expect(activeProfileId(profile.settings)).toBe(profile.id);
    }
  });

  it('settings that match no built-in profile are "custom"', () => {
    expect(activeProfileId({ ...DEFAULT_SETTINGS, zoom: 5 })).toBe('custom');
  });
});

describe('importProfile', () => {
  const exported = createCustomProfile('Night run', 'slow', { ...DEFAULT_SETTINGS, zoom: 4 }, [], NOW - 5);

  it('reads back an exported profile without warnings', () => {
    const result = importProfile(JSON.parse(exportProfileText(exported)), [], NOW);
    expect(result).toEqual({ ok: true, warnings: [], profile: exported });
  });

  it('exports with two-space indentation', () => {
    expect(exportProfileText(exported)).toBe(JSON.stringify(exported, null, 2));
  });

  it('repairs what is missing and names it', () => {
    const result = importProfile({ kind: 'mystery', settings: { ...DEFAULT_SETTINGS, zoom: 'high' } }, [], NOW);
    expect(result.ok && result.warnings).toEqual([
      'schemaVersion', 'kind', 'id', 'name', 'description', 'createdAtMillis', 'updatedAtMillis', 'settings.zoom',
    ]);
    expect(result.ok && result.profile).toMatchObject({
      id: `profile-${NOW}`, name: 'Imported profile', description: '', kind: 'imported', locked: false,
      createdAtMillis: NOW, updatedAtMillis: NOW,
    });
  });

  it('names a custom profile without id or name "custom" and "Custom"', () => {
    const result = importProfile({ kind: 'custom', settings: DEFAULT_SETTINGS }, [], NOW);
    expect(result.ok && result.profile).toMatchObject({ id: 'custom', name: 'Custom', kind: 'custom' });
  });

  it('turns a built-in profile into an unlocked imported one with a free id', () => {
    const result = importProfile(JSON.parse(JSON.stringify(BUILTIN_PROFILES[1])), [], NOW);
    expect(result.ok && result.profile).toMatchObject({ id: 'balanced-2', kind: 'imported', locked: false });
  });

  it('refuses a profile without a settings object', () => {
    for (const raw of [null, [], 'text', { settings: [] }, { settings: null }, { name: 'x' }]) {
      expect(importProfile(raw, [], NOW).ok).toBe(false);
    }
  });
});

describe('cleanSavedProfiles', () => {
  it('keeps usable entries, drops the rest and renumbers clashing ids', () => {
    const a = createCustomProfile('A', '', DEFAULT_SETTINGS, [], NOW);
    const stored: unknown[] = [a, { name: 'broken' }, a, 'text'];
    const saved: DownloadProfile[] = cleanSavedProfiles(stored, NOW);
    expect(saved.map((p) => p.id)).toEqual(['a', 'a-2']);
    expect(cleanSavedProfiles({ not: 'a list' }, NOW)).toEqual([]);
  });
});
