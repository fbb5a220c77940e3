// What a client is shown of distributed jobs: the store's view of a job with what it waits for, and views of ended
// jobs given only once their folders are free, so that a client told of an end can use the folder at once.

import { cancelEndText } from './job-end.js';
import { JobState } from './states.js';

/** How long a read waits for the end of a job that is being written (see viewsOnceFree). */
export const END_WAIT_MS = 5_000;

/** The job views of `store`'s jobs as `runner` moves them along. */
export function jobViews(app, store, runner) {
  // A job whose folder cannot be reached now says why it waits; one whose end is not in its folder yet reads as not
  // ended, and says why; one whose waiting end a cancel gave up says what was not written, and why, in its stead.
  // A cancelled job whose end is still written says so, not what a wait of its end would say (a cancel's never waits).
  const view = (row) => {
    const endOwed = runner.ends.owes(row);
    const shown = store.view(row, app.now(), { endOwed });
    const cancelEnd = endOwed && row.state === JobState.cancelled ? cancelEndText(row.output_dir) : undefined;
    const waiting = row.end_given_up ?? cancelEnd ?? runner.waitingFor(row, endOwed);
    return waiting ? { ...shown, waiting } : shown;
  };

  /**
   * The views that `read` gives (one, or a list), read again once the folders of the jobs it shows as ended are free:
   * their stored state is final a moment before the lock goes. A job whose end is being written is waited for up to
   * END_WAIT_MS, so that a read right after its last result finds it ended; a longer end (a manifest of a million rows)
   * holds up no reader, who reads it as not ended yet.
   */
  async function viewsOnceFree(read) {
    let views = read();
    let timer;
    const patience = new Promise((resolve) => {
      timer = setTimeout(resolve, END_WAIT_MS);
      timer.unref?.();
    });
    try {
      for (let round = 0; round < 3; round += 1) {
        const ended = [views].flat().filter((v) => runner.hasEnded(v.jobId));
        if (!ended.some((v) => runner.folderFreed(v.jobId))) break;
        // A cancelled job reads cancelled while its end is written: that end is waited for as any other being written.
        const owed = (v) => runner.ends.owes(store.job(v.jobId));
        const shown = ended.filter((v) => !owed(v)).map((v) => runner.folderFreed(v.jobId));
        const ending = ended.filter(owed).map((v) => runner.folderFreed(v.jobId));
        await Promise.all([...shown, Promise.race([Promise.all(ending), patience])]);
        views = read();
      }
    } finally {
      clearTimeout(timer);
    }
    return views;
  }

  return { view, viewsOnceFree };
}
