import { describe, expect, it } from 'vitest';
import { columnMapForRequest, suggestColumnMap } from './columns';
import { flowFileName, flowFileText, makeFlow, readFlow } from './flow';
import { fillSteps, keepOffered, type Operation } from './steps';

describe('column map', () => {
  it.each([
    ['a CSV with Lat, Lng and Panoid', ['Panoid', 'Lat', 'Lng'], { id: 'Panoid', latitude: 'Lat', longitude: 'Lng' }],
    ['the earlier name wins', ['id', 'source_id', 'lon', 'longitude'], { id: 'source_id', longitude: 'longitude' }],
    [
      'Graph API names',
      ['compass_angle', 'captured_at', 'sequence_id', 'width', 'height', 'pano_id'],
      { heading: 'compass_angle', captured_at: 'captured_at', sequence: 'sequence_id', width: 'width', height: 'height', id: 'pano_id' },
    ],
    ['nothing known', ['foo', 'latitude_2'], {}],
  ])('%s', (_, columns, expected) => {
    expect(suggestColumnMap(columns)).toEqual(expected);
  });

  it('leaves blank choices and an empty map out of the request', () => {
    expect(columnMapForRequest({ id: 'pano', latitude: ' ' })).toEqual({ id: 'pano' });
    expect(columnMapForRequest({ id: '' })).toBeUndefined();
  });
});

describe('flow files', () => {
  const flow = makeFlow('  Town  ', ' d ', 'mapillary', ['a.py', 'a.py', ' ', 'b.py'], [{ name: 'limit', count: 5 }]);

  it('keeps each operation module once and reads back what it wrote', () => {
    expect(flow.operationModules).toEqual(['a.py', 'b.py']);
    expect(flow.name).toBe('Town');
    const text = flowFileText(flow);
    expect(text.endsWith('}\n')).toBe(true);
    expect(readFlow(text)).toEqual(flow);
    expect(makeFlow(' ', '', 'google', [], []).name).toBe('Untitled flow');
  });

  it.each([
    ['[]', 'The flow file must contain a JSON object.'],
    ['{"format":"other","schemaVersion":1,"provider":"google","steps":[]}', 'This file is not a supported Garvike flow file.'],
    ['{"format":"garvik-flow","schemaVersion":2,"provider":"google","steps":[]}', 'This file is not a supported Garvike flow file.'],
    ['{"format":"garvik-flow","schemaVersion":1,"provider":"bing","steps":[]}', 'The flow file has an unsupported provider.'],
    ['{"format":"garvik-flow","schemaVersion":1,"provider":"google","steps":{}}', 'The flow file must contain a valid steps array.'],
    ['{"format":"garvik-flow","schemaVersion":1,"provider":"google","steps":[{"count":1}]}', 'The flow file must contain a valid steps array.'],
  ])('refuses %s', (text, message) => {
    expect(() => readFlow(text)).toThrow(message);
  });

  it.each([
    ['a/b  c', 'a-b-c.garvik-flow.json'],
    [' -x:*?"<>|y- ', 'x-y.garvik-flow.json'],
    ['\\/', 'garvik-flow.garvik-flow.json'],
  ])('names the file of %j', (name, file) => {
    expect(flowFileName(name)).toBe(file);
  });
});

describe('step filling', () => {
  const operations: Operation[] = [
    {
      name: 'thin',
      label: [],
      defaults: { distance: 10, prefer: 'first', area: 'x' },
      fields: [
        { key: 'distance', type: 'number', label: [], min: 0 },
        { key: 'prefer', type: 'select', label: [] },
        { key: 'area', type: 'text', label: [], visibleWhen: { key: 'prefer', in: ['newest'] } },
        { key: 'ids', type: 'list', label: [] },
        { key: 'extra', type: 'json', label: [] },
      ],
    },
  ];

  it('fills defaults, converts typed text and drops hidden fields', () => {
    expect(fillSteps([{ name: 'thin', distance: '25', ids: '["a"]', extra: '{"k":1}' }], operations)).toEqual([
      { name: 'thin', distance: 25, prefer: 'first', ids: ['a'], extra: { k: 1 } },
    ]);
    expect(fillSteps([{ name: 'thin', prefer: 'newest' }], operations)).toEqual([
      { name: 'thin', distance: 10, prefer: 'newest', area: 'x' },
    ]);
  });

  it.each([
    [{ name: 'thin', ids: '{"a":1}' }, 'ids 需要 JSON 数组。'],
    [{ name: 'thin', ids: 'nope' }, 'ids 需要 JSON 数组。'],
    [{ name: 'thin', distance: 'ten' }, 'distance 需要有效数字。'],
    [{ name: 'thin', distance: '' }, 'distance 需要有效数字。'],
    [{ name: 'thin', distance: -1 }, 'distance 需要有效数字。'],
    [{ name: 'gone' }, '当前来源不支持处理操作：gone'],
  ])('refuses %j', (step, message) => {
    expect(() => fillSteps([step], operations)).toThrow(message);
  });

  it('drops steps whose operation is no longer offered', () => {
    expect(keepOffered([{ name: 'gone' }, { name: 'thin' }], operations)).toEqual([{ name: 'thin' }]);
  });
});
