import { distributedJobStatus } from '../download/distributed';
import { imageTaskOf } from '../download/session';
import { isActiveState } from '../download/types';
import type { DistributedJob } from '../nodes/nodeStatus';
import type { NodeStore } from '../nodes/nodeStore';
import type { ImageRecentTask, RecentTask } from '../storage/recentTasks';
import type { SettingsStore } from '../storage/settingsStore';

// The runs of this machine's controller that the browser has no record of: one started from another browser, or
// before this one's storage was cleared. While it goes on it is filed among the recent tasks, so Activity lists it
// and the runs that follow listed jobs keep it current. It is not this page's own run: the Download view does not
// take it up, and Activity does not show its dataset unless the user picks it.

/** The runs this page filed from the controller's list, by job id. */
export const filedFromList = new Set<string>();

/** The listed jobs still going that `tasks` does not hold, as the recent tasks they become. */
export function unknownActiveRuns(
  tasks: readonly RecentTask[],
  jobs: readonly DistributedJob[],
  serverUrl: string,
  nowMillis: number,
): ImageRecentTask[] {
  return jobs.flatMap((job) => {
    if (typeof job.jobId !== 'string' || !isActiveState(job.state ?? '')) return [];
    if (tasks.some((task) => task.id === job.jobId)) return [];
    const task = imageTaskOf(distributedJobStatus(job, []), undefined, nowMillis, serverUrl);
    if (typeof job.name === 'string' && job.name.trim() !== '') task.name = job.name.trim().slice(0, 120);
    return [task];
  });
}

/** Files the local controller's unknown running jobs while the caller wants them; answers what stops it. */
export function fileListedRuns(settings: SettingsStore, nodes: NodeStore): () => void {
  return nodes.watchJobs((jobs, serverUrl) => {
    for (const task of unknownActiveRuns(settings.getSnapshot().recentTasks, jobs, serverUrl, Date.now())) {
      filedFromList.add(task.id);
      settings.recordTask(task);
    }
  });
}
