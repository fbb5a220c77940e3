import { describe, expect, it, vi } from 'vitest';
import type { InvokeFn } from '../download/inputCheck';
import { fileKind, overLimit } from './fileKinds';
import { type DirectoryEntry, FileTree, visibleEntries } from './fileTree';

const MiB = 1024 * 1024;

describe('file kinds', () => {
  it.each([
    ['pano.JPG', 'image'],
    ['a.b.png', 'image'],
    ['data.GeoJSON', 'text'],
    ['notes.srt', 'text'],
    ['archive.zip', 'other'],
    ['Makefile', 'other'],
  ])('%s is %s', (name, kind) => expect(fileKind(name)).toBe(kind));

  it('limits images to 25 MiB and texts to 2 MiB, the limit itself allowed', () => {
    expect(overLimit('image', 25 * MiB)).toBe(false);
    expect(overLimit('image', 30 * MiB)).toBe(true);
    expect(overLimit('text', 2 * MiB + 1)).toBe(true);
  });
});

const entry = (name: string, kind: DirectoryEntry['kind'] = 'file'): DirectoryEntry => ({ name, path: `/w/${name}`, kind, size: 1, modifiedMs: null });

describe('file tree', () => {
  it('hides dot entries and shows folders before files, each by name', () => {
    const names = visibleEntries([entry('b.txt'), entry('.git', 'directory'), entry('images', 'directory'), entry('a.txt'), entry('.env')]).map(
      (e) => e.name,
    );
    expect(names).toEqual(['images', 'a.txt', 'b.txt']);
  });

  it('keeps the newest listing of a folder when an older answer arrives late', async () => {
    const answers: ((entries: DirectoryEntry[]) => void)[] = [];
    const invoke = vi.fn(() => new Promise((resolve) => answers.push(resolve))) as unknown as InvokeFn;
    const tree = new FileTree(invoke);
    const first = tree.setRoot('/w');
    const second = tree.refresh();
    answers[1]([entry('new.txt')]);
    answers[0]([entry('old.txt')]);
    await Promise.all([first, second]);
    expect(tree.getSnapshot().listings['/w'].map((e) => e.name)).toEqual(['new.txt']);
  });

  it('lists a folder on first opening only, and a refresh lists the root and every listed folder', async () => {
    const invoke = vi.fn((_cmd: string, args: { path: string }) =>
      Promise.resolve(args.path === '/w' ? [entry('images', 'directory')] : []),
    ) as unknown as InvokeFn;
    const tree = new FileTree(invoke);
    await tree.setRoot('/w');
    await tree.toggle('/w/images');
    await tree.toggle('/w/images');
    await tree.toggle('/w/images');
    expect(vi.mocked(invoke).mock.calls.map((call) => call[1])).toEqual([{ path: '/w' }, { path: '/w/images' }]);
    await tree.refresh();
    expect(vi.mocked(invoke).mock.calls.slice(2).map((call) => (call[1] as { path: string }).path).sort()).toEqual(['/w', '/w/images']);
  });
});
