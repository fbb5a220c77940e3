// Reads the service's settings from the environment once, at start-up. Everything else receives the frozen result,
// so tests can build a configuration without touching process.env.

import fs from 'node:fs';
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

/** The soft limit on open descriptors, as /proc/self/limits tells it; null when it cannot be read or is unlimited. */
export function openFileLimit(limitsText = readLimits()) {
  const match = /^Max open files\s+(\d+)\s/m.exec(limitsText ?? '');
  return match ? Number(match[1]) : null;
}

function readLimits() {
  try {
    return fs.readFileSync('/proc/self/limits', 'utf8');
  } catch {
    return null;
  }
}

/**
 * Connections served at once: half of what the descriptors leave after the service's own files, since an upload
 * holds a file besides its socket. Below the limit, so accepting never fails for want of descriptors and /health
 * always finds a place (the idle connection waiting longest makes room).
 */
export function defaultMaxConnections(fileLimit = openFileLimit()) {
  if (fileLimit === null) return 4096;
  return Math.max(16, Math.min(4096, Math.floor((fileLimit - 64) / 2)));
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
    maxConnections: integerSetting(env, 'GARVIK_CONTROLLER_MAX_CONNECTIONS', defaultMaxConnections(), 4, 1_000_000),
    // A request's head must arrive within this; a connection that sends nothing for idleTimeoutMs is closed.
    headersTimeoutMs: integerSetting(env, 'GARVIK_CONTROLLER_HEADERS_TIMEOUT_MS', 10_000, 100, 300_000),
    idleTimeoutMs: integerSetting(env, 'GARVIK_CONTROLLER_IDLE_TIMEOUT_MS', 30_000, 100, 3_600_000),
    // How long a cancel's answer waits for the job's end it tries (as long as a read waits for an end being written,
    // so that the answer tells how it went); one that takes longer is answered as taken and goes on.
    cancelAnswerMs: integerSetting(env, 'GARVIK_CONTROLLER_CANCEL_ANSWER_MS', 5_000, 0, 60_000),
    areaMetadata: Object.freeze({
      concurrency: integerSetting(env, 'GARVIK_AREA_CONCURRENCY', 8, 1, 256),
      fetchTimeoutMs: integerSetting(env, 'GARVIK_AREA_FETCH_TIMEOUT_MS', 15000, 100, 600000),
      strategies: Object.freeze(['grid']),
      maxProbes: integerSetting(env, 'GARVIK_AREA_MAX_PROBES', 100_000, 1, 10_000_000),
      // What the queue may hold (jobs waiting, running or interrupted, and the stored bytes of their requests), and
      // the share of each that one caller (one host, see callerOf) may take, so that no one caller can fill it for the
      // others.
      maxQueuedJobs: integerSetting(env, 'GARVIK_AREA_MAX_QUEUED_JOBS', 64, 1, 100_000),
      maxQueuedBytes: integerSetting(env, 'GARVIK_AREA_MAX_QUEUED_BYTES', 64 * 1024 * 1024, 64 * 1024, 2 ** 40),
      peerSharePercent: integerSetting(env, 'GARVIK_AREA_PEER_SHARE_PERCENT', 50, 1, 100),
      // Ended jobs kept with their results and checkpoints, and the bytes they may take in the database together;
      // older ones are dropped (see area/retention.js).
      maxKeptJobs: integerSetting(env, 'GARVIK_AREA_MAX_KEPT_JOBS', 200, 1, 1_000_000),
      maxKeptBytes: integerSetting(env, 'GARVIK_AREA_MAX_KEPT_BYTES', 256 * 1024 * 1024, 64 * 1024, 2 ** 40),
      lookupUrlTemplate: nonBlank(env.GARVIK_AREA_LOOKUP_URL_TEMPLATE),
      metadataUrlTemplate: nonBlank(env.GARVIK_PHOTO_META_URL_TEMPLATE),
    }),
  });
}
