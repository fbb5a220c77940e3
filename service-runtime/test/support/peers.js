// Callers of the controller from addresses of their own: posts sent from a chosen local address, and, run as root,
// a network namespace of peer hosts joined to this host by a veth pair, with IPv4 and IPv6 addresses, whose posts are
// sent by a client process inside it (this file, run there). Nothing is sent anywhere but to the controller on this
// host's side of the pair, or on loopback.

import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import { fileURLToPath } from 'node:url';

const THIS_FILE = fileURLToPath(import.meta.url);

/** POSTs the JSON `text` from the address `from`; resolves with { status, body }, status 0 when it could not be sent. */
export function postFrom(from, base, pathname, text) {
  return new Promise((resolve) => {
    const req = http.request(new URL(pathname, base), {
      method: 'POST',
      localAddress: from,
      agent: false,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) },
    });
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        let body = null;
        try {
          body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        } catch {}
        resolve({ status: res.statusCode, body });
      });
    });
    req.on('error', (error) => resolve({ status: 0, body: { error: error.code ?? error.message } }));
    req.end(text);
  });
}

/**
 * Posts `text` to base/pathname from each of `peers` at once, each until it is refused with area_queue_full or has
 * posted `maxPosts` times. Resolves with { accepted (in all), byPeer ({ address: accepted }), outcomes ([[key, n]]) }.
 */
export async function postUntilRefused({ base, pathname = '/v1/area/jobs', peers, text, maxPosts = 200 }) {
  const outcomes = new Map();
  const byPeer = {};
  let accepted = 0;
  const peer = async (from) => {
    byPeer[from] = 0;
    for (let i = 0; i < maxPosts; i += 1) {
      const { status, body } = await postFrom(from, base, pathname, text);
      const key = status === 200 ? '200' : `${status} ${body?.error ?? ''}`;
      outcomes.set(key, (outcomes.get(key) ?? 0) + 1);
      if (status === 200) {
        accepted += 1;
        byPeer[from] += 1;
      } else if (status === 503 && body?.error === 'area_queue_full') {
        return;
      }
    }
  };
  await Promise.all(peers.map(peer));
  return { accepted, byPeer, outcomes: [...outcomes] };
}

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
/** Runs `commands` (lines of ip's own commands) in one go, with ip's `options` before them (such as -n <name>). */
const ipBatch = (commands, options = []) =>
  execFileSync('ip', [...options, '-batch', '-'], { input: commands.join('\n'), stdio: ['pipe', 'ignore', 'pipe'] });

/**
 * A network namespace of its own (a name unique to this run) holding `ipv4` peer addresses of one /24 and `ipv6` of
 * one /64, joined to this host by a veth pair: { name, host4, host6 (this host's addresses on the pair), peers4,
 * peers6, run(options) (runs postUntilRefused inside it and resolves with its result), remove() }. Removed when the
 * process exits, if not before. Null when it cannot be made: not root, or no iproute2.
 */
export function peerNamespace({ ipv4 = 0, ipv6 = 0 } = {}) {
  if (process.getuid?.() !== 0) return null;
  const id = randomBytes(5).toString('hex');
  const name = `garvik-peers-${process.pid}-${id}`;
  const [hostSide, peerSide] = [`gv${id}h`, `gv${id}p`];
  const bytes = Buffer.from(id, 'hex');
  const subnet = `10.${200 + (bytes[0] % 50)}.${bytes[1]}`;
  const prefix = `fd${id.slice(2, 4)}:${id.slice(4, 8)}:${id.slice(8, 10)}00:1`;
  try {
    ip('netns', 'add', name);
  } catch {
    return null;
  }
  let removed = false;
  const remove = () => {
    if (removed) return;
    removed = true;
    process.off('exit', remove);
    try {
      ip('netns', 'del', name);
    } catch {}
    try {
      ip('link', 'del', hostSide);
    } catch {}
  };
  process.on('exit', remove);
  try {
    const peers4 = Array.from({ length: ipv4 }, (_, n) => `${subnet}.${2 + n}`);
    const peers6 = Array.from({ length: ipv6 }, (_, n) => `${prefix}::${(2 + n).toString(16)}`);
    ipBatch([
      `link add ${hostSide} type veth peer name ${peerSide}`,
      `link set ${peerSide} netns ${name}`,
      `addr add ${subnet}.1/24 dev ${hostSide}`,
      `addr add ${prefix}::1/64 dev ${hostSide} nodad`,
      `link set ${hostSide} up`,
    ]);
    ipBatch(
      [
        ...peers4.map((address) => `addr add ${address}/24 dev ${peerSide}`),
        // No duplicate address detection: the addresses are usable at once, not after a second of probing.
        ...peers6.map((address) => `addr add ${address}/64 dev ${peerSide} nodad`),
        `link set ${peerSide} up`,
        'link set lo up',
      ],
      ['-n', name],
    );
    const run = (options) =>
      new Promise((resolve, reject) => {
        const child = spawn('ip', ['netns', 'exec', name, process.execPath, THIS_FILE], {
          stdio: ['pipe', 'pipe', 'inherit'],
        });
        let out = '';
        child.stdout.on('data', (chunk) => {
          out += chunk;
        });
        child.on('error', reject);
        child.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`peer client: ${code}`))));
        // The options go in on standard input: a request text may be larger than an environment variable may hold.
        child.stdin.end(JSON.stringify(options));
      });
    return { name, host4: `${subnet}.1`, host6: `${prefix}::1`, peers4, peers6, run, remove };
  } catch (error) {
    remove();
    throw error;
  }
}

// Run inside a namespace by run(): reads postUntilRefused's options, posts, prints what came back and ends.
if (process.argv[1] === THIS_FILE) {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  process.stdout.write(JSON.stringify(await postUntilRefused(JSON.parse(Buffer.concat(chunks).toString('utf8')))));
  process.exit(0);
}
