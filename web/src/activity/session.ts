import { onRemoteRunStatus } from '../download/session';
import { invoke } from '../shell/invoke';
import { reportError } from '../shell/toasts';
import { FollowedRuns, followedRunOf } from './followedRuns';

/** The page's followed remote runs: they outlive the Activity view, which mounts and unmounts. */
export const followedRuns = new FollowedRuns(invoke, reportError);

// Runs sent to a controller on another machine are followed here, so they can be found (and cancelled) later.
onRemoteRunStatus((status, remote) => {
  const run = followedRunOf(status, remote, Date.now());
  if (run) followedRuns.follow(run);
});
