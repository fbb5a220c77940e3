import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type BridgeDeps, createWebBridge, installWebBridge, onlyReads, type PathPromptRequest } from './bridge';
import type { Commands } from './commands.generated';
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

  /** A bridge whose requests wait until `abort` cuts the latest short or `answer` answers it, on a page that may be left. */
  function leavingPage() {
    const page = new EventTarget();
    let latest = { answer: (_response: Response) => undefined as void, fail: (_error: Error) => undefined as void };
    const fetch = vi.fn(() => new Promise<Response>((answer, fail) => (latest = { answer, fail })));
    const bridge = createWebBridge({ fetch: fetch as unknown as typeof globalThis.fetch, promptPath: async () => null, pageLeave: watchPageLeave(page) });
    return {
      page,
      bridge,
      fetch,
      outcome: vi.fn(),
      abort: (error: Error) => latest.fail(error),
      answer: (response: Response) => latest.answer(response),
      leave: () => page.dispatchEvent(new Event('pagehide')),
      // Taken from the back-forward cache: the page lives on.
      showAgain: () => page.dispatchEvent(new Event('pageshow')),
    };
  }

  const JOB_ARGS = { serverUrl: 'http://127.0.0.1:8787', jobId: 'dj_1' };

  it('is held while the page goes, and a read is asked again once the page is shown again and answers with that reply', async () => {
    const { bridge, fetch, outcome, abort, answer, leave, showAgain } = leavingPage();
    bridge.invoke('get_distributed_job', JOB_ARGS).then(outcome, outcome);
    abort(new TypeError('Failed to fetch'));
    await vi.advanceTimersByTimeAsync(0);
    leave();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(outcome).not.toHaveBeenCalled();
    expect(fetch).toHaveBeenCalledTimes(1);

    showAgain();
    await vi.advanceTimersByTimeAsync(0);
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(JSON.parse((fetch.mock.calls[1] as unknown as [string, RequestInit])[1].body as string)).toEqual({ cmd: 'get_distributed_job', args: JOB_ARGS });
    expect(outcome).not.toHaveBeenCalled();
    answer(reply(200, { value: { state: 'running' } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(outcome).toHaveBeenCalledExactlyOnceWith({ state: 'running' });
  });

  it('holds the read asked again under the same rule: left again it is asked once more, on a page that stays it fails', async () => {
    const { bridge, fetch, outcome, abort, leave, showAgain } = leavingPage();
    bridge.invoke('get_distributed_job', JOB_ARGS).then(outcome, outcome);
    for (let attempt = 1; attempt <= 2; attempt++) {
      abort(new TypeError('Failed to fetch'));
      await vi.advanceTimersByTimeAsync(0);
      leave();
      await vi.advanceTimersByTimeAsync(1000);
      showAgain();
      await vi.advanceTimersByTimeAsync(0);
      expect(fetch).toHaveBeenCalledTimes(attempt + 1);
    }
    abort(new TypeError('Failed to fetch'));
    await vi.advanceTimersByTimeAsync(LEAVE_GRACE_MS);
    expect(outcome).toHaveBeenCalledExactlyOnceWith(new Error('Invoke failed: get_distributed_job'));
    expect(fetch).toHaveBeenCalledTimes(3);
  });

  it.each([
    ['start_download', { config: {} }],
    ['create_session_distributed_download', { serverUrl: 'http://127.0.0.1:8787' }],
    ['cancel_job', { jobId: 'j1' }],
    ['write_text_file', { path: '/srv/a.json', contents: '{}' }],
  ])('fails %s held across the page\'s leaving once the page is shown again, and never sends it again', async (cmd, args) => {
    const { bridge, fetch, outcome, abort, leave, showAgain } = leavingPage();
    bridge.invoke(cmd, args).then(() => outcome('answered'), outcome);
    abort(new TypeError('Failed to fetch'));
    await vi.advanceTimersByTimeAsync(0);
    leave();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(outcome).not.toHaveBeenCalled();
    showAgain();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(outcome).toHaveBeenCalledExactlyOnceWith(new Error(`Invoke failed: ${cmd}`));
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  // Chromium runs the failure between two pagehide listeners, so it may come before or after the page is told it is
  // being left; a restore from the back-forward cache can come before the grace is over.
  it.each([
    ['the failure, then pagehide', ['fail', 'leave']],
    ['pagehide, then the failure', ['leave', 'fail']],
  ])('asks a read again when the page is left and shown again within the grace (%s)', async (_label, order) => {
    const { bridge, fetch, outcome, abort, leave, showAgain } = leavingPage();
    bridge.invoke('get_job_snapshot', { jobId: 'j1' }).then(outcome, outcome);
    for (const step of order) {
      if (step === 'fail') abort(new TypeError('Failed to fetch'));
      else leave();
      await vi.advanceTimersByTimeAsync(0);
    }
    showAgain();
    await vi.advanceTimersByTimeAsync(LEAVE_GRACE_MS);
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(outcome).not.toHaveBeenCalled();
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

// Only a command that changes nothing on the server may be sent again: one that writes could run twice. Every command
// is listed, so a new one does not type-check here until someone has said whether it only reads. A name left over
// from a command that is gone does no harm, so the table may run ahead of the generated list.
describe('commands that only read', () => {
  const READS = {
    get_app_version: true,
    open_path: false,
    open_external_url: false,
    open_diagnostics_folder: false,
    show_main_window: false,
    reset_start_window: false,
    reveal_start_window: false,
    configure_start_window: false,
    sync_download_progress: false,
    dismiss_progress_overlay: false,
    metadata_progress: true,
    cancel_metadata: false,
    load_mapillary_token: true,
    save_mapillary_token: false,
    metadata_request: false,
    parse_panoids: true,
    preflight_download: true,
    start_download: false,
    resume_download: false,
    retry_failed: false,
    get_job_snapshot: true,
    list_download_jobs: true,
    cancel_job: false,
    verify_output: false,
    get_verification_progress: true,
    read_preview_image: true,
    get_image_projection: true,
    read_text_file: true,
    write_text_file: false,
    ensure_workspace: false,
    default_workspace_root: true,
    list_project_directory: true,
    validate_worker_storage_path: false,
    browse_dataset_manifest: true,
    export_dataset_selection: false,
    export_area_selection: false,
    export_area_retry_candidates: false,
    list_area_metadata_jobs: true,
    get_area_metadata_job: true,
    start_area_metadata_job: false,
    update_area_metadata_job: false,
    move_area_metadata_job: false,
    cancel_area_metadata_job: false,
    resume_area_metadata_job: false,
    load_area_metadata_result: true,
    save_area_metadata_result: false,
    export_diagnostics_bundle: false,
    get_node_runtime_status: true,
    stop_worker_node: false,
    stop_controller_node: false,
    stop_local_service: false,
    start_worker_node: false,
    ensure_local_service: false,
    start_controller_node: false,
    check_service_status: true,
    check_controller_pairing: true,
    get_distributed_job: true,
    get_distributed_jobs: true,
    get_distributed_workers: true,
    set_distributed_worker_paused: false,
    create_session_distributed_download: false,
    cancel_session_distributed_download: false,
    // Answered in the page, never sent.
    'plugin:dialog|open': false,
    'plugin:dialog|save': false,
  };
  // Names the commands missing above, when some are.
  type Unlisted = Exclude<keyof Commands, keyof typeof READS>;
  true satisfies [Unlisted] extends [never] ? true : Unlisted;

  it.each(Object.entries(READS))('%s only reads: %s', (cmd, reads) => {
    expect(onlyReads(cmd)).toBe(reads);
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
