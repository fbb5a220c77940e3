// Small helpers shared by the readers that clean what comes back from storage or from an imported file.

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

export function clampRound(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, Math.round(value)));
}

/** A rounded integer within min..max, or null when the value is not a finite number. */
export function intInRange(value: unknown, min: number, max: number): number | null {
  return isFiniteNumber(value) ? clampRound(value, min, max) : null;
}

export function nonBlankText(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

/** A TCP port 1..65535, or null for anything else (no clamping: a wrong port is no port). */
export function portOrNull(value: unknown): number | null {
  return Number.isInteger(value) && (value as number) >= 1 && (value as number) <= 65535 ? (value as number) : null;
}
