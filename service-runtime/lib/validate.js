// Field checks for JSON request bodies. Each returns the checked value or throws a 400 that names the field, so a
// bad request is refused before anything is written.

import { badRequest } from './http.js';

export function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function object(value, field) {
  if (!isObject(value)) throw badRequest(`${field} must be a JSON object`);
  return value;
}

/** A string of `min`..`max` characters (code points), trimmed first when `trim` is set. */
export function string(value, field, { min = 0, max = 1024, trim = false } = {}) {
  if (typeof value !== 'string') throw badRequest(`${field} must be a string`);
  const text = trim ? value.trim() : value;
  const length = [...text].length;
  if (length < min || length > max) throw badRequest(`${field} must hold ${min} to ${max} characters`);
  return text;
}

/** A whole number in `min`..`max`; JSON numbers beyond 2^53 are refused rather than silently rounded. */
export function integer(value, field, { min = 0, max = Number.MAX_SAFE_INTEGER } = {}) {
  if (typeof value !== 'number' || !Number.isSafeInteger(value)) throw badRequest(`${field} must be a whole number`);
  if (value < min || value > max) throw badRequest(`${field} must be between ${min} and ${max}`);
  return value;
}

export function nullable(check) {
  return (value, field, options) => (value === null ? null : check(value, field, options));
}

export function finiteNumber(value, field, { min = -Infinity } = {}) {
  if (typeof value !== 'number' || !Number.isFinite(value)) throw badRequest(`${field} must be a number`);
  if (value < min) throw badRequest(`${field} must be at least ${min}`);
  return value;
}

export function oneOf(value, field, choices) {
  if (!choices.includes(value)) throw badRequest(`${field} must be one of ${choices.map((c) => `"${c}"`).join(', ')}`);
  return value;
}

export function arrayOf(value, field, check, { min = 0, max = 1000 } = {}) {
  if (!Array.isArray(value)) throw badRequest(`${field} must be an array`);
  if (value.length < min || value.length > max) throw badRequest(`${field} must hold ${min} to ${max} entries`);
  return value.map((item, i) => check(item, `${field}[${i}]`));
}
