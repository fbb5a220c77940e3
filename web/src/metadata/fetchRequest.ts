import { mapillaryProxyUrl } from '../download/formCheck';
import type { FrontEndJobConfig } from '../storage/jobForm';
import { localControllerUrl } from '../nodes/nodeStatus';
import type { NodeStore } from '../nodes/nodeStore';
import { nodeStore } from '../nodes/session';
import type { WorkerSetup } from '../storage/workerSetup';
import type { MetadataRequests } from '../shell/commands.generated';
import type { AreaForm } from './AreaFields';
import type { Ring } from './region';

// What a region fetch needs besides the region: the job form's network settings, the local controller's address
// (a Street View fetch is an area job of that controller) and the area settings.

export interface AreaSettings {
  crawlingDistanceMeters: number;
  outdoorOnly: boolean;
  includeHistory: boolean;
}

export const QUICK_CRAWLING_DISTANCE_M = 30;
export const PROJECT_CRAWLING_DISTANCE_M = 463;

/** The crawling distance typed in a form: a positive number of metres. */
export function readCrawlingDistance(text: string, label: string): number {
  const distance = Number(text);
  if (text.trim() === '' || !Number.isFinite(distance) || distance <= 0) throw new Error(`${label}: ${text}`);
  return distance;
}

/** The area settings as the area fields hold them; a distance that is no positive number throws, named by `label`. */
export function readAreaSettings(area: AreaForm, label: string): AreaSettings {
  return {
    crawlingDistanceMeters: readCrawlingDistance(area.crawlingDistance, label),
    outdoorOnly: area.outdoorOnly,
    includeHistory: area.includeHistory,
  };
}

/** The fields of "session_fetch" and "quick_fetch" that come from the job form, the worker setup and the area. */
export type FetchFields = Omit<MetadataRequests['session_fetch'], 'workspaceDir' | 'provider' | 'boundsCoordinates'>;

export function fetchFields(form: FrontEndJobConfig, setup: WorkerSetup, area: AreaSettings): FetchFields {
  const proxy = mapillaryProxyUrl(form.mapillary.proxyPort);
  if (proxy.error) throw new Error(proxy.error);
  return {
    accessToken: form.mapillary.accessToken,
    proxyUrl: proxy.url,
    workers: form.workers,
    timeoutSecs: form.requestTimeoutSecs,
    retries: form.metadataRetries,
    serviceUrl: localControllerUrl(setup.controllerPort),
    ...area,
  };
}

/** "garvik-metadata-YYYY-MM-DD.json" with the local date. */
export function quickFetchFileName(now: Date): string {
  const pad = (value: number) => String(value).padStart(2, '0');
  return `garvik-metadata-${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}.json`;
}

/**
 * The region a project fetch sends: the drawn one, but only while the project is empty and not fed by an area job
 * (the program then keeps the stored region, so a stray drawing cannot change what a resumed job covers).
 */
export function projectFetchRegion(
  region: Ring | null,
  count: number,
  source: { kind?: string; jobId?: unknown } | undefined,
): Ring | undefined {
  if (!region || count > 0 || (typeof source?.jobId === 'string' && source.jobId !== '')) return undefined;
  return region;
}

/**
 * Starts the local controller service before a Street View fetch, as the Workers view would (the node store runs
 * one start at a time and shows a start's own error); `refused` fails the fetch when there is no controller to use.
 * A controller started with another pairing code serves the fetch all the same (this machine needs no code): the
 * view says beside its action that the controller refuses the tab's code (see ControllerCodeNotice).
 */
export async function startControllerForFetch(setup: WorkerSetup, refused: string, nodes: Pick<NodeStore, 'startControllerForUse'> = nodeStore): Promise<void> {
  if ((await nodes.startControllerForUse(setup)) === 'failed') throw new Error(refused);
}

// Whether this page has started the controller for the Area view yet: once per page life, whatever is shown later.
let startedForArea = false;

/**
 * In project mode a Street View collection should find the local controller ready, so it is started the first
 * time the Area view is shown; a failure shows when a collection needs it.
 */
export function startControllerForAreaOnce(setup: WorkerSetup, refused: string): void {
  if (startedForArea) return;
  startedForArea = true;
  void startControllerForFetch(setup, refused).catch(() => undefined);
}
