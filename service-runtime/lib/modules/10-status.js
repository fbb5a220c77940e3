// What any client may ask before it pairs: health, version, the channel probe; and the pairing check itself.

import { randomBytes } from 'node:crypto';
import { PROTOCOL_VERSION, SERVICE_NAME, SERVICE_VERSION } from '../config.js';
import { badRequest } from '../http.js';

export const name = 'status';

export const FEATURES = Object.freeze(['area-metadata', 'area-jobs', 'distributed-worker-protocol']);
export const DEFAULT_PROBE_BYTES = 8 * 1024 * 1024;
export const MAX_PROBE_BYTES = 64 * 1024 * 1024;

// Random bytes, so no link compression can make the channel look faster than it is.
const PROBE_CHUNK = randomBytes(64 * 1024);

function probeSize(query) {
  const raw = query.get('bytes');
  if (raw === null || raw === '') return DEFAULT_PROBE_BYTES;
  if (!/^\d+$/.test(raw)) throw badRequest('bytes must be a whole number');
  return Math.min(Number(raw), MAX_PROBE_BYTES);
}

function writeProbe(res, total) {
  res.writeHead(200, {
    'content-type': 'application/octet-stream',
    'content-length': total,
    'cache-control': 'no-store',
  });
  let left = total;
  const pump = () => {
    while (left > 0) {
      const chunk = left >= PROBE_CHUNK.length ? PROBE_CHUNK : PROBE_CHUNK.subarray(0, left);
      left -= chunk.length;
      if (!res.write(chunk)) {
        res.once('drain', pump);
        return;
      }
    }
    res.end();
  };
  res.on('close', () => {
    left = 0;
  });
  pump();
}

export function register(app) {
  app.route('GET', '/health', () => ({ ok: true }));

  app.route('GET', '/version', () => ({
    name: SERVICE_NAME,
    version: SERVICE_VERSION,
    buildId: app.buildId,
    startedAtMillis: app.startedAtMillis,
    features: FEATURES,
    areaMetadata: {
      concurrency: app.config.areaMetadata.concurrency,
      fetchTimeoutMs: app.config.areaMetadata.fetchTimeoutMs,
      strategies: app.config.areaMetadata.strategies,
    },
    distributed: { protocolVersion: PROTOCOL_VERSION },
  }));

  app.route('GET', '/v1/distributed/channel-probe', ({ query, req, res }) => {
    const total = probeSize(query);
    if (req.method === 'HEAD') {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': total });
      res.end();
      return undefined;
    }
    writeProbe(res, total);
    return undefined;
  });

  // Checks a pairing code without changing anything, so consoles can tell a stale saved code from a good one.
  app.route('POST', '/v1/distributed/connect', async ({ req, peer }) => {
    const body = await app.readJsonObject(req, { empty: {} });
    app.pairing.check(peer, body.pairingCode);
    return {
      ok: true,
      controller: { name: SERVICE_NAME, version: SERVICE_VERSION, protocolVersion: PROTOCOL_VERSION },
    };
  });
}
