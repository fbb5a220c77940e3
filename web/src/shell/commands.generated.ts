// Written by web-types from the server's command and record tables: change those, then run
// `cmake --build build --target web_types`. Optional values arrive as null.

export interface AppVersion {
  name: string;
  version: string;
  buildId: string;
}

export interface MetadataProgress {
  stage?: string;
  completed?: number;
  total?: number;
  images?: number;
}

export type OperationFieldType = 'number' | 'text' | 'boolean' | 'select' | 'list' | 'json' | 'path' | 'conditions';

export interface OperationFieldOption {
  value: string;
  label: string[];
}

export interface OperationFieldVisibility {
  key: string;
  in: unknown[];
}

export interface OperationField {
  key: string;
  type: OperationFieldType;
  label: string[];
  options?: OperationFieldOption[];
  min?: number | null;
  extensions?: string[];
  visibleWhen?: OperationFieldVisibility;
}

export interface MetadataOperation {
  name: string;
  label: string[];
  description?: string[];
  defaults: Record<string, unknown>;
  fields: OperationField[];
}

export interface MetadataOperations {
  operations: MetadataOperation[];
}

export interface MetadataRevision {
  id: string;
  name?: string;
  count?: number;
}

export interface MetadataDownloadEntry {
  id: string;
  name?: string;
  revision?: string;
  mode?: string;
  state?: string;
  jobId?: string;
  serverUrl?: string;
  snapshot?: Record<string, unknown> | null;
  createdAtMillis?: number;
}

export interface MetadataSource {
  kind?: string;
  crawlingDistanceMeters?: number | null;
  outdoorOnly?: boolean;
  includeHistory?: boolean;
  jobId?: string;
}

export interface MetadataManifest {
  name?: string;
  provider?: string;
  boundsCoordinates?: ([number, number])[] | null;
  revisions?: MetadataRevision[];
  rawRevisions?: MetadataRevision[];
  downloads?: MetadataDownloadEntry[];
  source?: MetadataSource;
}

export interface MetadataTimeRange {
  start: string;
  end: string;
}

export interface MetadataSummary {
  count?: number;
  uniqueImages?: number;
  sequenceCount?: number;
  timeRange?: MetadataTimeRange | null;
  missingCoordinates?: number;
  missingDates?: number;
}

export interface MetadataPage {
  number: number;
  totalPages: number;
  totalRows: number;
  rows: (Record<string, unknown>)[];
}

export interface MetadataFieldInfo {
  key: string;
  type?: string;
  present?: number;
  missing?: number;
  distinct?: number;
  min?: unknown;
  max?: unknown;
  examples?: unknown[];
}

export interface MetadataSession {
  workspaceDir: string;
  revision: string;
  manifest: MetadataManifest;
  summary: MetadataSummary;
  page: MetadataPage;
  fields: MetadataFieldInfo[];
  operations?: MetadataOperation[];
}

export interface MetadataFileColumns {
  columns: string[];
}

export interface MetadataQuickResult {
  count: number;
  outputPath: string;
}

export interface MetadataPreview {
  before?: number;
  after: number;
  hitPoints: ([number, number])[];
  bufferGeometry?: unknown;
  elapsedMs?: number;
}

export interface MetadataShapeLoaded {
  shapePath: string;
}

export interface PreparedDownload {
  id: string;
  inputPath?: string | null;
  outputDir?: string | null;
  imageSubdir?: string | null;
  metadataFile?: string | null;
  name?: string;
}

export interface MetadataPreparedSession {
  workspaceDir: string;
  revision: string;
  manifest: MetadataManifest;
  summary: MetadataSummary;
  page: MetadataPage;
  fields: MetadataFieldInfo[];
  operations?: MetadataOperation[];
  download: PreparedDownload;
}

export interface MetadataReplies {
  operations: MetadataOperations;
  session_create: MetadataSession;
  session_inspect: MetadataSession;
  session_rename: MetadataSession;
  result_rename: MetadataSession;
  session_file_columns: MetadataFileColumns;
  session_import: MetadataSession;
  quick_export: MetadataQuickResult;
  quick_process: MetadataQuickResult;
  session_preview: MetadataPreview;
  session_process: MetadataSession;
  session_shape_load: MetadataShapeLoaded;
  session_fetch: MetadataSession;
  quick_fetch: MetadataQuickResult;
  session_prepare_download: MetadataPreparedSession;
  session_record_download: MetadataSession;
  fetch: MetadataSession;
  import: MetadataSession;
  process: MetadataSession;
  inspect: MetadataSession;
}

export interface InputSummary {
  count: number;
  duplicateCount: number;
  invalidCount: number;
  sample: string[];
  panoids?: string[];
  invalidLines?: string[];
}

export interface ResumableCheckpoint {
  jobId: string;
  state: string;
  checkpointPath: string;
  updatedAtMillis: number;
  total: number;
  completed: number;
  skippedExisting: number;
  failed: number;
  unfinished: number;
}

export interface JobPreview {
  canStart: boolean;
  sourceCount: number;
  duplicateCount: number;
  invalidCount: number;
  existingMatchingCount: number;
  warnings: string[];
  templateUnknownTokens: string[];
  estimatedTileRequests: number;
  estimatedPixelsPerPanoid: number;
  normalizedWorkers: number;
  normalizedJpegQuality: number;
  normalizedTimeoutSecs: number;
  outputDirStatus: string;
  outputDirMessage: string;
  resumableCheckpoint: ResumableCheckpoint | null;
  sampleOutputPath: string | null;
}

export type JobState = 'queued' | 'running' | 'cancelling' | 'completed' | 'failed' | 'cancelled';

export type JobStage = 'preflight' | 'metadata' | 'tiles' | 'write' | 'done';

export interface JobStageProgress {
  key: string;
  label: string;
  total: number;
  completed: number;
  failed: number;
  state: string;
}

export type RecordFile = 'manifest' | 'failedList' | 'failedRetries' | 'runSummary' | 'checkpoint';

export interface RecordFileError {
  file: RecordFile;
  path: string;
  reason: string;
}

export interface JobStatus {
  id: string;
  state: JobState;
  stage: JobStage;
  stageProgress: JobStageProgress[];
  total: number;
  queued: number;
  completed: number;
  success: number;
  exists: number;
  failed: number;
  noStreetview: number;
  noMetadata: number;
  imagesPerMinute: number | null;
  bytesPerSecond: number | null;
  bytesWritten: number;
  inFlightWorkers: number;
  lastCancelCheckMillis: number | null;
  cancellingStartedAtMillis: number | null;
  startedAtMillis: number;
  finishedAtMillis: number | null;
  outputDir: string;
  manifestPath: string | null;
  failedListPath: string | null;
  failedRetryPath: string | null;
  previewImagePath: string | null;
  depthMapPreviewPath: string | null;
  recentErrors: string[];
  recordErrors?: RecordFileError[];
}

export interface JobEntry {
  id: string;
  state: JobState;
  outputDir: string;
  startedAtMillis: number;
  startToken?: string;
}

export interface JobList {
  jobs: JobEntry[];
  serverTimeMillis: number;
}

export interface VerificationRow {
  panoid: string;
  filename: string;
  status: string;
  expectedWidth: number | null;
  expectedHeight: number | null;
  actualWidth: number | null;
  actualHeight: number | null;
  fileSize: number | null;
  message: string;
}

export interface VerificationReport {
  schemaVersion: number;
  checked: number;
  valid: number;
  missing: number;
  corrupt: number;
  dimensionMismatch: number;
  nearBlank: number;
  exportedPath: string | null;
  rows: VerificationRow[];
}

export interface VerificationProgress {
  running: boolean;
  checked: number;
  total: number;
}

export interface DirectoryEntry {
  name: string;
  path: string;
  kind: string;
  size: number;
  modifiedMs: number | null;
}

export interface StoragePathCheck {
  path: string;
  exists: boolean;
  isDir: boolean;
  writable: boolean;
  mode: string;
  message: string;
}

export interface DatasetCounts {
  success: number;
  existing: number;
  failed: number;
  noMetadata: number;
  noStreetview: number;
  missingFiles: number;
  depthSaved: number;
  depthMissing: number;
  depthError: number;
  depthDisabled: number;
}

export interface DatasetRow {
  provider: string;
  sourceId: string;
  imageType: string;
  capturedAt: string;
  sequenceId: string;
  metadataPath: string;
  index: number;
  panoid: string;
  status: string;
  stage: string;
  failureStage: string;
  failureCategory: string;
  lat: string;
  lon: string;
  year: string;
  month: string;
  heading: string;
  expectedWidth: number | null;
  expectedHeight: number | null;
  actualWidth: number | null;
  actualHeight: number | null;
  zoom: string;
  filename: string;
  absolutePath: string;
  exists: boolean;
  fileSize: number | null;
  depthMapStatus: string;
  depthMapPath: string;
  depthMapExists: boolean;
  error: string;
}

export interface DatasetBrowseResponse {
  manifestPath: string;
  runSummaryPath: string | null;
  outputDir: string;
  totalRows: number;
  filteredRows: number;
  page: number;
  pageSize: number;
  pageCount: number;
  counts: DatasetCounts;
  rows: DatasetRow[];
}

export interface DatasetSelectionExport {
  count: number;
  csv: string;
  txt: string;
}

export interface AreaSelectionExportReply {
  count: number;
  csv: string;
  txt: string;
}

export interface AreaRetryExportReply {
  byCategory: Record<string, number>;
  byConfidence: Record<string, number>;
  count: number;
  csv: string;
  geojson: string;
  json: string;
}

export interface AreaMetadataJobProgress {
  checkedLocations?: number;
  totalLocations?: number;
  uniquePanoIds?: number;
  errorCount?: number;
  elapsedMillis?: number;
  requestsPerSecond?: number | null;
  concurrency?: number;
}

export interface AreaMetadataJob {
  jobId: string;
  state: string;
  stage?: string;
  message?: string;
  progress?: AreaMetadataJobProgress;
  queueIndex?: number;
  createdAtMillis?: number;
  updatedAtMillis?: number;
  startedAtMillis?: number | null;
  finishedAtMillis?: number | null;
}

export interface AreaMetadataJobList {
  jobs?: AreaMetadataJob[];
}

export interface AreaMetadataOutputFiles {
  json: string;
  panoidsTxt: string;
  metadataCsv: string;
  successJson: string;
  errorsJson: string;
  summaryJson: string;
}

export interface AreaPoint {
  lat: number | null;
  lng: number | null;
}

export interface AreaResultPoint {
  lat: number | null;
  lng: number | null;
  panoId: string;
  status: string;
  message: string;
  year: number | null;
  month: number | null;
  day: number | null;
  source: string;
  copyright: string;
}

export interface AreaPreviewCluster {
  lat: number | null;
  lng: number | null;
  count: number;
  status: string;
}

export interface AreaPreviewLayers {
  success: AreaResultPoint[];
  errors: AreaResultPoint[];
  clusters: AreaPreviewCluster[];
  totalSuccess: number;
  totalErrors: number;
  sampled: boolean;
}

export interface AreaMetadataResult {
  outputPath: string;
  files: AreaMetadataOutputFiles;
  successCount: number;
  errorCount: number;
  uniquePanoIds: number;
  checkedLocations: number;
  downloadTime: number;
  durationMillis: number;
  coverageQa: unknown;
  previewLocations: AreaPoint[];
  previewLayers: AreaPreviewLayers;
}

export interface DiagnosticsRedaction {
  applied: boolean;
  rules: string[];
  userHomePlaceholder: string;
}

export interface DiagnosticsExportReply {
  path: string;
  summary: string;
  redaction: DiagnosticsRedaction;
}

export interface WorkerProcessInfo {
  serverUrl: string;
  nodeName: string;
  pid: number;
  startedAtMillis: number;
  command: string;
  logPath: string | null;
}

export interface NodeRuntimeStatus {
  controllerRunning: boolean;
  controllerManaged: boolean;
  controllerPid: number | null;
  controllerStartedAtMillis: number | null;
  controllerCommand: string;
  workerRunning: boolean;
  workerPid: number | null;
  workerStartedAtMillis: number | null;
  workerCommand: string;
  workers: WorkerProcessInfo[];
  lanUrls: string[];
}

export interface ChannelProbeResult {
  ok: boolean;
  controllerName: string;
  protocolVersion: string;
  latencyMs: number;
  bytesPerSecond: number;
  megabitsPerSecond: number | null;
  probeBytes: number;
}

export interface StartWorkerNodeReply {
  channel: ChannelProbeResult;
  runtime: NodeRuntimeStatus;
}

export interface ServiceCheckResult {
  ok: boolean;
  healthOk: boolean;
  versionOk: boolean;
  latencyMs: number;
  name: string;
  version: string;
  buildId: string;
  startedAtMillis: number | null;
  features: string[];
  areaMetadataSupported: boolean;
  areaJobsSupported: boolean;
  distributedWorkersSupported: boolean;
  areaMetadataConcurrency: number | null;
  areaMetadataFetchTimeoutMs: number | null;
  areaMetadataStrategies: string[];
  message: string;
  warnings: string[];
}

export interface PairingCheck {
  accepted: boolean;
  refusal: string | null;
}

export interface DistributedJobOptionsView {
  outputDir?: string;
  startToken?: string;
}

export interface ControllerJobProgress {
  total?: number;
  queued?: number;
  leased?: number;
  completed?: number;
  failed?: number;
  cancelled?: number;
  skippedExisting?: number;
  noStreetview?: number;
  noMetadata?: number;
}

export interface ControllerJobFailure {
  panoid?: string;
  status?: string;
  error?: string;
}

export interface DistributedJob {
  jobId: string;
  name?: string | null;
  state: string;
  outputDir?: string;
  options?: DistributedJobOptionsView;
  progress?: ControllerJobProgress;
  failures?: ControllerJobFailure[];
  createdAtMillis?: number;
  updatedAtMillis?: number;
  finishedAtMillis?: number | null;
  serverTimeMillis?: number;
  waiting?: string;
}

export interface DistributedJobList {
  jobs?: DistributedJob[];
}

export interface WorkerCapacityView {
  maxWorkers?: number;
}

export interface WorkerCurrentTask {
  jobId?: string;
  taskId?: string;
  panoid?: string;
}

export interface WorkerMetricsView {
  success?: number;
  failed?: number;
  imagesPerMinute?: number | null | null;
  bytesPerSecond?: number | null;
}

export interface DistributedWorker {
  nodeId: string;
  name?: string;
  state?: string;
  protocolVersion?: string;
  online?: boolean;
  paused?: boolean;
  providers?: string[];
  capacity?: WorkerCapacityView | null;
  current?: WorkerCurrentTask | null;
  metrics?: WorkerMetricsView | null;
  registeredAtMillis?: number;
  lastHeartbeatMillis?: number;
  idleReason?: string | null;
}

export interface WorkerSummary {
  online?: number;
  total?: number;
}

export interface DistributedWorkerList {
  workers?: DistributedWorker[];
  summary?: WorkerSummary;
}

export interface WorkerPausedReply {
  worker?: DistributedWorker;
}

export type NoArgs = Record<string, never>;

export type OpenPathArgs = {
  path?: string | null;
};

export type OpenUrlArgs = {
  url?: string | null;
};

export type ProgressKind = 'download' | 'area';

export type RunProgress = {
  kind: ProgressKind;
  state: string;
  stage: string;
  total: number;
  completed: number;
  percent: number;
};

export type SyncProgressArgs = {
  progress: RunProgress;
  progressOverlayEnabled?: boolean;
};

export type TokenArgs = {
  token?: string | null;
};

export type MetadataOperationsRequest = {
  provider?: string | null;
  operationModules?: string[] | null;
};

export type MetadataCreateRequest = {
  workspaceDir?: string | null;
  parentDir: string;
  name: string;
  provider?: string | null;
  kind?: string | null;
  boundsCoordinates?: ([number, number])[] | null;
  crawlingDistanceMeters?: number | null;
  outdoorOnly?: boolean | null;
  includeHistory?: boolean | null;
  workers?: number | null;
  timeoutSecs?: number | null;
  retries?: number | null;
};

export type MetadataInspectRequest = {
  workspaceDir?: string | null;
  revision?: string | null;
  page?: number | null;
  pageSize?: number | null;
  operationModules?: string[] | null;
};

export type MetadataRenameRequest = {
  workspaceDir?: string | null;
  revision?: string | null;
  name: string;
};

export type MetadataResultRenameRequest = {
  workspaceDir?: string | null;
  revision: string;
  name: string;
};

export type MetadataFileColumnsRequest = {
  workspaceDir?: string | null;
  path: string;
};

export type MetadataImportRequest = {
  workspaceDir?: string | null;
  parentDir: string;
  name: string;
  provider?: string | null;
  inputPaths: string[];
  columnMap?: Record<string, string> | null;
};

export type MetadataQuickExportRequest = {
  workspaceDir?: string | null;
  provider: string;
  inputPaths: string[];
  columnMap?: Record<string, string> | null;
  outputPath: string;
};

export type MetadataQuickProcessRequest = {
  workspaceDir?: string | null;
  provider: string;
  inputPaths: string[];
  columnMap: Record<string, string>;
  steps: (Record<string, unknown>)[];
  outputPath: string;
  format?: string | null;
  operationModules?: string[] | null;
};

export type MetadataPreviewRequest = {
  workspaceDir?: string | null;
  revision?: string | null;
  operationModules?: string[] | null;
  steps: (Record<string, unknown>)[];
};

export type MetadataProcessRequest = {
  workspaceDir?: string | null;
  revision?: string | null;
  name?: string | null;
  operationModules?: string[] | null;
  steps: (Record<string, unknown>)[];
};

export type MetadataShapeLoadRequest = {
  workspaceDir?: string | null;
  path: string;
};

export type MetadataFetchRequest = {
  workspaceDir?: string | null;
  provider?: string | null;
  boundsCoordinates?: ([number, number])[] | null;
  accessToken?: string | null;
  proxyUrl?: string | null;
  workers: number;
  timeoutSecs: number;
  retries: number;
  serviceUrl: string;
  crawlingDistanceMeters: number;
  outdoorOnly: boolean;
  includeHistory: boolean;
};

export type MetadataQuickFetchRequest = {
  workspaceDir?: string | null;
  provider: string;
  boundsCoordinates: ([number, number])[];
  outputPath: string;
  accessToken?: string | null;
  proxyUrl?: string | null;
  workers: number;
  timeoutSecs: number;
  retries: number;
  serviceUrl: string;
  crawlingDistanceMeters: number;
  outdoorOnly: boolean;
  includeHistory: boolean;
};

export type MetadataPrepareDownloadRequest = {
  workspaceDir?: string | null;
  revision?: string | null;
  downloadId?: string | null;
  name: string;
  mode: string;
  serverUrl: string;
  config: unknown;
};

export type MetadataRecordDownloadRequest = {
  workspaceDir?: string | null;
  revision?: string | null;
  downloadId: string;
  state: string;
  jobId?: string | null;
  mode?: string | null;
  serverUrl?: string | null;
  snapshot?: unknown | null;
};

export type MetadataConsoleRequest = {
  workspaceDir?: string | null;
  provider?: string | null;
  revision?: string | null;
  name?: string | null;
  bbox?: [number, number, number, number] | null;
  inputPaths?: string[] | null;
  columnMap?: Record<string, string> | null;
  steps?: unknown | null;
  page?: number | null;
};

export type MetadataRequests = {
  operations: MetadataOperationsRequest;
  session_create: MetadataCreateRequest;
  session_inspect: MetadataInspectRequest;
  session_rename: MetadataRenameRequest;
  result_rename: MetadataResultRenameRequest;
  session_file_columns: MetadataFileColumnsRequest;
  session_import: MetadataImportRequest;
  quick_export: MetadataQuickExportRequest;
  quick_process: MetadataQuickProcessRequest;
  session_preview: MetadataPreviewRequest;
  session_process: MetadataProcessRequest;
  session_shape_load: MetadataShapeLoadRequest;
  session_fetch: MetadataFetchRequest;
  quick_fetch: MetadataQuickFetchRequest;
  session_prepare_download: MetadataPrepareDownloadRequest;
  session_record_download: MetadataRecordDownloadRequest;
  fetch: MetadataConsoleRequest;
  import: MetadataConsoleRequest;
  process: MetadataConsoleRequest;
  inspect: MetadataConsoleRequest;
};

/** A metadata request of action A (any action by default): the action's fields and the action. */
export type MetadataRequest<A extends keyof MetadataRequests = keyof MetadataRequests> = { [K in A]: { action: K } & MetadataRequests[K] }[A];

export type MetadataRequestArgs = {
  request: MetadataRequest;
};

export type MapillaryOptions = {
  accessToken?: string;
  imageSize?: string;
  bbox?: [number, number, number, number] | null;
  metadataDir?: string | null;
  metadataFile?: string | null;
  imageSubdir?: string;
  metadata?: unknown | null;
};

export type JobConfig = {
  provider?: string;
  mapillary?: MapillaryOptions;
  inputPaths: string[];
  inlinePanoids: string;
  outputDir: string;
  sourceSizeMode?: string;
  zoom: number;
  resizeWidth?: number | null;
  resizeHeight?: number | null;
  workers: number;
  autoWorkers?: boolean;
  overwrite: boolean;
  metadataRetries: number;
  tileRetries: number;
  requestTimeoutSecs: number;
  jpegQuality: number;
  saveDepthMaps?: boolean;
  namingTemplate: string;
  proxyUrl?: string | null;
};

export type ConfigArgs = {
  config: JobConfig;
};

export type PreflightArgs = {
  config: JobConfig;
  onWorkers?: boolean;
};

export type StartArgs = {
  config: JobConfig;
  startToken?: string | null;
};

export type RetryArgs = {
  config: JobConfig;
  jobId: string;
  retryCategories?: string[];
  fromOutputFolder?: boolean;
  startToken?: string | null;
};

export type JobIdArgs = {
  jobId: string;
};

export type ManifestPathArgs = {
  manifestPath: string;
};

export type PathArgs = {
  path: string;
};

export type WriteTextArgs = {
  path: string;
  contents: string;
};

export type WorkspaceArgs = {
  root: string;
  name: string;
};

export type StorageCheckArgs = {
  path: string;
  mode: string;
};

export type DatasetFilter = {
  query: string;
  status: string;
  depthMapStatus: string;
  missingOnly: boolean;
};

export type DatasetBrowseRequest = {
  manifestPath: string;
  filter: DatasetFilter;
  page: number;
  pageSize: number;
};

export type DatasetBrowseRequestArgs = {
  request: DatasetBrowseRequest;
};

export type DatasetSelectionExportRequest = {
  manifestPath: string;
  filter: DatasetFilter;
  destinationPath?: string | null;
};

export type DatasetSelectionExportRequestArgs = {
  request: DatasetSelectionExportRequest;
};

export type AreaSelectionExportRow = {
  panoId: string;
  lat: number;
  lng: number;
  year?: number | null;
  month?: number | null;
  day?: number | null;
  source: string;
  status: string;
  message: string;
};

export type AreaSelectionExportRequest = {
  outputPath: string;
  destinationPath?: string | null;
  rows: AreaSelectionExportRow[];
};

export type AreaSelectionExportRequestArgs = {
  request: AreaSelectionExportRequest;
};

export type AreaRetryExportRequest = {
  outputPath: string;
  destinationDir?: string | null;
};

export type AreaRetryExportRequestArgs = {
  request: AreaRetryExportRequest;
};

export type ServerUrlArgs = {
  serverUrl: string;
};

export type AreaJobArgs = {
  jobId: string;
  serverUrl: string;
};

export type AreaPointInput = {
  lat: number;
  lng: number;
};

export type AreaMetadataOptions = {
  outdoorOnly: boolean;
  searchType: string;
};

export type AreaDateFilter = {
  from: string;
  to: string;
};

export type AreaMetadataFilters = {
  date: AreaDateFilter;
  copyright: string;
  sampleSize: number;
};

export type AreaMetadataRequest = {
  strategy?: string | null;
  boundsCoordinates: AreaPointInput[];
  crawlingDistanceMeters: number;
  options: AreaMetadataOptions;
  filters: AreaMetadataFilters;
  seedPoints?: AreaPointInput[] | null;
  outputDir?: string | null;
};

export type AreaStartArgs = {
  request: AreaMetadataRequest;
  serverUrl: string;
};

export type AreaUpdateArgs = {
  jobId: string;
  request: AreaMetadataRequest;
  serverUrl: string;
};

export type AreaMoveArgs = {
  jobId: string;
  toIndex?: number | null;
  serverUrl: string;
};

export type AreaSaveArgs = {
  jobId: string;
  serverUrl: string;
  outputDir: string;
};

export type DiagnosticsService = {
  reachable: boolean;
  healthOk: boolean;
  versionOk: boolean;
  name: string;
  version: string;
  buildId: string;
  features: string[];
  areaMetadataSupported: boolean;
  warnings: string[];
};

export type DiagnosticsJobSummary = {
  jobId: string;
  kind: string;
  state: string;
  stage: string;
  startedAtMillis?: number | null;
  finishedAtMillis?: number | null;
  total: number;
  queued: number;
  completed: number;
  success: number;
  exists: number;
  failed: number;
  noStreetview: number;
  noMetadata: number;
  bytesWritten: number;
  bytesPerSecond: number;
  imagesPerMinute: number;
  inFlightWorkers: number;
  lastCancelCheckMillis?: number | null;
  outputDirPresent: boolean;
  manifestPathPresent: boolean;
  checkpointPathPresent: boolean;
  recentErrors: string[];
};

export type DiagnosticsError = {
  source: string;
  message: string;
  timestampMillis?: number | null;
};

export type DiagnosticsFileRef = {
  label: string;
  pathHint: string;
  sizeBytes?: number | null;
  modifiedAtMillis?: number | null;
};

export type DiagnosticsFiles = {
  logs: DiagnosticsFileRef[];
  manifests: DiagnosticsFileRef[];
  checkpoints: DiagnosticsFileRef[];
  runSummaries: DiagnosticsFileRef[];
  failedLists: DiagnosticsFileRef[];
};

export type DiagnosticsExportRequest = {
  service?: DiagnosticsService | null;
  jobs: DiagnosticsJobSummary[];
  recentErrors: DiagnosticsError[];
  files: DiagnosticsFiles;
  hiddenServerUrls: string[];
  uiContext: unknown;
};

export type DiagnosticsExportRequestArgs = {
  request: DiagnosticsExportRequest;
};

export type ControllerPortArgs = {
  controllerPort: number;
};

export type StopWorkerArgs = {
  controllerPort: number;
  serverUrl?: string | null;
};

export type StartWorkerNodeRequest = {
  serverUrl: string;
  pairingCode: string;
  nodeName: string;
  workers: number;
  proxyPort: number;
  controllerPort: number;
};

export type StartWorkerNodeRequestArgs = {
  request: StartWorkerNodeRequest;
};

export type EnsureLocalServiceArgs = {
  controllerPort?: number | null;
  proxyPort?: number | null;
  pairingCode?: string | null;
};

export type StartControllerArgs = {
  pairingCode: string;
  controllerPort: number;
  proxyPort?: number | null;
};

export type PairingCheckArgs = {
  serverUrl: string;
  pairingCode: string;
};

export type DistributedJobArgs = {
  serverUrl: string;
  jobId: string;
};

export type DistributedJobsArgs = {
  serverUrl: string;
  limit?: number | null;
};

export type WorkerPausedArgs = {
  serverUrl: string;
  nodeId: string;
  paused?: boolean;
  pairingCode?: string | null;
};

export type CreateSessionArgs = {
  config: JobConfig;
  serverUrl: string;
  name?: string | null;
  pairingCode?: string | null;
  startToken?: string | null;
};

export type CancelSessionArgs = {
  serverUrl: string;
  jobId: string;
  pairingCode?: string | null;
};

export type DialogFilter = {
  name: string;
  extensions: string[];
};

export type OpenDialogOptions = {
  directory?: boolean | null;
  multiple?: boolean | null;
  defaultPath?: string | null;
  title?: string | null;
  filters?: DialogFilter[] | null;
};

export type OpenDialogArgs = {
  options?: OpenDialogOptions | null;
};

export type SaveDialogOptions = {
  defaultPath?: string | null;
  title?: string | null;
  filters?: DialogFilter[] | null;
};

export type SaveDialogArgs = {
  options?: SaveDialogOptions | null;
};

export const FINAL_JOB_STATES: readonly JobState[] = ['completed', 'cancelled', 'failed'];

export const ACTIVE_JOB_STATES: readonly JobState[] = ['queued', 'running', 'cancelling'];

export type ControllerJobState = 'queued' | 'running' | 'completed' | 'completed_with_errors' | 'failed' | 'cancelled' | 'interrupted';

export const FINISHED_CONTROLLER_JOB_STATES: readonly ControllerJobState[] = ['completed', 'completed_with_errors', 'failed', 'cancelled'];

export type ListedWorkerState = 'idle' | 'running' | 'paused' | 'offline';

export const LISTED_WORKER_STATES: readonly ListedWorkerState[] = ['idle', 'running', 'paused', 'offline'];

export type ProjectRunState = 'prepared' | 'running' | 'completed' | 'completed_with_errors' | 'cancelled' | 'failed' | 'interrupted';

export const FINISHED_PROJECT_RUN_STATES: readonly ProjectRunState[] = ['completed', 'completed_with_errors', 'cancelled', 'failed', 'interrupted'];

/** Every command the page may invoke: the arguments it sends and the reply it gets. */
export interface Commands {
  get_app_version: { args: NoArgs; reply: AppVersion };
  open_path: { args: OpenPathArgs; reply: null };
  open_external_url: { args: OpenUrlArgs; reply: null };
  open_diagnostics_folder: { args: NoArgs; reply: null };
  show_main_window: { args: NoArgs; reply: null };
  reset_start_window: { args: NoArgs; reply: null };
  reveal_start_window: { args: NoArgs; reply: null };
  configure_start_window: { args: NoArgs; reply: null };
  sync_download_progress: { args: SyncProgressArgs; reply: null };
  dismiss_progress_overlay: { args: NoArgs; reply: null };
  metadata_progress: { args: NoArgs; reply: MetadataProgress };
  cancel_metadata: { args: NoArgs; reply: null };
  load_mapillary_token: { args: NoArgs; reply: string | null };
  save_mapillary_token: { args: TokenArgs; reply: null };
  metadata_request: { args: MetadataRequestArgs; reply: MetadataReplies[keyof MetadataReplies] };
  parse_panoids: { args: ConfigArgs; reply: InputSummary };
  preflight_download: { args: PreflightArgs; reply: JobPreview };
  start_download: { args: StartArgs; reply: string };
  resume_download: { args: StartArgs; reply: string };
  retry_failed: { args: RetryArgs; reply: string };
  get_job_snapshot: { args: JobIdArgs; reply: JobStatus };
  list_download_jobs: { args: NoArgs; reply: JobList };
  cancel_job: { args: JobIdArgs; reply: null };
  verify_output: { args: ManifestPathArgs; reply: VerificationReport };
  get_verification_progress: { args: ManifestPathArgs; reply: VerificationProgress };
  read_preview_image: { args: PathArgs; reply: string };
  get_image_projection: { args: PathArgs; reply: string };
  read_text_file: { args: PathArgs; reply: string };
  write_text_file: { args: WriteTextArgs; reply: null };
  ensure_workspace: { args: WorkspaceArgs; reply: string };
  default_workspace_root: { args: NoArgs; reply: string };
  list_project_directory: { args: PathArgs; reply: DirectoryEntry[] };
  validate_worker_storage_path: { args: StorageCheckArgs; reply: StoragePathCheck };
  browse_dataset_manifest: { args: DatasetBrowseRequestArgs; reply: DatasetBrowseResponse };
  export_dataset_selection: { args: DatasetSelectionExportRequestArgs; reply: DatasetSelectionExport };
  export_area_selection: { args: AreaSelectionExportRequestArgs; reply: AreaSelectionExportReply };
  export_area_retry_candidates: { args: AreaRetryExportRequestArgs; reply: AreaRetryExportReply };
  list_area_metadata_jobs: { args: ServerUrlArgs; reply: AreaMetadataJobList };
  get_area_metadata_job: { args: AreaJobArgs; reply: AreaMetadataJob };
  start_area_metadata_job: { args: AreaStartArgs; reply: AreaMetadataJob };
  update_area_metadata_job: { args: AreaUpdateArgs; reply: AreaMetadataJob };
  move_area_metadata_job: { args: AreaMoveArgs; reply: AreaMetadataJob };
  cancel_area_metadata_job: { args: AreaJobArgs; reply: AreaMetadataJob };
  resume_area_metadata_job: { args: AreaJobArgs; reply: AreaMetadataJob };
  load_area_metadata_result: { args: AreaJobArgs; reply: AreaMetadataResult };
  save_area_metadata_result: { args: AreaSaveArgs; reply: AreaMetadataResult };
  export_diagnostics_bundle: { args: DiagnosticsExportRequestArgs; reply: DiagnosticsExportReply };
  get_node_runtime_status: { args: ControllerPortArgs; reply: NodeRuntimeStatus };
  stop_worker_node: { args: StopWorkerArgs; reply: NodeRuntimeStatus };
  stop_controller_node: { args: ControllerPortArgs; reply: NodeRuntimeStatus };
  stop_local_service: { args: NoArgs; reply: number };
  start_worker_node: { args: StartWorkerNodeRequestArgs; reply: StartWorkerNodeReply };
  ensure_local_service: { args: EnsureLocalServiceArgs; reply: NodeRuntimeStatus };
  start_controller_node: { args: StartControllerArgs; reply: NodeRuntimeStatus };
  check_service_status: { args: ServerUrlArgs; reply: ServiceCheckResult };
  check_controller_pairing: { args: PairingCheckArgs; reply: PairingCheck };
  get_distributed_job: { args: DistributedJobArgs; reply: DistributedJob };
  get_distributed_jobs: { args: DistributedJobsArgs; reply: DistributedJobList };
  get_distributed_workers: { args: ServerUrlArgs; reply: DistributedWorkerList };
  set_distributed_worker_paused: { args: WorkerPausedArgs; reply: WorkerPausedReply };
  create_session_distributed_download: { args: CreateSessionArgs; reply: string };
  cancel_session_distributed_download: { args: CancelSessionArgs; reply: DistributedJob };
  'plugin:dialog|open': { args: OpenDialogArgs; reply: string | string[] | null };
  'plugin:dialog|save': { args: SaveDialogArgs; reply: string | null };
}
