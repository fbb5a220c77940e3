import { onRemoteRunStatus } from '../download/session';
import { progressPercent } from '../download/progressBadge';
import { invoke } from '../shell/invoke';
import { reportError } from '../shell/toasts';
import { FollowedRuns } from './followedRuns';

/** The page's followed remote runs: they outlive the Activity view, which mounts and unmounts. */
export const followedRuns = new FollowedRuns(invoke, reportError);

// Runs sent to a controller on another machine are followed here, so they can be found (and cancelled) later.
onRemoteRunStatus((status, remote) => {
  if (remote.target !== 'worker') return;
  followedRuns.follow({
    id: status.id,
    name: remote.name,
    serverUrl: remote.serverUrl,
    pairingCode: remote.pairingCode,
    state: status.state,
    total: status.total,
    completed: status.completed,
    success: status.success,
    failed: status.failed,
    percent: progressPercent(status.completed, status.total),
    outputDir: status.outputDir,
    startedAtMillis: status.startedAtMillis,
    updatedAtMillis: status.finishedAtMillis ?? Date.now(),
  });
});
