// Who may pair with this controller: connect, register and the calls that change another node's work.
//
// With a configured code, a supplied code must equal it (both trimmed); a request without a code is served only when
// its TCP peer is this machine. Without a configured code only this machine is served. The Host header is never
// consulted: it is whatever the client wrote.

import { createHash, timingSafeEqual } from 'node:crypto';
import { HttpError, isLoopbackPeer } from './http.js';

export const PAIRING_HEADER = 'x-garvik-pairing-code';

const FAILURE_WINDOW_MS = 60_000;
const FAILURES_BEFORE_LOCKOUT = 5;
const MAX_TRACKED_PEERS = 10_000;

function digest(text) {
  return createHash('sha256').update(text, 'utf8').digest();
}

export class PairingGuard {
  #codeDigest;
  #failures = new Map(); // peer address -> failure times (ms), oldest first
  #now;

  constructor(pairingCode, { now = Date.now } = {}) {
    this.#codeDigest = pairingCode ? digest(pairingCode.trim()) : null;
    this.#now = now;
  }

  get hasCode() {
    return this.#codeDigest !== null;
  }

  /**
   * Accepts or throws the refusal. `supplied` is the code the client sent (any type; absent, null and blank count as
   * not supplied), `peer` the socket's remote address.
   */
  check(peer, supplied) {
    if (supplied !== undefined && supplied !== null && typeof supplied !== 'string') {
      throw new HttpError(400, 'invalid_request', { message: 'pairingCode must be a string' });
    }
    const code = typeof supplied === 'string' ? supplied.trim() : '';
    const local = isLoopbackPeer(peer);
    // This machine may pair without a code anyway, so slowing it down would protect nothing.
    if (!local) this.#refuseWhileLockedOut(peer);
    if (this.#codeDigest === null) {
      if (local) return;
      this.#fail(peer);
      throw new HttpError(403, 'pairing_code_required');
    }
    if (code === '') {
      if (local) return;
      this.#fail(peer);
      throw new HttpError(403, 'pairing_code_required');
    }
    if (!timingSafeEqual(digest(code), this.#codeDigest)) {
      if (!local) this.#fail(peer);
      throw new HttpError(403, 'invalid_pairing_code');
    }
    this.#failures.delete(peer);
  }

  /** The header form used by the protected write calls. */
  checkRequest(req) {
    this.check(req.socket.remoteAddress, req.headers[PAIRING_HEADER]);
  }

  #recent(peer) {
    const cutoff = this.#now() - FAILURE_WINDOW_MS;
    const times = (this.#failures.get(peer) ?? []).filter((t) => t > cutoff);
    if (times.length === 0) this.#failures.delete(peer);
    else this.#failures.set(peer, times);
    return times;
  }

  #refuseWhileLockedOut(peer) {
    const times = this.#recent(peer);
    if (times.length < FAILURES_BEFORE_LOCKOUT) return;
    const retryAfterMillis = Math.max(1, times[0] + FAILURE_WINDOW_MS - this.#now());
    throw new HttpError(
      429,
      'too_many_attempts',
      { retryAfterMillis },
      { 'retry-after': String(Math.ceil(retryAfterMillis / 1000)) },
    );
  }

  #fail(peer) {
    if (!this.#failures.has(peer) && this.#failures.size >= MAX_TRACKED_PEERS) {
      // Forget the peer tracked longest; a flood of addresses must not grow memory without bound.
      this.#failures.delete(this.#failures.keys().next().value);
    }
    const times = this.#recent(peer);
    times.push(this.#now());
    this.#failures.set(peer, times);
  }
}
