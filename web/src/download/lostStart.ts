import type { RemoteRun } from './jobRunner';

// A start whose answer the page never got: the tab was reloaded (or left) while the start was on its way. The job it
// filed runs all the same, under an id only that answer carried. So the tab notes each start in its session before
// sending it, and the next page of the tab finds the job among those of where the start went, by its output folder
// and its age: a job filed after the click, into the folder the start named. A folder takes one writer at a time,
// so that job is the start's (the start may also have been refused, and then no job ever turns up).

/** How often the jobs of where a lost start went are looked through. */
export const START_LOOK_MS = 1000;
/** How long a lost start is looked for: the start of a long list takes a while before its job is filed. */
export const START_LOOK_LIMIT_MS = 120_000;
// Tolerated between the click and the job's filing as the two clocks tell them: a clock's reading is a few
// milliseconds late on either side, and the page notes the start just before it sends it.
const AGE_SLACK_MS = 2000;

/** A start as the tab noted it before sending it: when (the page's clock), into which folder, and where to. */
export interface SentStart {
  at: number;
  outputDir: string;
  remote: RemoteRun | null;
}

/** A job of where a start went, as its list tells it, with the time of that list on the same clock as the job's filing. */
export interface ListedJob {
  id: string;
  outputDir: string;
  startedAtMillis: number;
  serverTimeMillis: number;
}

/** One folder however its name ends: `/srv/out/` and `/srv/out` are the same. */
const folderKey = (folder: string): string => folder.trim().replace(/(.)\/+$/, '$1');

/**
 * The job of `jobs` that the start filed, or null while none is there: the first filed, into the start's folder, no
 * longer ago than the start was made (`now`, the page's clock; each job's age is read on its own list's clock).
 */
export function startedJobOf(start: SentStart, jobs: readonly ListedJob[], now: number): string | null {
  const sinceClick = now - start.at;
  const folder = folderKey(start.outputDir);
  const candidates = jobs.filter(
    (job) => folderKey(job.outputDir) === folder && job.serverTimeMillis - job.startedAtMillis <= sinceClick + AGE_SLACK_MS,
  );
  if (candidates.length === 0) return null;
  return candidates.reduce((first, job) => (job.startedAtMillis < first.startedAtMillis ? job : first)).id;
}
