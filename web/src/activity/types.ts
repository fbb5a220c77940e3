// The dataset browser's filter (the page's own view state), and the replies of the dataset, verification and
// diagnostics commands, which are written from the server's record tables.

export type {
  DatasetBrowseResponse,
  DatasetCounts,
  DatasetRow,
  DatasetSelectionExport,
  DiagnosticsExportReply,
  VerificationReport,
} from '../shell/commands.generated';

export interface DatasetFilter {
  query: string;
  /** "all", "failed" (failed, no metadata and no imagery together) or one exact status. */
  status: string;
  depthMapStatus: string;
  missingOnly: boolean;
}

export const DEFAULT_FILTER: DatasetFilter = { query: '', status: 'all', depthMapStatus: 'all', missingOnly: false };
