// The shell bridge is how the views reach the host: commands, file dialogs, events and file URLs. A desktop host
// provides its own bridge; when garvik serves the page (it marks the page with the web-mode flag) this module
// installs one that sends every command to the server and answers the window and dialog calls in the page.

import type { PageLeave } from './pageLeave';

export type InvokeArgs = Record<string, unknown>;

export interface ShellBridge {
  invoke(cmd: string, args?: InvokeArgs): Promise<unknown>;
  transformCallback(callback: (payload: unknown) => void, once?: boolean): number;
  runCallback(id: number, payload: unknown): void;
  convertFileSrc(path: string): string;
  metadata: { currentWindow: { label: string }; currentWebview: { label: string } };
}

declare global {
  interface Window {
    __GARVIK_WEB__?: boolean;
    __GARVIK_SHELL__?: ShellBridge;
    __GARVIK_IN_SHELL__?: boolean;
  }
}

export interface PathPromptRequest {
  title: string;
  defaultPath: string;
}

export interface BridgeDeps {
  fetch: typeof fetch;
  promptPath: (request: PathPromptRequest) => Promise<string | null>;
  /** Whether the page is being left: a command that got no answer then is held rather than failed. */
  pageLeave?: PageLeave;
}

export const PROMPT_TITLE_SAVE = '保存到';
export const PROMPT_TITLE_DIRECTORY = '选择目录';
export const PROMPT_TITLE_FILE = '选择文件';

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A command whose request got no whole answer: it could not be sent, or its reply was cut short. */
class NoAnswer extends Error {}

// A command that got no answer may still have been carried out by the server. One that only reads can be asked again
// at no cost; one that changes something could then be done twice (a second run started, a file written over), so it
// is never repeated. Reading commands are named by these prefixes or listed below; a new command that reads under
// another name is simply not repeated.
const READ_PREFIXES = ['get_', 'list_', 'check_', 'read_', 'load_', 'browse_'];
const READS = new Set(['metadata_progress', 'default_workspace_root', 'parse_panoids', 'preflight_download']);

/** Whether `cmd` only reads, so that asking it again changes nothing on the server. */
export function onlyReads(cmd: string): boolean {
  return READS.has(cmd) || READ_PREFIXES.some((prefix) => cmd.startsWith(prefix));
}

async function postInvoke(fetchImpl: typeof fetch, cmd: string, args: InvokeArgs | undefined): Promise<unknown> {
  let response: Response;
  let text: string;
  try {
    response = await fetchImpl('/api/invoke', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ cmd, args: args ?? {} }),
    });
    text = await response.text();
  } catch {
    throw new NoAnswer(`Invoke failed: ${cmd}`);
  }
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    body = undefined;
  }
  if (!response.ok) {
    if (isObject(body) && typeof body.error === 'string') throw new Error(body.error);
    throw new Error(`Invoke failed: ${cmd}`);
  }
  if (!isObject(body)) throw new Error(`Invoke failed: ${cmd}`);
  return body.value ?? null;
}

export function createWebBridge(deps: BridgeDeps): ShellBridge {
  const callbacks = new Map<number, (payload: unknown) => void>();
  let nextCallbackId = 1;

  const dialogOptions = (args: InvokeArgs | undefined): Record<string, unknown> =>
    isObject(args?.options) ? (args.options as Record<string, unknown>) : {};
  const defaultPathOf = (options: Record<string, unknown>): string =>
    typeof options.defaultPath === 'string' ? options.defaultPath : '';

  return {
    async invoke(cmd, args) {
      if (cmd === 'plugin:dialog|open') {
        const options = dialogOptions(args);
        const title = options.directory === true ? PROMPT_TITLE_DIRECTORY : PROMPT_TITLE_FILE;
        const path = await deps.promptPath({ title, defaultPath: defaultPathOf(options) });
        if (options.multiple === true) return path === null ? [] : [path];
        return path;
      }
      if (cmd === 'plugin:dialog|save') {
        return deps.promptPath({ title: PROMPT_TITLE_SAVE, defaultPath: defaultPathOf(dialogOptions(args)) });
      }
      if (cmd === 'plugin:event|unlisten') {
        const id = args?.eventId ?? args?.id;
        if (typeof id === 'number') callbacks.delete(id);
        return null;
      }
      if (cmd === 'plugin:event|listen' || cmd.startsWith('plugin:window|') || cmd.startsWith('plugin:webview|')) {
        // There are no windows or host events in a browser tab; the views carry on without them.
        return null;
      }
      const pageLeave = deps.pageLeave;
      const send = (): Promise<unknown> =>
        postInvoke(deps.fetch, cmd, args).catch((error: unknown) => {
          // A request the page's own unload cut short tells nothing of the server (see pageLeave). A read is asked
          // again once the page is shown again, so its caller gets an answer rather than a failure of the leaving.
          if (error instanceof NoAnswer && pageLeave) {
            return pageLeave.unlessLeaving(error, onlyReads(cmd) ? send : undefined);
          }
          throw error;
        });
      return send();
    },

    transformCallback(callback, once = false) {
      const id = nextCallbackId++;
      callbacks.set(id, (payload) => {
        if (once) callbacks.delete(id);
        callback(payload);
      });
      return id;
    },

    runCallback(id, payload) {
      callbacks.get(id)?.(payload);
    },

    convertFileSrc(path) {
      return `/api/file?path=${encodeURIComponent(path)}`;
    },

    metadata: { currentWindow: { label: 'main' }, currentWebview: { label: 'main' } },
  };
}

/**
 * Installs the web bridge when the page was served in web mode and no host bridge is present. Returns whether it
 * installed one.
 */
export function installWebBridge(target: Window, deps: BridgeDeps): boolean {
  if (target.__GARVIK_WEB__ !== true || target.__GARVIK_SHELL__) return false;
  target.__GARVIK_SHELL__ = createWebBridge(deps);
  target.__GARVIK_IN_SHELL__ = true;
  return true;
}
