import { invoke } from '../shell/invoke';
import { reportError } from '../shell/toasts';
import { FollowedRuns } from './followedRuns';

/** The page's followed remote runs: they outlive the Activity view, which mounts and unmounts. */
export const followedRuns = new FollowedRuns(invoke, reportError);
