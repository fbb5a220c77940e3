import { describe, expect, it } from 'vitest';
import { assistantText } from './assistant';
import type { Session } from './project';

describe('text for an assistant', () => {
  it('describes the revision, its fields and the plan format with every operator', () => {
    const session: Session = {
      workspaceDir: '/p',
      revision: 'result-0001',
      manifest: { name: 'Town', provider: 'mapillary' },
      summary: { count: 12, timeRange: { start: '2020-01-01', end: '2021-06-30' } },
      page: { number: 1, totalPages: 1, totalRows: 12, rows: [] },
      fields: [{ key: 'latitude', type: 'number', present: 12, missing: 0, min: 40, max: 41, examples: [40.1, 40.2] }],
    };
    const text = assistantText(session, [{ name: 'limit', label: [], defaults: {}, fields: [{ key: 'count', type: 'number', label: [] }] }]);
    for (const part of [
      'Revision: result-0001',
      'Records: 12',
      'Time range: 2020-01-01 to 2021-06-30',
      '- latitude (number) present in 12, missing in 0 min 40, max 41 e.g. 40.1, 40.2',
      '- limit { count: number }',
      '"format": "garvik-flow"',
      '"provider": "mapillary"',
      'Allowed operators: == != > >= < <= contains not_contains empty not_empty.',
    ]) {
      expect(text).toContain(part);
    }
  });
});
