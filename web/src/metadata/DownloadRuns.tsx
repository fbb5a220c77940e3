import type { DownloadEntry } from './project';
import { type DownloadRequest, downloadActions } from './projectDownload';

export interface DownloadRunsTexts {
  runName: string;
  runFolder: string;
  revision: string;
  runState: string;
  runImages: string;
  resumeRun: string;
  retryRun: string;
  followRun: string;
}

/** The project's recorded download runs, each with the actions its recorded state allows. */
export function DownloadRuns(props: {
  runs: DownloadEntry[];
  /** This machine's controller's address: its runs are retried here. */
  localController: string;
  disabled: boolean;
  texts: DownloadRunsTexts;
  onRun: (request: DownloadRequest | { kind: 'follow'; entry: DownloadEntry }) => void;
}) {
  const t = props.texts;
  if (props.runs.length === 0) return null;
  const button = (label: string, request: Parameters<typeof props.onRun>[0]) => (
    <button type="button" disabled={props.disabled} onClick={() => props.onRun(request)}>
      {label}
    </button>
  );
  return (
    <table className="pv-runs" data-testid="download-runs">
      <thead>
        <tr>
          <th>{t.runName}</th>
          <th>{t.runFolder}</th>
          <th>{t.revision}</th>
          <th>{t.runState}</th>
          <th>{t.runImages}</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {props.runs.map((entry) => {
          const actions = downloadActions(entry, props.localController);
          const snapshot = entry.snapshot ?? {};
          const name = entry.name || entry.id;
          return (
            <tr key={entry.id} data-run={entry.id} data-state={entry.state ?? ''}>
              <td>{name}</td>
              {/* The folder under the project's images/ that the run writes into is named by its id. */}
              <td className="pv-mono" data-testid="run-folder">{entry.id}</td>
              <td>{entry.revision ?? ''}</td>
              <td>{entry.state ?? ''}</td>
              <td>{typeof snapshot.success === 'number' ? `${snapshot.success} / ${String(snapshot.total ?? '')}` : ''}</td>
              <td>
                <div className="pv-row">
                  {actions.resume && button(t.resumeRun, { kind: 'resume', name, entry })}
                  {actions.retry && button(t.retryRun, { kind: 'retry', name, entry })}
                  {actions.follow && button(t.followRun, { kind: 'follow', entry })}
                </div>
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
