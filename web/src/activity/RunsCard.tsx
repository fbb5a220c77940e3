import { useSyncExternalStore } from 'react';
import { waitingReason } from '../download/types';
import { openDialog } from '../shell/invoke';
import { parentServerPath } from '../shell/serverPath';
import { reportError } from '../shell/toasts';
import type { ActivityRoom } from './activityRoom';
import { runProgressText, runStartedText, runTitle, unnamedRunTitle } from './runList';
import { followedRuns } from './session';

/** The page's runs to pick a dataset from, a manifest chosen by path, and the runs followed on other machines. */
export function RunsCard(props: { room: ActivityRoom }) {
  const { texts: m, messages, language, imageRuns, shown, pick } = props.room;
  const unnamed = (total: number) => unnamedRunTitle(total, messages);

  const chooseManifest = async () => {
    try {
      const path = await openDialog({ defaultPath: shown?.manifestPath ?? '', filters: [{ name: 'CSV', extensions: ['csv'] }] });
      if (path) pick({ id: null, manifestPath: path, outputDir: parentServerPath(path) });
    } catch (error) {
      reportError(error);
    }
  };

  return (
    <section className="card act-runs" aria-labelledby="act-runs-title">
      <div className="act-head">
        <h2 id="act-runs-title" className="card__title">
          {m.runs}
        </h2>
        <button type="button" className="button button--quiet" onClick={() => void chooseManifest()}>
          {m.chooseManifest}
        </button>
      </div>
      {imageRuns.length === 0 && !shown && <p className="muted">{m.noRuns}</p>}
      <ul className="act-run-list">
        {imageRuns.map((task) => {
          const isShown = task.manifestPath !== '' && shown?.manifestPath === task.manifestPath;
          return (
            <li key={task.id}>
              <button
                type="button"
                className={isShown ? 'act-run act-run--shown' : 'act-run'}
                aria-pressed={isShown}
                data-run={task.id}
                data-state={task.stateKey}
                title={task.manifestPath === '' ? `${task.id} · ${m.noManifestYet}` : task.id}
                disabled={task.manifestPath === ''}
                onClick={() => pick({ id: task.id, manifestPath: task.manifestPath, outputDir: task.outputPath })}
              >
                <span className="act-run__name">{runTitle(task, unnamed(task.statistics.total))}</span>
                <span className="muted act-run__facts">
                  <span data-testid="run-started">{runStartedText(task.startedAtMillis, language)}</span> ·{' '}
                  {runProgressText(task, messages)}
                </span>
                <span className="muted act-run__folder" data-testid="run-folder" title={task.outputPath}>
                  {task.outputPath}
                </span>
                {waitingReason(task.stateKey, task.waiting) && (
                  <span className="act-run__waiting" data-testid="run-waiting">
                    {task.waiting}
                  </span>
                )}
              </button>
            </li>
          );
        })}
      </ul>
      {shown && (
        <dl className="facts act-shown">
          <dt>{m.manifest}</dt>
          <dd data-testid="shown-manifest">{shown.manifestPath}</dd>
          <dt>{m.outputFolder}</dt>
          <dd>{shown.outputDir}</dd>
        </dl>
      )}
      <FollowedRunsList room={props.room} unnamed={unnamed} />
    </section>
  );
}

/** Runs spread over another machine's workers, each with its cancel. */
function FollowedRunsList(props: { room: ActivityRoom; unnamed: (total: number) => string }) {
  const { texts: m, messages, language } = props.room;
  const states = messages.download.state as Record<string, string>;
  const remoteRuns = useSyncExternalStore(followedRuns.subscribe, followedRuns.getSnapshot);
  if (remoteRuns.length === 0) return null;
  return (
    <>
      <h3 className="act-subtitle">{m.followedRuns}</h3>
      <ul className="act-remote">
        {remoteRuns.map((remote) => (
          <li key={remote.id} data-state={remote.state} title={remote.id}>
            <div className="act-remote__run">
              <span className="act-run__name">
                {runTitle({ id: remote.id, name: remote.name, outputPath: remote.outputDir }, props.unnamed(remote.total))}
              </span>
              <span className="muted">
                {runStartedText(remote.startedAtMillis, language)} · {states[remote.state] ?? remote.state} ·{' '}
                {waitingReason(remote.state, remote.waiting) && `${messages.download.waiting} · `}
                {remote.completed}/{remote.total} · {Math.round(remote.percent)}%
              </span>
              <span className="muted act-run__folder" title={remote.outputDir}>
                {remote.outputDir}
              </span>
              {waitingReason(remote.state, remote.waiting) && (
                <span className="act-run__waiting" data-testid="run-waiting">
                  {remote.waiting}
                </span>
              )}
            </div>
            {/* Only a run still going can be cancelled; one that ended, or is being cancelled, offers nothing. */}
            {['queued', 'running'].includes(remote.state) && (
              <button type="button" className="button button--quiet" onClick={() => void followedRuns.cancel(remote.id)}>
                {m.cancel}
              </button>
            )}
          </li>
        ))}
      </ul>
    </>
  );
}
