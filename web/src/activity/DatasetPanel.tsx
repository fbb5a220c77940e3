import { useEffect, useState, useSyncExternalStore } from 'react';
import { useMessages } from '../app/context';
import { format } from '../i18n/language';
import { formatBytes } from '../shell/bytes';
import { describeError } from '../shell/errors';
import { invoke, saveDialog } from '../shell/invoke';
import { joinServerPath, parentServerPath } from '../shell/serverPath';
import { reportError, toasts } from '../shell/toasts';
import { DatasetBrowser } from './datasetBrowser';
import type { DatasetBrowseResponse, DatasetRow } from './types';

const STATUSES = ['success', 'exists', 'failed', 'no_metadata', 'no_streetview'] as const;
const DEPTH_STATUSES = ['saved', 'missing', 'error', 'disabled'] as const;

function Counters(props: { response: DatasetBrowseResponse }) {
  const m = useMessages().activity;
  const { counts, filteredRows } = props.response;
  const shown: [keyof typeof m.counters, number][] = [
    ['rows', filteredRows],
    ['success', counts.success + counts.existing],
    ['failed', counts.failed + counts.noMetadata + counts.noStreetview],
    ['missingFiles', counts.missingFiles],
    ['depthSaved', counts.depthSaved],
  ];
  return (
    <dl className="act-counters">
      {shown.map(([key, value]) => (
        <div key={key} data-counter={key}>
          <dt>{m.counters[key]}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function Row(props: { row: DatasetRow; onOpen: (path: string) => void }) {
  const m = useMessages().activity;
  const { row } = props;
  const statusLabel = (m.statuses as Record<string, string>)[row.status] ?? row.status;
  const date = [row.year, row.month].filter((part) => part !== '').join('-');
  // Only rows that claim an image can open one; a claimed image that is gone is flagged instead.
  const hasImage = row.status === 'success' || row.status === 'exists';
  return (
    <tr data-panoid={row.panoid} data-status={row.status}>
      <td className="muted">{row.index + 1}</td>
      <td className="act-mono">{row.panoid}</td>
      <td>
        <span className={`act-status act-status--${row.status}`}>{statusLabel}</span>
        {row.error && <div className="muted act-row-error">{row.error}</div>}
      </td>
      <td className="act-mono">{row.lat && row.lon ? `${row.lat}, ${row.lon}` : ''}</td>
      <td>{date}</td>
      <td className="act-mono act-file" title={row.absolutePath}>
        {row.filename}
      </td>
      <td>{row.fileSize === null ? '' : formatBytes(row.fileSize)}</td>
      <td>
        {hasImage && row.exists && (
          <button type="button" className="button button--quiet" onClick={() => props.onOpen(row.absolutePath)}>
            {m.open}
          </button>
        )}
        {hasImage && !row.exists && (
          <span className="act-warning" data-testid="row-file-missing">
            {m.fileMissing}
          </span>
        )}
      </td>
    </tr>
  );
}

/** One download manifest, browsed page by page with a filter, and its filtered rows exported. */
export function DatasetPanel(props: {
  manifestPath: string;
  outputDir: string;
  /** Changes when the files behind the manifest may have changed (its run has ended): the page is asked again. */
  refreshKey: string | null;
  onOpenImage: (path: string) => void;
  onError: (error: string | null) => void;
}) {
  const messages = useMessages();
  const m = messages.activity;
  const [browser] = useState(() => new DatasetBrowser(invoke));
  const state = useSyncExternalStore(browser.subscribe, browser.getSnapshot);
  const [exporting, setExporting] = useState(false);
  const { onError } = props;

  useEffect(() => {
    if (props.manifestPath !== '') browser.open(props.manifestPath);
  }, [browser, props.manifestPath, props.refreshKey]);
  useEffect(() => () => browser.dispose(), [browser]);
  useEffect(() => onError(state.error), [onError, state.error]);

  const exportSelection = async () => {
    const folder = props.outputDir || state.response?.outputDir || parentServerPath(props.manifestPath);
    setExporting(true);
    try {
      const destinationPath = await saveDialog({
        defaultPath: joinServerPath(folder, 'dataset-selection.csv'),
        filters: [{ name: 'CSV', extensions: ['csv'] }],
      });
      if (!destinationPath) return;
      const written = await invoke('export_dataset_selection', {
        request: { manifestPath: state.manifestPath, filter: state.filter, destinationPath },
      });
      toasts.show('success', format(m.exported, { count: written.count, csv: written.csv }));
    } catch (error) {
      reportError(error);
    } finally {
      setExporting(false);
    }
  };

  const { response, filter } = state;
  return (
    <section className="card act-dataset" aria-labelledby="act-dataset-title" data-busy={state.busy}>
      <div className="act-head">
        <h2 id="act-dataset-title" className="card__title">
          {m.dataset}
        </h2>
        <button type="button" className="button button--quiet" onClick={() => browser.refresh()} disabled={props.manifestPath === ''}>
          {m.refresh}
        </button>
        <button type="button" className="button" onClick={() => void exportSelection()} disabled={!response || exporting}>
          {m.exportSelection}
        </button>
      </div>
      {props.manifestPath === '' && <p className="muted">{m.noManifest}</p>}
      {state.error && <p className="act-error">{describeError(state.error, messages.errors)}</p>}
      {props.manifestPath !== '' && (
        <div className="act-filters">
          <label>
            <span>{m.search}</span>
            <input
              className="input"
              name="query"
              placeholder={m.searchPlaceholder}
              value={filter.query}
              onChange={(event) => browser.setQuery(event.target.value)}
            />
          </label>
          <label>
            <span>{m.status}</span>
            <select className="select" name="status" value={filter.status} onChange={(event) => browser.setFilter({ status: event.target.value })}>
              <option value="all">{m.all}</option>
              {STATUSES.map((status) => (
                <option key={status} value={status}>
                  {m.statuses[status]}
                </option>
              ))}
            </select>
          </label>
          <label>
            <span>{m.depthMapStatus}</span>
            <select
              className="select"
              name="depthMapStatus"
              value={filter.depthMapStatus}
              onChange={(event) => browser.setFilter({ depthMapStatus: event.target.value })}
            >
              <option value="all">{m.all}</option>
              {DEPTH_STATUSES.map((status) => (
                <option key={status} value={status}>
                  {m.depthStatuses[status]}
                </option>
              ))}
            </select>
          </label>
          <label className="act-check">
            <input type="checkbox" checked={filter.missingOnly} onChange={(event) => browser.setFilter({ missingOnly: event.target.checked })} />
            <span>{m.missingOnly}</span>
          </label>
        </div>
      )}
      {response && (
        <>
          <Counters response={response} />
          {response.rows.length === 0 ? (
            <p className="muted">{m.noRows}</p>
          ) : (
            <div className="act-table-wrap">
              <table className="act-table">
                <thead>
                  <tr>
                    <th>{m.columns.index}</th>
                    <th>{m.columns.panoid}</th>
                    <th>{m.columns.status}</th>
                    <th>{m.columns.position}</th>
                    <th>{m.columns.date}</th>
                    <th>{m.columns.file}</th>
                    <th>{m.columns.size}</th>
                    <th />
                  </tr>
                </thead>
                <tbody>
                  {response.rows.map((row) => (
                    <Row key={row.index} row={row} onOpen={props.onOpenImage} />
                  ))}
                </tbody>
              </table>
            </div>
          )}
          <div className="act-pager">
            <button type="button" className="button button--quiet" disabled={response.page <= 1} onClick={() => browser.setPage(response.page - 1)}>
              {m.previous}
            </button>
            <span className="muted" data-testid="dataset-page">
              {format(m.page, { page: response.page, pages: response.pageCount })}
            </span>
            <button
              type="button"
              className="button button--quiet"
              disabled={response.page >= response.pageCount}
              onClick={() => browser.setPage(response.page + 1)}
            >
              {m.next}
            </button>
          </div>
        </>
      )}
    </section>
  );
}
