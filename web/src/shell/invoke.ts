import type { InvokeArgs, ShellBridge } from './bridge';

function bridge(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__GARVIK_SHELL__;
}

/** True when a host bridge (web or desktop) is present; views take their host code paths only then. */
export function inShell(): boolean {
  return bridge() !== undefined;
}

/** Runs one host command. Without a host (a page opened outside garvik) every command fails the same way. */
export function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  const host = bridge();
  if (!host) return Promise.reject(new Error(`Desktop operation unavailable: ${cmd}`));
  return host.invoke(cmd, args) as Promise<T>;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  title?: string;
  filters?: DialogFilter[];
}

export async function openDialog(options: OpenDialogOptions & { multiple: true }): Promise<string[]>;
export async function openDialog(options?: OpenDialogOptions): Promise<string | null>;
export async function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options });
}

export function saveDialog(options: { defaultPath?: string; title?: string; filters?: DialogFilter[] } = {}) {
  return invoke<string | null>('plugin:dialog|save', { options });
}

/** The URL under which the browser can load a file on the server. */
export function fileUrl(path: string): string {
  return bridge()?.convertFileSrc(path) ?? `/api/file?path=${encodeURIComponent(path)}`;
}
