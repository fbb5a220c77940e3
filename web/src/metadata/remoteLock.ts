// A device whose integrated worker serves a remote controller must not collect or process metadata itself: the
// work would belong to this device while its downloads belong to the controller.

export interface RuntimeWorker {
  serverUrl?: unknown;
}

export interface RuntimeStatus {
  workers?: RuntimeWorker[];
}

/** Whether a controller URL names this machine; a blank URL counts as local. */
export function isLoopbackUrl(url: string): boolean {
  const text = url.trim();
  if (text === '') return true;
  let host: string;
  try {
    host = new URL(text.includes('://') ? text : `http://${text}`).hostname.toLowerCase();
  } catch {
    host = text.toLowerCase();
  }
  return (
    host === '' ||
    host === 'localhost' ||
    host === '::1' ||
    host === '[::1]' ||
    host.startsWith('127.') ||
    host.endsWith('.localhost')
  );
}

export function remoteWorkerLocked(status: RuntimeStatus | null): boolean {
  return (status?.workers ?? []).some((worker) => typeof worker.serverUrl === 'string' && !isLoopbackUrl(worker.serverUrl));
}

