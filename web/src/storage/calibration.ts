import { isFiniteNumber, isObject } from './clean';

export const MAX_CALIBRATION_SAMPLES = 30;

/** One measured area collection: how fast a strategy checked locations, used to estimate later runs. */
export interface CalibrationSample {
  schemaVersion: 1;
  strategy: string;
  checkedLocations: number;
  errorCount: number;
  requestsPerSecond: number;
  createdAtMillis: number;
}

function cleanSample(raw: unknown): CalibrationSample | null {
  if (!isObject(raw) || raw.schemaVersion !== 1 || typeof raw.strategy !== 'string') return null;
  const { checkedLocations, errorCount, requestsPerSecond, createdAtMillis } = raw;
  if (!isFiniteNumber(checkedLocations) || checkedLocations <= 0) return null;
  if (!isFiniteNumber(errorCount) || errorCount < 0) return null;
  if (!isFiniteNumber(requestsPerSecond) || requestsPerSecond <= 0) return null;
  if (!isFiniteNumber(createdAtMillis)) return null;
  return { schemaVersion: 1, strategy: raw.strategy, checkedLocations, errorCount, requestsPerSecond, createdAtMillis };
}

function newest(samples: CalibrationSample[]): CalibrationSample[] {
  return samples.sort((a, b) => b.createdAtMillis - a.createdAtMillis).slice(0, MAX_CALIBRATION_SAMPLES);
}

export function readCalibrationSamples(raw: unknown): CalibrationSample[] {
  if (!Array.isArray(raw)) return [];
  return newest(raw.map(cleanSample).filter((sample): sample is CalibrationSample => sample !== null));
}

export function addCalibrationSample(samples: readonly CalibrationSample[], sample: CalibrationSample): CalibrationSample[] {
  const cleaned = cleanSample(sample);
  return cleaned ? newest([cleaned, ...samples]) : samples.slice();
}
