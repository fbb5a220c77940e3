import { lazy, type ReactNode, Suspense, useCallback, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { useApp, useSettings } from '../app/context';
import { DatasetPanel } from '../activity/DatasetPanel';
import { diagnosticsRequest } from '../activity/diagnostics';
import { runStartedText, runTitle } from '../activity/runList';
import { followedRuns } from '../activity/session';
import type { DiagnosticsExportReply, VerificationReport } from '../activity/types';
import { jobRunner } from '../download/session';
import { isFinalState } from '../download/types';
import { FileBrowser, type FileRoot } from '../files/FileBrowser';
import { format } from '../i18n/language';
import { errorText } from '../shell/errors';
import { invoke, openDialog } from '../shell/invoke';
import { parentServerPath } from '../shell/serverPath';
import { reportError, toasts } from '../shell/toasts';
import type { ImageRecentTask } from '../storage/recentTasks';
import { DEFAULT_CONTROLLER_URL } from '../storage/workerSetup';
import { workspaceFolder } from '../storage/workspace';
import '../activity/activity.css';
import { ViewFrame } from './ViewFrame';

const PanoramaViewer = lazy(() => import('../viewer/PanoramaViewer'));

interface ShownRun {
  id: string | null;
  manifestPath: string;
  outputDir: string;
}

/** A card whose one action sits beside its title. */
function ActionCard(props: { id: string; title: string; action: string; onAction: () => void; busy: boolean; children: ReactNode }) {
  return (
    <section className="card" aria-labelledby={props.id}>
      <div className="act-head">
        <h2 id={props.id} className="card__title">
          {props.title}
        </h2>
        <button type="button" className="button" onClick={props.onAction} disabled={props.busy}>
          {props.action}
        </button>
      </div>
      {props.children}
    </section>
  );
}

const VERIFICATION_KEYS = ['checked', 'valid', 'missing', 'corrupt', 'dimensionMismatch', 'nearBlank'] as const;

export default function ActivityView() {
  const { messages, language, settings } = useApp();
  const m = messages.activity;
  const snapshot = useSettings();
  const runner = jobRunner(settings);
  const run = useSyncExternalStore(runner.subscribe, runner.getSnapshot);
  const remoteRuns = useSyncExternalStore(followedRuns.subscribe, followedRuns.getSnapshot);

  const imageRuns = useMemo(
    () => snapshot.recentTasks.filter((task): task is ImageRecentTask => task.schemaVersion === 2 && task.kind === 'image' && task.manifestPath !== ''),
    [snapshot.recentTasks],
  );
  // Until the user picks one: the run the page follows, else the newest one that left a manifest.
  const [picked, setPicked] = useState<ShownRun | null>(null);
  const shown: ShownRun | null =
    picked ??
    (run.status?.manifestPath
      ? { id: run.status.id, manifestPath: run.status.manifestPath, outputDir: run.status.outputDir }
      : imageRuns[0]
        ? { id: imageRuns[0].id, manifestPath: imageRuns[0].manifestPath, outputDir: imageRuns[0].outputPath }
        : null);

  const [report, setReport] = useState<VerificationReport | null>(null);
  const [verifying, setVerifying] = useState(false);
  const [datasetError, setDatasetError] = useState<string | null>(null);
  const [diagnostics, setDiagnostics] = useState<DiagnosticsExportReply | null>(null);
  const [exportingDiagnostics, setExportingDiagnostics] = useState(false);
  const [viewing, setViewing] = useState<string | null>(null);
  const closeViewer = useCallback(() => setViewing(null), []);
  // A report speaks of one manifest only.
  const shownManifest = shown?.manifestPath ?? '';
  useEffect(() => setReport(null), [shownManifest]);

  const chooseManifest = async () => {
    try {
      const path = await openDialog({ defaultPath: shown?.manifestPath ?? '', filters: [{ name: 'CSV', extensions: ['csv'] }] });
      if (path) setPicked({ id: null, manifestPath: path, outputDir: parentServerPath(path) });
    } catch (error) {
      reportError(error);
    }
  };

  const verify = async () => {
    if (!shown) {
      toasts.show('warning', m.verifyNeedsManifest);
      return;
    }
    setVerifying(true);
    try {
      const answer = await invoke('verify_output', { manifestPath: shown.manifestPath });
      setReport(answer);
      toasts.show('success', `${m.verificationCounts.valid}: ${answer.valid} / ${answer.checked}`);
    } catch (error) {
      reportError(error);
    } finally {
      setVerifying(false);
    }
  };

  const exportDiagnostics = async () => {
    setExportingDiagnostics(true);
    try {
      const request = diagnosticsRequest({
        service: null,
        serviceUrl: DEFAULT_CONTROLLER_URL,
        serviceError: null,
        areaJob: null,
        job: run.status,
        datasetError,
        controllerUrl: snapshot.workerSetup.controllerUrl,
        activeView: 'activity',
        language,
        form: snapshot.jobForm,
        recentTaskCount: snapshot.recentTasks.length,
        nowMillis: Date.now(),
      });
      const answer = await invoke('export_diagnostics_bundle', { request });
      setDiagnostics(answer);
      toasts.show('success', format(m.diagnosticsExported, { path: answer.path }));
    } catch (error) {
      reportError(error);
    } finally {
      setExportingDiagnostics(false);
    }
  };

  const copySummary = async () => {
    if (!diagnostics) return;
    try {
      await navigator.clipboard.writeText(diagnostics.summary);
      toasts.show('success', m.summaryCopied);
    } catch (error) {
      toasts.show('error', errorText(error));
    }
  };

  const { jobForm } = snapshot;
  const workspace = jobForm.workspaceRoot.trim() === '' ? '' : workspaceFolder(jobForm.workspaceRoot, jobForm.workspaceName);
  // The shown run's folder first: that is where what the page shows lies. The workspace is a click away.
  const fileRoots: FileRoot[] = [];
  if (shown?.outputDir && shown.outputDir !== workspace) fileRoots.push({ key: 'run', label: messages.files.runFolder, path: shown.outputDir });
  fileRoots.push({ key: 'workspace', label: messages.files.workspaceRoot, path: workspace });

  return (
    <ViewFrame id="activity">
      <div className="act-layout">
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
            {imageRuns.map((task) => (
              <li key={task.id}>
                <button
                  type="button"
                  className={shown?.manifestPath === task.manifestPath ? 'act-run act-run--shown' : 'act-run'}
                  aria-pressed={shown?.manifestPath === task.manifestPath}
                  data-run={task.id}
                  title={task.id}
                  onClick={() => setPicked({ id: task.id, manifestPath: task.manifestPath, outputDir: task.outputPath })}
                >
                  <span className="act-run__name">{runTitle(task)}</span>
                  <span className="muted act-run__facts">
                    <span data-testid="run-started">{runStartedText(task.startedAtMillis, language)}</span> ·{' '}
                    {(messages.download.state as Record<string, string>)[task.stateKey] ?? task.stateKey} · {task.statistics.success}/
                    {task.statistics.total}
                  </span>
                  <span className="muted act-run__folder" data-testid="run-folder" title={task.outputPath}>
                    {task.outputPath}
                  </span>
                </button>
              </li>
            ))}
          </ul>
          {shown && (
            <dl className="facts act-shown">
              <dt>{m.manifest}</dt>
              <dd data-testid="shown-manifest">{shown.manifestPath}</dd>
              <dt>{m.outputFolder}</dt>
              <dd>{shown.outputDir}</dd>
            </dl>
          )}
          {remoteRuns.length > 0 && (
            <>
              <h3 className="act-subtitle">{m.followedRuns}</h3>
              <ul className="act-remote">
                {remoteRuns.map((remote) => (
                  <li key={remote.id} data-state={remote.state} title={remote.id}>
                    <div className="act-remote__run">
                      <span className="act-run__name">{runTitle({ id: remote.id, name: remote.name, outputPath: remote.outputDir })}</span>
                      <span className="muted">
                        {runStartedText(remote.startedAtMillis, language)} ·{' '}
                        {remote.state === 'cancelling' ? m.cancelling : remote.state} · {remote.completed}/{remote.total} ·{' '}
                        {Math.round(remote.percent)}%
                      </span>
                      <span className="muted act-run__folder" title={remote.outputDir}>
                        {remote.outputDir}
                      </span>
                    </div>
                    <button
                      type="button"
                      className="button button--quiet"
                      disabled={!['queued', 'running'].includes(remote.state)}
                      onClick={() => void followedRuns.cancel(remote.id)}
                    >
                      {m.cancel}
                    </button>
                  </li>
                ))}
              </ul>
            </>
          )}
        </section>

        <DatasetPanel
          manifestPath={shown?.manifestPath ?? ''}
          outputDir={shown?.outputDir ?? ''}
          refreshKey={run.status && isFinalState(run.status.state) ? run.status.id : null}
          onOpenImage={setViewing}
          onError={setDatasetError}
        />

        <div className="act-side">
          <ActionCard id="act-verify-title" title={m.verification} action={m.verify} onAction={() => void verify()} busy={verifying}>
            {report && (
              <dl className="act-counters act-verify">
                {VERIFICATION_KEYS.map((key) => (
                  <div key={key} data-count={key}>
                    <dt>{m.verificationCounts[key]}</dt>
                    <dd>{report[key]}</dd>
                  </div>
                ))}
              </dl>
            )}
          </ActionCard>

          <ActionCard
            id="act-diag-title"
            title={m.diagnostics}
            action={m.exportDiagnostics}
            onAction={() => void exportDiagnostics()}
            busy={exportingDiagnostics}
          >
            <p className="muted">{m.diagnosticsHint}</p>
            {diagnostics && (
              <div className="act-diag">
                <code data-testid="diagnostics-path">{diagnostics.path}</code>
                <p className="act-mono">{diagnostics.summary}</p>
                <button type="button" className="button button--quiet" onClick={() => void copySummary()}>
                  {m.copySummary}
                </button>
              </div>
            )}
          </ActionCard>
        </div>
      </div>

      <FileBrowser roots={fileRoots} onOpenViewer={setViewing} />

      {viewing && (
        <Suspense fallback={null}>
          <PanoramaViewer path={viewing} onClose={closeViewer} />
        </Suspense>
      )}
    </ViewFrame>
  );
}
