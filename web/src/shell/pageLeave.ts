// A page that is being left (reloaded, navigated away from, its tab closed) has the requests it still waits for cut
// short by the browser. Chromium aborts them in the same task that then fires `pagehide`, and the page's code still
// runs their failures, between two `pagehide` listeners. Taken at their word, they read as a server that stopped
// answering, and what the page does about that (a run marked interrupted, the remembered run forgotten) is stored for
// the next page of the tab to find. So a request that got no answer fails only after a short wait: a page being left
// by then is told nothing (its timers never fire again once it is gone). One shown again from the back-forward cache
// lives on, and its request was cut short by the leaving, not by the server: the caller may ask again then, else it
// is told of the failure.

/** How long a request that got no answer waits before it fails: the unload that cut it short has run by then. */
export const LEAVE_GRACE_MS = 100;

export interface PageLeave {
  /**
   * Fails with `error` after the grace, unless the page was left meanwhile: then, once the page is shown again, it
   * answers with `again()` when given and fails otherwise. A page that never comes back never settles it.
   */
  unlessLeaving<T>(error: unknown, again?: () => Promise<T>): Promise<T>;
}

export function watchPageLeave(target: Pick<EventTarget, 'addEventListener'>): PageLeave {
  // Being left: `pagehide` came, and no `pageshow` since.
  let leaving = false;
  // Counts the times the page was left, so a wait can tell whether the page was left and shown again meanwhile.
  let departures = 0;
  const held = new Set<() => void>();
  target.addEventListener('pagehide', () => {
    leaving = true;
    departures += 1;
  });
  target.addEventListener('pageshow', () => {
    leaving = false;
    const shown = [...held];
    held.clear();
    for (const resume of shown) resume();
  });
  return {
    async unlessLeaving<T>(error: unknown, again?: () => Promise<T>): Promise<T> {
      // The failure may come after the first `pagehide` listener has run: the page is being left already then.
      const leftAlready = leaving;
      const before = departures;
      await new Promise((resume) => setTimeout(resume, LEAVE_GRACE_MS));
      if (leaving) await new Promise<void>((resume) => held.add(resume));
      else if (!leftAlready && departures === before) throw error;
      // The page was left and is shown again, whether it came back during the grace or after it.
      if (again) return again();
      throw error;
    },
  };
}
