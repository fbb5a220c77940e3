import { useId, useState, useSyncExternalStore } from 'react';
import { useApp } from '../app/context';
import { runTarget } from '../download/session';
import { format } from '../i18n/language';
import { localControllerUrl } from '../nodes/nodeStatus';
import { ControllerCodeNotice } from '../nodes/PairingNotice';
import { FINISHED_PROJECT_RUN_STATES } from '../shell/commands.generated';
import { invoke } from '../shell/invoke';
import { DownloadRuns } from './DownloadRuns';
import type { DownloadEntry, Session } from './project';
import {
  cancelProjectRun,
  type DownloadRequest,
  entryPlace,
  followProjectDownload,
  runPlace,
  runProjectDownload,
  type StartedRun,
} from './projectDownload';
import type { ProjectRoom } from './projectRoom';

const FINISHED_RUN_STATES: readonly string[] = FINISHED_PROJECT_RUN_STATES;

/** The run being followed: its name as typed, the state it last showed, and what a cancel of it needs. */
export function useDownloadDraft() {
  const [downloadName, setDownloadName] = useState('');
  const [downloadState, setDownloadState] = useState<string | null>(null);
  const [activeRun, setActiveRun] = useState<StartedRun | null>(null);
  return { downloadName, setDownloadName, downloadState, setDownloadState, activeRun, setActiveRun };
}

export type DownloadDraft = ReturnType<typeof useDownloadDraft>;

/** Downloads of the open revision: a new run, the state of the one followed, and the recorded runs. */
export function DownloadCard(props: { room: ProjectRoom; session: Session; draft: DownloadDraft }) {
  const { room, session } = props;
  const { store, texts: m, attempt, busy } = room;
  const { downloadName, setDownloadName, downloadState, setDownloadState, activeRun, setActiveRun } = props.draft;
  const { settings } = useApp();
  const id = useId();

  const localController = localControllerUrl(settings.getSnapshot().workerSetup.controllerPort);
  const downloadDeps = {
    localController,
    invoke,
    run: store.run.bind(store),
    sleep: (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
    onStatus: (status: { state: string }) => setDownloadState(status.state),
    onStarted: setActiveRun,
  };

  // A new run goes where the Download view's run target points.
  const place = () => runPlace(runTarget.getSnapshot(), settings.getSnapshot().workerSetup);
  // Subscribed so that the line naming where runs go follows a target chosen meanwhile.
  const target = useSyncExternalStore(runTarget.subscribe, runTarget.getSnapshot);
  const runsAt = place();

  /** A new run of the open revision, or another go at a recorded run (`follow` watches one still running). */
  const startProjectDownload = (request: DownloadRequest | { kind: 'follow'; entry: DownloadEntry }) =>
    attempt(async () => {
      setDownloadState('preparing');
      setActiveRun(null);
      try {
        const state =
          request.kind === 'follow'
            ? await followProjectDownload(downloadDeps, request.entry.id, request.entry.jobId ?? '', entryPlace(request.entry, place()))
            : await runProjectDownload(
                downloadDeps,
                settings.getSnapshot().jobForm,
                request,
                request.entry ? entryPlace(request.entry, place()) : place(),
              );
        setDownloadState(state);
      } catch (error) {
        setDownloadState(null);
        throw error;
      }
    });

  const downloadRunning = downloadState !== null && !FINISHED_RUN_STATES.includes(downloadState);

  return (
    <section className="pv-card">
      <h2>{m.downloadTitle}</h2>
      <div className="pv-row pv-row--end">
        <div className="pv-field pv-grow">
          <label htmlFor={id}>{m.downloadName}</label>
          <input
            id={id}
            placeholder={m.downloadNameHint}
            value={downloadName}
            onChange={(e) => setDownloadName(e.target.value)}
          />
        </div>
        <button
          type="button"
          className="pv-primary"
          disabled={busy || downloadRunning}
          // Left blank, the run takes the name of its folder (run-0001, ...), so the list and the disk agree.
          onClick={() => startProjectDownload({ kind: 'start', name: downloadName.trim() })}
        >
          {m.startDownload}
        </button>
      </div>
      <p className="muted" data-testid="download-target">
        {runsAt.mode === 'local' ? m.runsHere : format(m.runsOnController, { url: runsAt.serverUrl })}
      </p>
      {target.kind === 'controller' && <ControllerCodeNotice />}
      {downloadState && <p data-testid="download-state" data-state={downloadState}>{format(m.downloadState, { state: downloadState })}</p>}
      {downloadRunning && activeRun && (
        <button type="button" onClick={() => attempt(() => cancelProjectRun(invoke, activeRun))}>{m.cancelDownload}</button>
      )}
      <DownloadRuns
        runs={session.manifest.downloads ?? []}
        localController={localController}
        disabled={busy || downloadRunning}
        texts={m}
        onRun={startProjectDownload}
      />
    </section>
  );
}
