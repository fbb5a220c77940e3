import { describe, expect, it } from 'vitest';
import { isFullServerPath, joinServerPath, parentServerPath } from './serverPath';

describe('server paths', () => {
  it('joins with the separator the folder uses, without doubling a trailing one', () => {
    expect(joinServerPath('/srv/out/', 'exports', 'a.json')).toBe('/srv/out/exports/a.json');
    expect(joinServerPath('D:\\data', 'a.csv')).toBe('D:\\data\\a.csv');
  });

  it.each([
    ['/srv/out/download_manifest.csv', '/srv/out'],
    ['/m.csv', '/'],
    ['m.csv', ''],
  ])('the parent of %s is %s', (path, parent) => expect(parentServerPath(path)).toBe(parent));

  it.each([
    ['/home/me/p.json', true],
    ['C:\\p.json', true],
    ['p.json', false],
    ['exports/p.json', false],
  ])('%s is a full path: %s', (path, full) => expect(isFullServerPath(path)).toBe(full));
});
