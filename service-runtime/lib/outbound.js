// GET requests to the outside world, through HTTP_PROXY / HTTPS_PROXY when set and NO_PROXY does not exempt the
// host. Node's own clients ignore those variables, so the proxying is done here: absolute-form requests for http,
// a CONNECT tunnel with TLS on top for https. Bodies are capped and every request has a deadline.

import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import tls from 'node:tls';
import { errorText } from './error-text.js';

export class OutboundError extends Error {}

function envValue(env, name) {
  const value = env[name.toUpperCase()] ?? env[name.toLowerCase()];
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

function stripBrackets(host) {
  return host.startsWith('[') && host.endsWith(']') ? host.slice(1, -1) : host;
}

/** True when NO_PROXY names the URL's host: "*", an exact host, a domain suffix (".a.b" or "a.b"), host:port. */
export function bypassesProxy(url, noProxy) {
  if (!noProxy) return false;
  const host = stripBrackets(url.hostname).toLowerCase();
  const port = url.port || (url.protocol === 'https:' ? '443' : '80');
  for (const raw of noProxy.split(',')) {
    let entry = raw.trim().toLowerCase();
    if (entry === '') continue;
    if (entry === '*') return true;
    let entryPort = null;
    const colon = entry.lastIndexOf(':');
    if (colon > 0 && !entry.slice(0, colon).includes(':') && /^\d+$/.test(entry.slice(colon + 1))) {
      entryPort = entry.slice(colon + 1);
      entry = entry.slice(0, colon);
    }
    entry = stripBrackets(entry);
    if (entryPort && entryPort !== port) continue;
    if (entry.startsWith('*.')) entry = entry.slice(1);
    if (host === entry || (entry.startsWith('.') ? host.endsWith(entry) : host.endsWith(`.${entry}`))) return true;
  }
  return false;
}

/** The proxy URL for `url` under `env`, or null for a direct connection. Upper-case names are read first. */
export function proxyFor(url, env) {
  if (bypassesProxy(url, envValue(env, 'no_proxy'))) return null;
  const raw = envValue(env, url.protocol === 'https:' ? 'https_proxy' : 'http_proxy');
  if (!raw) return null;
  let proxy;
  try {
    proxy = new URL(raw.includes('://') ? raw : `http://${raw}`);
  } catch {
    throw new OutboundError('the proxy setting is not a valid URL');
  }
  if (proxy.protocol !== 'http:') throw new OutboundError(`proxy scheme ${proxy.protocol} is not supported`);
  return proxy;
}

function proxyAuthorization(proxy) {
  if (!proxy.username) return {};
  const credentials = `${decodeURIComponent(proxy.username)}:${decodeURIComponent(proxy.password)}`;
  return { 'proxy-authorization': `Basic ${Buffer.from(credentials).toString('base64')}` };
}

/** Opens a CONNECT tunnel through `proxy` to host:port and resolves with its socket. */
function tunnel(proxy, url, signal) {
  return new Promise((resolve, reject) => {
    const target = `${url.hostname}:${url.port || 443}`;
    const request = http.request({
      host: stripBrackets(proxy.hostname),
      port: proxy.port || 80,
      method: 'CONNECT',
      path: target,
      headers: { host: target, ...proxyAuthorization(proxy) },
      signal,
    });
    request.once('connect', (response, socket) => {
      if (response.statusCode !== 200) {
        socket.destroy();
        reject(new OutboundError(`proxy refused the tunnel with ${response.statusCode}`));
        return;
      }
      resolve(socket);
    });
    request.once('error', reject);
    request.end();
  });
}

function describe(error, signal, timedOut) {
  if (timedOut()) return new OutboundError('request timed out');
  if (signal?.aborted) return new OutboundError('request cancelled');
  if (error instanceof OutboundError) return error;
  const text = errorText(error);
  return new OutboundError(error.code && !text.startsWith(error.code) ? `${error.code}: ${text}` : text);
}

/**
 * GETs `target` and resolves with { status, body } (body as text), or rejects with OutboundError: cancelled by
 * `signal`, past `timeoutMs`, body over `maxBytes`, or any network failure.
 */
export async function getText(target, { timeoutMs, signal, env = process.env, maxBytes = 4 * 1024 * 1024 } = {}) {
  const url = new URL(target);
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    throw new OutboundError(`unsupported URL scheme ${url.protocol}`);
  }
  const timeout = AbortSignal.timeout(timeoutMs);
  const combined = signal ? AbortSignal.any([signal, timeout]) : timeout;
  const timedOut = () => timeout.aborted && !signal?.aborted;
  try {
    const proxy = proxyFor(url, env);
    const options = { method: 'GET', signal: combined, headers: { accept: 'application/json, */*' }, agent: false };
    let client = url.protocol === 'https:' ? https : http;
    let requestTarget = url;
    if (proxy && url.protocol === 'http:') {
      Object.assign(options, {
        host: stripBrackets(proxy.hostname),
        port: proxy.port || 80,
        path: url.href,
        headers: { ...options.headers, host: url.host, ...proxyAuthorization(proxy) },
      });
      requestTarget = null;
    } else if (proxy) {
      const socket = await tunnel(proxy, url, combined);
      const servername = net.isIP(stripBrackets(url.hostname)) ? undefined : url.hostname;
      options.createConnection = () => tls.connect({ socket, servername });
      client = https;
    }
    return await new Promise((resolve, reject) => {
      const request = requestTarget ? client.request(requestTarget, options) : client.request(options);
      request.once('response', (response) => {
        const chunks = [];
        let size = 0;
        response.on('data', (chunk) => {
          size += chunk.length;
          if (size > maxBytes) {
            response.destroy(new OutboundError(`answer is larger than ${maxBytes} bytes`));
            return;
          }
          chunks.push(chunk);
        });
        response.once('end', () => {
          resolve({ status: response.statusCode, body: Buffer.concat(chunks).toString('utf8') });
        });
        response.once('error', reject);
        response.once('aborted', () => reject(new OutboundError('answer was cut off')));
      });
      request.once('error', reject);
      request.end();
    });
  } catch (error) {
    throw describe(error, signal, timedOut);
  }
}
