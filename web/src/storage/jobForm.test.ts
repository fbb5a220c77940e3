import { describe, expect, it } from 'vitest';
import { defaultJobForm, readStoredJobForm, storedJobForm, withDefaultWorkspace } from './jobForm';
import { BUILTIN_PROFILES } from './profiles';
import { workspaceFolder, workspaceFolderName, workspaceHoldingOutput, workspaceImagesFolder } from './workspace';

describe('stored job form', () => {
  it('starts from the large batch settings when nothing is stored', () => {
    const { form, warnings } = readStoredJobForm(undefined);
    expect(warnings).toEqual([]);
    expect(form).toMatchObject({ provider: 'google', workers: 48, autoWorkers: true, namingTemplate: '{panoid}_z{zoom}.jpg' });
    expect(form).toEqual(defaultJobForm());
  });

  it('cleans stored settings: zoom 9 reads as 5, workers as text is the default with a warning', () => {
    const stored = { ...storedJobForm(defaultJobForm()), zoom: 9, workers: '12' };
    const { form, warnings } = readStoredJobForm(stored);
    expect(form.zoom).toBe(5);
    expect(form.workers).toBe(16);
    expect(warnings).toEqual(['workers']);
  });

  it('never stores nor brings back the access token, the input files or the inline ids', () => {
    const form = {
      ...defaultJobForm(),
      mapillary: { accessToken: 'MLY|secret', imageSize: '1024' as const, bbox: [1, 2, 3, 4] as [number, number, number, number], proxyPort: 7890 },
      inputPaths: ['/data/ids.txt'],
      inlinePanoids: 'abc',
      outputDir: '/out',
    };
    const text = JSON.stringify(storedJobForm(form));
    expect(text).not.toContain('MLY|secret');
    expect(text).not.toContain('ids.txt');
    expect(text).not.toContain('inlinePanoids');

    const planted = { ...JSON.parse(text), inputPaths: ['/x'], inlinePanoids: 'zzz', mapillary: { ...JSON.parse(text).mapillary, accessToken: 'MLY|old' } };
    const { form: read } = readStoredJobForm(planted);
    expect(read.mapillary).toEqual({ accessToken: '', imageSize: '1024', bbox: [1, 2, 3, 4], proxyPort: 7890 });
    expect(read.inputPaths).toEqual([]);
    expect(read.inlinePanoids).toBe('');
    expect(read.outputDir).toBe('/out');
  });

  it('drops a malformed bounding box and proxy port', () => {
    const stored = { ...storedJobForm(defaultJobForm()), mapillary: { imageSize: '2048', bbox: [1, 2, 3], proxyPort: 70000 } };
    expect(readStoredJobForm(stored).form.mapillary).toMatchObject({ bbox: null, proxyPort: null });
  });

  it('round-trips a form that uses a built-in profile', () => {
    const balanced = BUILTIN_PROFILES[1].settings;
    const form = { ...defaultJobForm(), ...balanced, workspaceRoot: '/srv', workspaceName: 'Run' };
    delete (form as Record<string, unknown>).mapillaryImageSize;
    expect(readStoredJobForm(JSON.parse(JSON.stringify(storedJobForm(form)))).form).toEqual(form);
  });
});

describe('workspace', () => {
  it.each([
    ['  My/Project: Alpha..  ', 'My-Project- Alpha'],
    ['a<b>c"d\\e|f?g*h', 'a-b-c-d-e-f-g-h'],
    ['..', 'workspace'],
    ['   ', 'workspace'],
    ['.hidden', '.hidden'],
  ])('folder name of %j is %j', (name, expected) => {
    expect(workspaceFolderName(name)).toBe(expected);
  });

  it.each([
    ['/home/u/Garvik/', 'Run', '/home/u/Garvik/Run', '/home/u/Garvik/Run/images'],
    ['C:\\Users\\u\\', 'Run', 'C:\\Users\\u\\Run', 'C:\\Users\\u\\Run\\images'],
    ['/', '', '/workspace', '/workspace/images'],
  ])('root %j with name %j is %j', (root, name, folder, images) => {
    expect(workspaceFolder(root, name)).toBe(folder);
    expect(workspaceImagesFolder(root, name)).toBe(images);
  });

  it('a form without a root takes the server default and writes into its images folder', () => {
    const form = { ...defaultJobForm(), workspaceName: 'Tokyo', outputDir: '/old' };
    expect(withDefaultWorkspace(form, '/home/u/Garvik')).toMatchObject({
      workspaceRoot: '/home/u/Garvik',
      outputDir: '/home/u/Garvik/Tokyo/images',
    });
    const chosen = { ...form, workspaceRoot: '/data' };
    expect(withDefaultWorkspace(chosen, '/home/u/Garvik')).toBe(chosen);
    expect(withDefaultWorkspace(form, null)).toBe(form);
  });

  it.each([
    ['the proposed images folder', '/home/u/Garvik', '', '/home/u/Garvik/workspace/images', true],
    ['a folder deeper in the workspace, with a trailing slash', '/home/u/Garvik/', 'Run', '/home/u/Garvik/Run/images/a/', true],
    ['the workspace itself', '/home/u/Garvik', 'Run', '/home/u/Garvik/Run', true],
    ['a folder named by the cleaned workspace name', '/srv', 'a/b', '/srv/a-b/images', true],
    ['a sibling whose name starts like the workspace', '/home/u/Garvik', 'Run', '/home/u/Garvik/Runner/images', false],
    ['a folder chosen elsewhere', '/home/u/Garvik', 'Run', '/data/out', false],
    ['no workspace root', '  ', 'Run', '/Run/images', false],
    ['no output folder', '/srv', 'Run', ' ', false],
  ])('%s lies in the workspace: %s', (_name, workspaceRoot, workspaceName, outputDir, inside) => {
    const found = workspaceHoldingOutput({ workspaceRoot, workspaceName, outputDir });
    expect(found).toEqual(inside ? { root: workspaceRoot, name: workspaceName } : null);
  });
});
