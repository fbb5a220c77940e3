import type { RemoteRun } from './tabRuns';

// A start whose answer the page never got: the tab was reloaded (or left) while the start was on its way. The job it
// filed runs all the same, under an id only that answer carried. So the tab notes each start in its session before
// sending it, with a token made for that start alone, which the start carries and the job it files keeps; the next
// page of the tab finds the job among those of where the start went by that token. Neither the folder nor the time
// tells it: another tab, browser or console may start into the same folder a moment later, and a folder may be listed
// in another spelling than the one typed. A start that never arrived files nothing, and is given up after a while.

/** How often the jobs of where a lost start went are looked through. */
export const START_LOOK_MS = 1000;
/** How long a lost start is looked for: the start of a long list takes a while before its job is filed. */
export const START_LOOK_LIMIT_MS = 120_000;

/** A start as the tab noted it before sending it: when (the page's clock), its token, into which folder, and where to. */
export interface SentStart {
  at: number;
  token: string;
  outputDir: string;
  remote: RemoteRun | null;
}

/** A job of where a start went, as its list tells it: its id, and the token of the start that filed it, if any. */
export interface ListedJob {
  id: string;
  startToken?: string;
}

/** The job of `jobs` that the start filed, or null while none is there. */
export function startedJobOf(start: SentStart, jobs: readonly ListedJob[]): string | null {
  return jobs.find((job) => job.startToken === start.token)?.id ?? null;
}

/**
 * A token for one start: 128 random bits as hex. Made with getRandomValues, which a page served over plain HTTP to
 * another machine of the LAN has too (randomUUID needs a secure context).
 */
export function newStartToken(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}
