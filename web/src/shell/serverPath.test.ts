import { describe, expect, it } from 'vitest';
import { isFullServerPath, joinServerPath, placeInFolder, splitServerPath } from './serverPath';

describe('server paths', () => {
  it.each([
    ['/a/b.txt', '/a', 'b.txt'],
    ['/a/', '/', 'a'],
    ['/a', '/', 'a'],
    ['/a//b/', '/a', 'b'],
    ['b', '', 'b'],
    ['sub/b', 'sub', 'b'],
    ['', '', ''],
    ['/', '/', ''],
    ['  /srv/p.json ', '/srv', 'p.json'],
    ['C:\\data\\p.json', 'C:\\data', 'p.json'],
    ['C:\\p.json', 'C:\\', 'p.json'],
    ['D:/x/', 'D:/', 'x'],
  ])('%j is %j holding %j', (path, folder, name) => expect(splitServerPath(path)).toEqual({ folder, name }));

  it.each([
    [['/srv/out/', 'exports', 'a.json'], '/srv/out/exports/a.json'],
    [['D:\\data', 'a.csv'], 'D:\\data\\a.csv'],
    [['/', 'a.csv'], '/a.csv'],
    [['C:\\', 'a.csv'], 'C:\\a.csv'],
    // A bare name without a folder stays bare instead of landing at the root.
    [['', 'a.csv'], 'a.csv'],
    // A backslash inside a POSIX name does not make the path a Windows one.
    [['/srv/a\\b', 'c'], '/srv/a\\b/c'],
  ])('joins %j into %s', (parts, joined) => {
    const [folder, ...names] = parts;
    expect(joinServerPath(folder, ...names)).toBe(joined);
  });

  it('splitting and joining again gives the path back', () => {
    for (const path of ['/a/b.txt', '/a', 'C:\\d\\e', 'x']) {
      const { folder, name } = splitServerPath(path);
      expect(joinServerPath(folder, name)).toBe(path);
    }
  });

  it.each([
    ['/home/me/p.json', true],
    ['C:\\p.json', true],
    ['p.json', false],
    ['exports/p.json', false],
  ])('%s is a full path: %s', (path, full) => expect(isFullServerPath(path)).toBe(full));

  it.each([
    ['garvik-region.geojson', '/p/proj', '/p/proj/garvik-region.geojson'],
    ['sub/r.geojson', '/p', '/p/sub/r.geojson'],
    ['/elsewhere/r.geojson', '/p', '/elsewhere/r.geojson'],
    ['r.geojson', '', 'r.geojson'],
  ])('%s typed with the folder %s is %s', (typed, folder, path) => expect(placeInFolder(typed, folder)).toBe(path));
});
