// A page that is being left (reloaded, navigated away from, its tab closed) has the requests it still waits for cut
// short by the browser. Chromium aborts them in the same task that then fires `pagehide`, and the page's code still
// runs their failures, between two `pagehide` listeners. Taken at their word, they read as a server that stopped
// answering, and what the page does about that (a run marked interrupted, the remembered run forgotten) is stored for
// the next page of the tab to find. So a request that got no answer fails only after a short wait: a page being left
// by then is told nothing (its timers never fire again once it is gone), and one shown again from the back-forward
// cache is told then, when the failure is news once more.

/** How long a request that got no answer waits before it fails: the unload that cut it short has run by then. */
export const LEAVE_GRACE_MS = 100;

export interface PageLeave {
  /** Fails with `error` after the grace, unless the page is being left then: it fails only if it is shown again. */
  unlessLeaving<T>(error: unknown): Promise<T>;
}

export function watchPageLeave(target: Pick<EventTarget, 'addEventListener'>): PageLeave {
  // Being left: `pagehide` came, and no `pageshow` since.
  let leaving = false;
  const held = new Set<() => void>();
  target.addEventListener('pagehide', () => {
    leaving = true;
  });
  target.addEventListener('pageshow', () => {
    leaving = false;
    const failures = [...held];
    held.clear();
    for (const fail of failures) fail();
  });
  return {
    async unlessLeaving<T>(error: unknown): Promise<T> {
      await new Promise((resume) => setTimeout(resume, LEAVE_GRACE_MS));
      if (leaving) await new Promise<void>((resume) => held.add(resume));
      throw error;
    },
  };
}
