import type { Invoke } from '../shell/invoke';
import type { VerificationReport } from './types';

/** How far a verification has come: `total` is 0 while the manifest is still being read. */
export interface VerificationSteps {
  checked: number;
  total: number;
}

/** How often the page asks how far a verification has come. */
export const VERIFICATION_POLL_MS = 250;

/**
 * Runs verify_output and, while it runs, asks the server how far it has come, handing every answer about a
 * verification still under way to `onProgress`. Settles with verify_output's own answer or failure; no progress is
 * reported after that.
 */
export async function verifyWithProgress(
  invoke: Invoke,
  manifestPath: string,
  onProgress: (steps: VerificationSteps) => void,
  pollMs = VERIFICATION_POLL_MS,
): Promise<VerificationReport> {
  let settled = false;
  let wake: () => void = () => {};
  const verifying = invoke('verify_output', { manifestPath }).finally(() => {
    settled = true;
    wake();
  });
  const watching = (async () => {
    while (!settled) {
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, pollMs);
        wake = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      if (settled) return;
      try {
        const progress = await invoke('get_verification_progress', { manifestPath });
        if (!settled && progress.running) onProgress({ checked: progress.checked, total: progress.total });
      } catch {
        // A missed answer only leaves the last one shown until the next.
      }
    }
  })();
  try {
    return await verifying;
  } finally {
    await watching;
  }
}
