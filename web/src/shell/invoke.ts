import type { InvokeArgs, ShellBridge } from './bridge';
import type { Commands, MetadataReplies, MetadataRequest, MetadataRequests, OpenDialogOptions, SaveDialogOptions } from './commands.generated';

export type { Commands, DialogFilter, OpenDialogOptions, SaveDialogOptions } from './commands.generated';

// The page's contract with its host: `Commands` is written by web-types from the server's command tables, so a
// command name, its arguments and its reply are checked against what the server's handler reads and answers.
export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]['args'];
export type ReplyOf<K extends CommandName> = Commands[K]['reply'];
/** The arguments may be left out when every one of them may. */
type ArgList<K extends CommandName> = {} extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

function bridge(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__GARVIK_SHELL__;
}

/** True when a host bridge (web or desktop) is present; views take their host code paths only then. */
export function inShell(): boolean {
  return bridge() !== undefined;
}

/** Runs one host command. Without a host (a page opened outside garvik) every command fails the same way. */
export function invoke<K extends CommandName>(cmd: K, ...args: ArgList<K>): Promise<ReplyOf<K>> {
  const host = bridge();
  if (!host) return Promise.reject(new Error(`Desktop operation unavailable: ${cmd}`));
  return host.invoke(cmd, args[0] as InvokeArgs | undefined) as Promise<ReplyOf<K>>;
}

/** `invoke` as the stores that are handed it (and the fakes of their tests) see it. */
export type Invoke = typeof invoke;

/** An action of the metadata program, as `metadata_request` names it. */
export type MetadataAction = keyof MetadataRequests & keyof MetadataReplies;

/**
 * Sends one metadata request: the fields of its action out, the reply of that action back. The server passes
 * the program's answer through, so which record it is follows from the action; the type checker cannot follow an
 * action through the union of requests, so that pairing is stated here, once.
 */
export function invokeMetadata<A extends MetadataAction>(run: Invoke, action: A, fields: MetadataRequests[A]): Promise<MetadataReplies[A]> {
  const request = { ...fields, action } as MetadataRequest;
  return run('metadata_request', { request }) as Promise<MetadataReplies[A]>;
}

export async function openDialog(options: OpenDialogOptions & { multiple: true }): Promise<string[]>;
export async function openDialog(options?: OpenDialogOptions): Promise<string | null>;
export async function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options });
}

export function saveDialog(options: SaveDialogOptions = {}) {
  return invoke('plugin:dialog|save', { options });
}

/** The URL under which the browser can load a file on the server. */
export function fileUrl(path: string): string {
  return bridge()?.convertFileSrc(path) ?? `/api/file?path=${encodeURIComponent(path)}`;
}
