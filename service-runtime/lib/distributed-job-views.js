// What a client is shown of distributed jobs: the store's view of a job with what it waits for, and views of ended
// jobs given only once their folders are free, so that a client told of an end can use the folder at once.

import { isFinishedJob } from './states.js';

/** The job views of `store`'s jobs as `runner` moves them along. */
export function jobViews(app, store, runner) {
  // A job whose folder cannot be reached now says why it waits.
  const view = (row) => {
    const shown = store.view(row, app.now());
    const waiting = runner.waitingFor(row);
    return waiting ? { ...shown, waiting } : shown;
  };

  /**
   * The views that `read` gives (one, or a list), read again once the folders of the jobs it shows as ended are free:
   * their stored state is final a moment before the lock goes.
   */
  async function viewsOnceFree(read) {
    let views = read();
    for (let round = 0; round < 3; round += 1) {
      const freed = [views].flat().filter((v) => isFinishedJob(v.state)).map((v) => runner.folderFreed(v.jobId));
      if (!freed.some(Boolean)) break;
      await Promise.all(freed);
      views = read();
    }
    return views;
  }

  return { view, viewsOnceFree };
}
