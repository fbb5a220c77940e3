import { describe, expect, it } from 'vitest';
import { addCalibrationSample, type CalibrationSample, readCalibrationSamples } from './calibration';

const sample = (patch: Partial<CalibrationSample> = {}): CalibrationSample => ({
  schemaVersion: 1, strategy: 'grid', checkedLocations: 100, errorCount: 0, requestsPerSecond: 4.5, createdAtMillis: 1, ...patch,
});

describe('calibration samples', () => {
  it.each([
    ['no checked locations', { checkedLocations: 0 }],
    ['a zero rate', { requestsPerSecond: 0 }],
    ['a negative error count', { errorCount: -1 }],
    ['another schema', { schemaVersion: 2 as 1 }],
    ['no strategy', { strategy: undefined as unknown as string }],
  ])('drops a sample with %s', (_label, patch) => {
    expect(readCalibrationSamples([sample(patch), sample({ strategy: 'kept' })]).map((s) => s.strategy)).toEqual(['kept']);
  });

  it('keeps the 30 newest', () => {
    let samples: CalibrationSample[] = [];
    for (let i = 0; i < 35; i += 1) samples = addCalibrationSample(samples, sample({ createdAtMillis: i }));
    expect(samples).toHaveLength(30);
    expect(samples[0].createdAtMillis).toBe(34);
    expect(samples[29].createdAtMillis).toBe(5);
  });
});
