import type { DatasetFilter } from '../shell/commands.generated';

// The records of the dataset, verification and diagnostics commands, written from the server's record tables.

export type {
  DatasetBrowseResponse,
  DatasetCounts,
  DatasetFilter,
  DatasetRow,
  DatasetSelectionExport,
  DiagnosticsExportReply,
  VerificationReport,
} from '../shell/commands.generated';

/**
 * The filter a dataset opens with. Its status and depth-map status "all" let every row through; a status may also be
 * "failed" (failed, no metadata and no imagery together) or one exact status.
 */
export const DEFAULT_FILTER: DatasetFilter = { query: '', status: 'all', depthMapStatus: 'all', missingOnly: false };
