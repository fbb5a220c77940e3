// The replies of the dataset, verification and diagnostics commands, as the server writes them. Optional values
// arrive as null.

export interface DatasetFilter {
  query: string;
  /** "all", "failed" (failed, no metadata and no imagery together) or one exact status. */
  status: string;
  depthMapStatus: string;
  missingOnly: boolean;
}

export const DEFAULT_FILTER: DatasetFilter = { query: '', status: 'all', depthMapStatus: 'all', missingOnly: false };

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

export interface VerificationReport {
  schemaVersion: number;
  checked: number;
  valid: number;
  missing: number;
  corrupt: number;
  dimensionMismatch: number;
  nearBlank: number;
  exportedPath: string | null;
}

export interface DiagnosticsExportReply {
  path: string;
  summary: string;
  redaction: unknown;
}
