import { describe, expect, it } from 'vitest';
import { defaultJobForm, type FrontEndJobConfig } from '../storage/jobForm';
import { blockedStartHint, checkForm, outputDirStep, isValidBBox, jobCommandConfig, mapillaryProxyUrl, PROXY_PORT_ERROR, startVerdict, templateTokens, unknownTemplateTokens } from './formCheck';

function form(changes: Partial<FrontEndJobConfig> = {}, mapillary: Partial<FrontEndJobConfig['mapillary']> = {}): FrontEndJobConfig {
  const base = defaultJobForm();
  return { ...base, outputDir: '/srv/out', inlinePanoids: 'AAAAAAAAAAAAAAAAAAAAAA', ...changes, mapillary: { ...base.mapillary, ...mapillary } };
}

describe('naming template tokens', () => {
  it.each([
    ['{lat},{lon}_{year}-{month}_{panoid}_d{heading}_z{zoom}.jpg', []],
    ['{provider}/{source_id}.jpg', []],
    ['{foo}_{panoid}_{foo}.jpg', ['foo']],
    ['{Panoid}.jpg', ['Panoid']],
    ['{ lat }.jpg', [' lat ']],
    ['{}.jpg', ['']],
    ['{{panoid}}.jpg', []],
    ['plain.jpg', []],
  ])('%s has unknown tokens %j', (template, unknown) => {
    expect(unknownTemplateTokens(template)).toEqual(unknown);
  });

  it('lists every token between braces, in order', () => {
    expect(templateTokens('{a}x{b}{a}')).toEqual(['a', 'b', 'a']);
  });
});

describe('bounding box', () => {
  it.each([
    [[-180, -85, 180, 85], true],
    [[2.1, 48.8, 2.4, 48.9], true],
    [[2.4, 48.8, 2.4, 48.9], false], // west not below east
    [[2.5, 48.8, 2.4, 48.9], false],
    [[2.1, 48.9, 2.4, 48.9], false], // south not below north
    [[-180.5, 0, 0, 1], false],
    [[0, 0, 180.5, 1], false],
    [[0, -86, 1, 1], false],
    [[0, 0, 1, 85.1], false],
    [[0, Number.NaN, 1, 1], false],
    [[0, 0, Number.POSITIVE_INFINITY, 1], false],
    [[0, 0, 1], false],
  ])('%j is valid: %s', (bbox, valid) => {
    expect(isValidBBox(bbox)).toBe(valid);
  });
});

describe('form check', () => {
  it.each<[string, FrontEndJobConfig, Partial<ReturnType<typeof checkForm>>]>([
    ['inline ids and an output folder', form(), { hasSources: true, hasOutput: true, canStart: true }],
    ['blank inline ids', form({ inlinePanoids: ' \n ' }), { hasSources: false, canStart: false }],
    ['input files only', form({ inlinePanoids: '', inputPaths: ['/srv/ids.txt'] }), { hasSources: true, canStart: true }],
    ['a blank output folder', form({ outputDir: '   ' }), { hasOutput: false, canStart: false }],
    ['an unknown token', form({ namingTemplate: '{foo}_{panoid}.jpg' }), { unknownTokens: ['foo'], canStart: false }],
    [
      'a Mapillary box alone',
      form({ provider: 'mapillary', inlinePanoids: '' }, { bbox: [2.1, 48.8, 2.4, 48.9] }),
      { hasSources: true, bboxValid: true, canStart: true },
    ],
    [
      'a Mapillary box with west not below east',
      form({ provider: 'mapillary' }, { bbox: [2.4, 48.8, 2.1, 48.9] }),
      { bboxValid: false, canStart: false },
    ],
    ['a box left over from a Mapillary job on Google', form({ inlinePanoids: '' }, { bbox: [2.4, 48.8, 2.1, 48.9] }), { hasSources: false, bboxValid: null }],
  ])('%s', (_name, input, expected) => {
    expect(checkForm(input)).toMatchObject(expected);
  });
});

describe('Mapillary proxy', () => {
  it.each([
    [null, null, null],
    [1, 'http://127.0.0.1:1', null],
    [65535, 'http://127.0.0.1:65535', null],
    [0, null, PROXY_PORT_ERROR],
    [65536, null, PROXY_PORT_ERROR],
    [80.5, null, PROXY_PORT_ERROR],
    [Number.NaN, null, PROXY_PORT_ERROR],
  ])('port %s gives %s', (port, url, error) => {
    expect(mapillaryProxyUrl(port)).toEqual({ url, error });
  });

  it('is added to a Mapillary job only; a Google job is sent as the form is', () => {
    const google = form({}, { proxyPort: 8080 });
    expect(jobCommandConfig(google)).toEqual({ config: google, proxyError: null });
    const mapillary = jobCommandConfig(form({ provider: 'mapillary' }, { proxyPort: 8080 }));
    expect(mapillary.config.proxyUrl).toBe('http://127.0.0.1:8080');
    expect(jobCommandConfig(form({ provider: 'mapillary' })).config).toHaveProperty('proxyUrl', null);
    expect(jobCommandConfig(form({ provider: 'mapillary' }, { proxyPort: 70000 }))).toMatchObject({
      config: { proxyUrl: null },
      proxyError: 'Mapillary HTTP proxy port: 1–65535',
    });
  });
});

describe('start verdict', () => {
  const checkpoint = { jobId: 'j' };
  it.each([
    ['no check yet: the form decides, nothing to resume', true, null, false, { canStart: true, canResume: false }],
    ['the server would refuse (a missing parent folder)', true, { canStart: false, resumableCheckpoint: null }, false, { canStart: false, canResume: false }],
    ['a checkpoint the server found', true, { canStart: true, resumableCheckpoint: checkpoint }, false, { canStart: true, canResume: true }],
    ['a check on its way: Resume waits for it', true, { canStart: true, resumableCheckpoint: checkpoint }, true, { canStart: true, canResume: false }],
    ['the form itself cannot start', false, { canStart: true, resumableCheckpoint: checkpoint }, false, { canStart: false, canResume: false }],
  ])('%s', (_name, formCanStart, preview, checking, expected) => {
    expect(startVerdict(formCanStart, { preview, checking })).toEqual(expected);
  });
});

describe('what to do about a refused start', () => {
  const refused = { canStart: false, outputDirStatus: 'ready', outputDirMessage: 'Output directory already exists.', sourceCount: 3 };
  const google = { canStart: true, bboxValid: null };
  const blocked = (outputDirMessage: string) => ({ ...refused, outputDirStatus: 'blocked', outputDirMessage });
  const busy = (holder: string) =>
    blocked(`/srv/out is being written by another job (${holder}); wait until it ends, or choose another output folder`);
  it.each([
    ['the server would start', google, { ...refused, canStart: true }, null],
    ['no check yet', google, null, null],
    ['the form lists its own problems', { canStart: false, bboxValid: null }, refused, null],
    ['a missing parent or a file in the way', google, blocked('Parent directory does not exist.'), 'output'],
    // Nothing about such a folder is to be put right: it is free again once the other job ends.
    ['a folder a local job writes', google, busy('garvik-tui pid 4242'), 'busy'],
    ['a folder the controller writes', google, busy('garvik-controller pid 77'), 'busy'],
    ['a folder whose holder wrote nothing', google, busy('a running program'), 'busy'],
    ['a busy folder the form cannot start anyway', { canStart: false, bboxValid: null }, busy('garvik pid 1'), null],
    ['a refusal that only mentions another job', google, blocked('Output directory cannot be created: /srv/x is being written by another job (a): Permission denied.'), 'output'],
    ['no ids in the inputs', google, { ...refused, sourceCount: 0 }, 'noIds'],
    ['a box job before its area is fetched', { canStart: true, bboxValid: true }, { ...refused, sourceCount: 0 }, 'notes'],
    ['something only the notes name', google, refused, 'notes'],
  ] as const)('%s', (_name, check, preview, hint) => {
    expect(blockedStartHint(check, preview)).toBe(hint);
  });
});

describe('the step beside the output folder\'s status', () => {
  it.each([
    ['a relative path, whatever the server found', 'out', 'blocked', 'Parent directory does not exist.', 'relative'],
    ['a relative path the server would create', 'data/out', 'creatable', 'Output directory will be created.', 'relative'],
    ['a missing parent', '/srv/none/out', 'blocked', 'Parent directory does not exist.', 'parent'],
    ['a file', '/srv/a-file', 'blocked', 'Output path exists but is not a directory.', 'notFolder'],
    ['a refusal that names its own way on', '/srv/ro', 'blocked', 'Output directory already exists, but this server cannot write in /srv/ro: Permission denied. Make it writable…', null],
    ['a folder that is fine', '/srv/out', 'ready', 'Output directory already exists.', null],
    ['no folder yet', '  ', 'missing', 'Choose an output directory before starting.', null],
  ])('%s', (_name, outputDir, outputDirStatus, outputDirMessage, step) => {
    expect(outputDirStep(outputDir, { outputDirStatus, outputDirMessage })).toBe(step);
  });
});
