import type { DiagnosticsExportRequest, DiagnosticsJobSummary, ServiceCheckResult } from '../shell/commands.generated';
import type { JobStatus } from '../download/types';
import type { FrontEndJobConfig } from '../storage/jobForm';

// What the page knows, gathered into the request of a diagnostics export. The server adds its own jobs and facts
// and removes the hidden URLs and the home folder from the bundle; the page never sends the input files or ids.

/** The area metadata job shown by the page, as far as a diagnostics summary needs it. */
export interface AreaJobFacts {
  jobId: string;
  state: string;
  stage: string;
  totalLocations: number;
  checkedLocations: number;
  uniquePanoIds: number;
  errorCount: number;
  requestsPerSecond: number;
  updatedAtMillis: number;
  outputPath: string;
}

export interface DiagnosticsInputs {
  /** The controller service status as `check_service_status` answers it. */
  service: ServiceCheckResult | null;
  serviceUrl: string;
  serviceError: string | null;
  areaJob: AreaJobFacts | null;
  job: JobStatus | null;
  datasetError: string | null;
  controllerUrl: string;
  activeView: string;
  language: string;
  form: FrontEndJobConfig;
  recentTaskCount: number;
  nowMillis: number;
}

function areaSummary(job: AreaJobFacts): DiagnosticsJobSummary {
  const hasOutput = job.outputPath.trim() !== '';
  return {
    jobId: job.jobId,
    kind: 'area',
    state: job.state,
    stage: job.stage,
    startedAtMillis: job.updatedAtMillis,
    finishedAtMillis: null,
    total: job.totalLocations,
    queued: Math.max(0, job.totalLocations - job.checkedLocations),
    completed: job.checkedLocations,
    success: job.uniquePanoIds,
    exists: 0,
    failed: job.errorCount,
    noStreetview: 0,
    noMetadata: 0,
    bytesWritten: 0,
    bytesPerSecond: 0,
    imagesPerMinute: job.requestsPerSecond,
    inFlightWorkers: 0,
    lastCancelCheckMillis: null,
    outputDirPresent: hasOutput,
    manifestPathPresent: hasOutput,
    checkpointPathPresent: false,
    recentErrors: [],
  };
}

export function diagnosticsRequest(inputs: DiagnosticsInputs): DiagnosticsExportRequest {
  const stamp = (source: string, message: string) => ({ source, message, timestampMillis: inputs.nowMillis });
  const recentErrors = (inputs.job?.recentErrors ?? []).map((message) => stamp('download', message));
  if (inputs.serviceError) recentErrors.push(stamp('service', inputs.serviceError));
  if (inputs.datasetError) recentErrors.push(stamp('dataset', inputs.datasetError));

  const hidden: string[] = [];
  for (const url of [inputs.serviceUrl, inputs.controllerUrl]) {
    if (url.trim() !== '' && !hidden.includes(url)) hidden.push(url);
  }

  const { service, form } = inputs;
  return {
    service: service && {
      reachable: service.ok,
      healthOk: service.healthOk,
      versionOk: service.versionOk,
      name: service.name,
      version: service.version,
      buildId: service.buildId,
      features: service.features,
      areaMetadataSupported: service.areaMetadataSupported,
      warnings: service.warnings,
    },
    jobs: inputs.areaJob ? [areaSummary(inputs.areaJob)] : [],
    recentErrors,
    files: { logs: [], manifests: [], checkpoints: [], runSummaries: [], failedLists: [] },
    hiddenServerUrls: hidden,
    uiContext: {
      activeView: inputs.activeView,
      language: inputs.language,
      config: {
        outputDir: form.outputDir,
        zoom: form.zoom,
        resizeWidth: form.resizeWidth,
        resizeHeight: form.resizeHeight,
        workers: form.autoWorkers ? 'auto' : form.workers,
        jpegQuality: form.jpegQuality,
        saveDepthMaps: form.saveDepthMaps,
        namingTemplate: form.namingTemplate,
        inputFileCount: form.inputPaths.length,
        inlinePanoidsPresent: form.inlinePanoids.trim() !== '',
      },
      recentTaskCount: inputs.recentTaskCount,
    },
  };
}
