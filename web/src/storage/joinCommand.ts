import { isValidControllerUrl, isValidPairingCode, trimControllerUrl } from './workerSetup';

// A join command carries a controller's address and pairing code from one machine to another as one line of text
// (copied here, pasted into the worker setup there).

export const JOIN_PREFIX = 'garvik://join?';
export const NOT_A_JOIN_COMMAND = 'This is not a Garvik join command.';
export const INCOMPLETE_JOIN_COMMAND = 'The Garvik join command is incomplete.';

export interface JoinTarget {
  server: string;
  code: string;
}

export function joinCommand(server: string, code: string): string {
  return `${JOIN_PREFIX}server=${encodeURIComponent(server)}&code=${encodeURIComponent(code)}`;
}

/** The controller and code of a pasted join command; throws with the text the user is shown. */
export function readJoinCommand(text: string): JoinTarget {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    throw new Error(NOT_A_JOIN_COMMAND);
  }
  if (url.protocol !== 'garvik:' || url.host !== 'join') throw new Error(NOT_A_JOIN_COMMAND);
  const server = trimControllerUrl(url.searchParams.get('server') ?? '');
  const code = (url.searchParams.get('code') ?? '').trim();
  if (!isValidControllerUrl(server) || !isValidPairingCode(code)) throw new Error(INCOMPLETE_JOIN_COMMAND);
  return { server, code };
}
