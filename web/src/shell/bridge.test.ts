import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type BridgeDeps, createWebBridge, installWebBridge, type PathPromptRequest } from './bridge';
import { LEAVE_GRACE_MS, watchPageLeave } from './pageLeave';

function reply(status: number, body?: unknown): Response {
  return new Response(body === undefined ? null : JSON.stringify(body), { status });
}

function bridgeWith(response: Response | Error, answer: string | null = '/srv/data') {
  const fetch = vi.fn(async () => {
    if (response instanceof Error) throw response;
    return response.clone();
  });
  const promptPath = vi.fn(async (_request: PathPromptRequest) => answer);
  const bridge = createWebBridge({ fetch: fetch as unknown as typeof globalThis.fetch, promptPath });
  return { bridge, fetch, promptPath };
}

describe('invoke over HTTP', () => {
  it('posts {cmd, args} as JSON and yields the value', async () => {
    const { bridge, fetch } = bridgeWith(reply(200, { value: { name: 'Garvike' } }));
    await expect(bridge.invoke('get_app_version')).resolves.toEqual({ name: 'Garvike' });
    await bridge.invoke('cancel_job', { jobId: 'j1' });
    const [[url, first], [, second]] = fetch.mock.calls as unknown as [string, RequestInit][];
    expect(url).toBe('/api/invoke');
    expect(first.method).toBe('POST');
    expect(first.headers).toEqual({ 'content-type': 'application/json' });
    expect(JSON.parse(first.body as string)).toEqual({ cmd: 'get_app_version', args: {} });
    expect(JSON.parse(second.body as string)).toEqual({ cmd: 'cancel_job', args: { jobId: 'j1' } });
  });

  it.each([
    ['a 400 with an error text', reply(400, { error: 'x' }), 'x'],
    ['a 400 with an empty error text', reply(400, { error: '' }), ''],
    ['a 500 without body', reply(500), 'Invoke failed: get_job_snapshot'],
    ['a 502 with another body', reply(502, { message: 'nope' }), 'Invoke failed: get_job_snapshot'],
    ['a 200 that is not JSON', new Response('<html>', { status: 200 }), 'Invoke failed: get_job_snapshot'],
    ['a network failure', new TypeError('Failed to fetch'), 'Invoke failed: get_job_snapshot'],
    ['a reply cut short', new Response(new ReadableStream({ start: (body) => body.error(new TypeError('network error')) })), 'Invoke failed: get_job_snapshot'],
  ])('fails on %s', async (_label, response, message) => {
    const { bridge } = bridgeWith(response as Response | Error);
    await expect(bridge.invoke('get_job_snapshot', { jobId: 'j' })).rejects.toThrow(new Error(message));
  });

  it('yields null for a reply without a value', async () => {
    const { bridge } = bridgeWith(reply(200, {}));
    await expect(bridge.invoke('cancel_metadata')).resolves.toBeNull();
  });
});

// The browser aborts what a page still waits for when the page is left, in the same task that then fires pagehide:
// the failure reaches the page's code before the page is told that it is being left.
describe('a command that gets no answer while the page is being left', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  /** A bridge whose requests wait until `abort` cuts them short, on a page that may be left. */
  function leavingPage() {
    const page = new EventTarget();
    let abort: (error: Error) => void = () => undefined;
    const fetch = () => new Promise<Response>((_answer, fail) => (abort = fail));
    const bridge = createWebBridge({ fetch: fetch as unknown as typeof globalThis.fetch, promptPath: async () => null, pageLeave: watchPageLeave(page) });
    return { page, bridge, outcome: vi.fn(), abort: (error: Error) => abort(error) };
  }

  it('is held while the page goes, and fails only if the page is shown again', async () => {
    const { page, bridge, outcome, abort } = leavingPage();
    bridge.invoke('get_distributed_job', { serverUrl: 'http://127.0.0.1:8787', jobId: 'dj_1' }).then(() => outcome('answered'), outcome);
    abort(new TypeError('Failed to fetch'));
    await vi.advanceTimersByTimeAsync(0);
    page.dispatchEvent(new Event('pagehide'));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(outcome).not.toHaveBeenCalled();
    // Taken from the back-forward cache: the page lives on, and the failure is news again.
    page.dispatchEvent(new Event('pageshow'));
    await vi.advanceTimersByTimeAsync(0);
    expect(outcome).toHaveBeenCalledWith(new Error('Invoke failed: get_distributed_job'));
  });

  it('fails after the grace on a page that stays, and a server\'s refusal fails at once whatever the page does', async () => {
    const staying = leavingPage();
    staying.bridge.invoke('get_distributed_job', { serverUrl: 'http://127.0.0.1:8787', jobId: 'dj_1' }).then(() => undefined, staying.outcome);
    staying.abort(new TypeError('Failed to fetch'));
    await vi.advanceTimersByTimeAsync(LEAVE_GRACE_MS - 1);
    expect(staying.outcome).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(staying.outcome).toHaveBeenCalledWith(new Error('Invoke failed: get_distributed_job'));

    const page = new EventTarget();
    const refusing = createWebBridge({
      fetch: (async () => reply(400, { error: 'Job was not found.' })) as unknown as typeof globalThis.fetch,
      promptPath: async () => null,
      pageLeave: watchPageLeave(page),
    });
    page.dispatchEvent(new Event('pagehide'));
    await expect(refusing.invoke('get_job_snapshot', { jobId: 'dj_1' })).rejects.toThrow(new Error('Job was not found.'));
  });
});

describe('calls answered in the page', () => {
  it.each([
    [{ directory: true, defaultPath: '/srv' }, '选择目录', '/srv/data'],
    [{}, '选择文件', '/srv/data'],
    [{ multiple: true }, '选择文件', ['/srv/data']],
  ])('open dialog %j prompts %s and answers %j', async (options, title, expected) => {
    const { bridge, fetch, promptPath } = bridgeWith(reply(200, {}));
    await expect(bridge.invoke('plugin:dialog|open', { options })).resolves.toEqual(expected);
    expect(promptPath).toHaveBeenCalledWith({ title, defaultPath: (options as { defaultPath?: string }).defaultPath ?? '' });
    expect(fetch).not.toHaveBeenCalled();
  });

  it('answers a cancelled prompt with null, or an empty list for several files', async () => {
    const { bridge } = bridgeWith(reply(200, {}), null);
    await expect(bridge.invoke('plugin:dialog|open', { options: {} })).resolves.toBeNull();
    await expect(bridge.invoke('plugin:dialog|open', { options: { multiple: true } })).resolves.toEqual([]);
    await expect(bridge.invoke('plugin:dialog|save', { options: { defaultPath: 'a.json' } })).resolves.toBeNull();
  });

  it('titles the save prompt "保存到"', async () => {
    const { bridge, promptPath } = bridgeWith(reply(200, {}));
    await bridge.invoke('plugin:dialog|save', { options: { defaultPath: '/srv/a.json' } });
    expect(promptPath).toHaveBeenCalledWith({ title: '保存到', defaultPath: '/srv/a.json' });
  });

  it('answers window, webview and event calls with null and sends nothing', async () => {
    const { bridge, fetch } = bridgeWith(reply(200, {}));
    for (const cmd of ['plugin:event|listen', 'plugin:window|set_title', 'plugin:webview|print', 'plugin:event|unlisten']) {
      await expect(bridge.invoke(cmd, { eventId: 1 })).resolves.toBeNull();
    }
    expect(fetch).not.toHaveBeenCalled();
  });

  it('numbers callbacks from 1, forgets one-shot callbacks after a call, and unlistens by id', async () => {
    const { bridge } = bridgeWith(reply(200, {}));
    const seen: unknown[] = [];
    const once = bridge.transformCallback((payload) => seen.push(['once', payload]), true);
    const kept = bridge.transformCallback((payload) => seen.push(['kept', payload]));
    expect([once, kept]).toEqual([1, 2]);
    bridge.runCallback(once, 'a');
    bridge.runCallback(once, 'b');
    bridge.runCallback(kept, 'c');
    await bridge.invoke('plugin:event|unlisten', { id: kept });
    bridge.runCallback(kept, 'd');
    expect(seen).toEqual([['once', 'a'], ['kept', 'c']]);
  });

  it('turns a server path into a file URL with the path as one encoded component', () => {
    const { bridge } = bridgeWith(reply(200, {}));
    expect(bridge.convertFileSrc('/srv/a b/東京#1.jpg')).toBe('/api/file?path=%2Fsrv%2Fa%20b%2F%E6%9D%B1%E4%BA%AC%231.jpg');
    expect(bridge.metadata.currentWindow.label).toBe('main');
  });
});

describe('installWebBridge', () => {
  const deps: BridgeDeps = { fetch: vi.fn() as unknown as typeof fetch, promptPath: async () => null };

  it('installs only on a page served in web mode', () => {
    const plain = {} as Window;
    expect(installWebBridge(plain, deps)).toBe(false);
    expect(plain.__GARVIK_SHELL__).toBeUndefined();

    const flagged = { __GARVIK_WEB__: 'true' } as unknown as Window;
    expect(installWebBridge(flagged, deps)).toBe(false);

    const web = { __GARVIK_WEB__: true } as Window;
    expect(installWebBridge(web, deps)).toBe(true);
    expect(web.__GARVIK_SHELL__).toBeDefined();
    expect(web.__GARVIK_IN_SHELL__).toBe(true);
  });

  it('leaves a host bridge that is already there', () => {
    const host = { invoke: vi.fn() };
    const page = { __GARVIK_WEB__: true, __GARVIK_SHELL__: host } as unknown as Window;
    expect(installWebBridge(page, deps)).toBe(false);
    expect(page.__GARVIK_SHELL__).toBe(host);
  });
});
