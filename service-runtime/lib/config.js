// Reads the service's settings from the environment once, at start-up. Everything else receives the frozen result,
// so tests can build a configuration without touching process.env.

import os from 'node:os';
import path from 'node:path';

export const SERVICE_NAME = 'Garvik Controller';
export const SERVICE_VERSION = '0.4.2';
export const PROTOCOL_VERSION = 'p3.2';
export const DEFAULT_PORT = 8787;

export class ConfigError extends Error {}

function nonBlank(value) {
  if (typeof value !== 'string') return null;
  const trimmed = value.trim();
  return trimmed === '' ? null : trimmed;
}

function integerSetting(env, name, fallback, min, max) {
  const raw = nonBlank(env[name]);
  if (raw === null) return fallback;
  if (!/^\d+$/.test(raw)) throw new ConfigError(`${name} must be a whole number, got "${raw}"`);
  const value = Number(raw);
  if (value < min || value > max) throw new ConfigError(`${name} must be between ${min} and ${max}, got ${value}`);
  return value;
}

/** The per-user data folder joined with "Garvik", the same folder the programs use. */
export function garvikDataDir(env) {
  const xdg = nonBlank(env.XDG_DATA_HOME);
  if (xdg && path.isAbsolute(xdg)) return path.join(xdg, 'Garvik');
  const home = nonBlank(env.HOME) ?? os.homedir();
  return path.join(home, '.local', 'share', 'Garvik');
}

export function loadConfig(env = process.env) {
  const pairingCode = nonBlank(env.GARVIK_WORKER_PAIRING_CODE);
  const dataDir = garvikDataDir(env);
  const areaJobStateFile = nonBlank(env.GARVIK_AREA_JOB_STATE_FILE) ?? path.join(dataDir, 'area-jobs', 'queue.json');
  // The database sits in the data folder that holds the area-job folder, so a controller started by garvik and one
  // started by hand share their state.
  const stateRoot = nonBlank(env.GARVIK_AREA_JOB_STATE_FILE)
    ? path.dirname(path.dirname(path.resolve(areaJobStateFile)))
    : dataDir;
  const databaseFile = path.resolve(nonBlank(env.GARVIK_CONTROLLER_DB) ?? path.join(stateRoot, 'controller.sqlite3'));
  // Without a pairing code only this machine may pair, so there is nothing to offer the network.
  const host = nonBlank(env.GARVIK_CONTROLLER_HOST) ?? (pairingCode ? '0.0.0.0' : '127.0.0.1');

  return Object.freeze({
    port: integerSetting(env, 'PORT', DEFAULT_PORT, 0, 65535),
    host,
    pairingCode,
    areaJobStateFile: path.resolve(areaJobStateFile),
    databaseFile,
    maxJsonBodyBytes: integerSetting(env, 'GARVIK_CONTROLLER_MAX_JSON_BYTES', 1024 * 1024, 1024, 64 * 1024 * 1024),
    maxJobBodyBytes: integerSetting(env, 'GARVIK_CONTROLLER_MAX_JOB_BYTES', 256 * 1024 * 1024, 1024, 2 ** 31 - 1),
    maxArtifactBytes: integerSetting(env, 'GARVIK_CONTROLLER_MAX_ARTIFACT_BYTES', 512 * 1024 * 1024, 1024, 2 ** 40),
    areaMetadata: Object.freeze({
      concurrency: integerSetting(env, 'GARVIK_AREA_CONCURRENCY', 8, 1, 256),
      fetchTimeoutMs: integerSetting(env, 'GARVIK_AREA_FETCH_TIMEOUT_MS', 15000, 100, 600000),
      strategies: Object.freeze(['grid']),
      maxProbes: integerSetting(env, 'GARVIK_AREA_MAX_PROBES', 100_000, 1, 10_000_000),
      lookupUrlTemplate: nonBlank(env.GARVIK_AREA_LOOKUP_URL_TEMPLATE),
      metadataUrlTemplate: nonBlank(env.GARVIK_PHOTO_META_URL_TEMPLATE),
    }),
  });
}
