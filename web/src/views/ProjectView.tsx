import { useEffect, useId, useState, useSyncExternalStore } from 'react';
import { useApp } from '../app/context';
import { format } from '../i18n/language';
import { COLUMN_TARGETS, columnMapForRequest, type ColumnMap, suggestColumnMap } from '../metadata/columns';
import { flowFileName, flowFileText, makeFlow, readFlow, type Step } from '../metadata/flow';
import { type DrawMode, PointsMap } from '../metadata/PointsMap';
import { assistantText } from '../metadata/assistant';
import {
  fetchFields,
  PROJECT_CRAWLING_DISTANCE_M,
  projectFetchRegion,
  readCrawlingDistance,
  startControllerForFetch,
} from '../metadata/fetchRequest';
import { type DownloadEntry, ProjectStore, revisionChoices, type Session } from '../metadata/project';
import { runTarget } from '../download/session';
import {
  cancelProjectRun,
  type DownloadRequest,
  entryPlace,
  followProjectDownload,
  runPlace,
  runProjectDownload,
  type StartedRun,
} from '../metadata/projectDownload';
import { checkRing, REGION_FILE_NAME, regionFileText, type RegionMode, type Ring } from '../metadata/region';
import { AreaFields, type AreaForm } from '../metadata/AreaFields';
import { DownloadRuns } from '../metadata/DownloadRuns';
import { RegionEditor } from '../metadata/RegionEditor';
import { TaskProgress } from '../metadata/TaskProgress';
import { StepEditor } from '../metadata/StepEditor';
import { useRemoteLock } from '../metadata/useRemoteLock';
import { fillSteps, keepOffered, type OperationField } from '../metadata/steps';
import { invoke, openDialog, saveDialog } from '../shell/invoke';
import { errorText } from '../shell/errors';
import { KEYS } from '../storage/keys';
import { ViewFrame } from './ViewFrame';
import '../metadata/project.css';

const IMPORT_EXTENSIONS = ['json', 'jsonl', 'csv', 'geojson', 'txt'];
const FINISHED_RUN_STATES = ['completed', 'completed_with_errors', 'cancelled', 'failed', 'interrupted'];

function splitFolder(path: string): { parentDir: string; name: string } {
  const trimmed = path.replace(/[\\/]+$/, '');
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return { parentDir: cut > 0 ? trimmed.slice(0, cut) : '/', name: trimmed.slice(cut + 1) };
}

function sessionRegion(session: Session | null): Ring | null {
  try {
    return session?.manifest.boundsCoordinates ? checkRing(session.manifest.boundsCoordinates) : null;
  } catch {
    return null;
  }
}

export default function ProjectView() {
  const { values, language, messages, settings } = useApp();
  const m = messages.project;
  const [store] = useState(() => new ProjectStore(invoke, (dir) => values.writeText(KEYS.metadataSession, dir)));
  const state = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const session = state.session;
  const [folder, setFolder] = useState(
    () => values.readText(KEYS.pendingProject) ?? values.readText(KEYS.metadataSession) ?? '',
  );
  const [projectName, setProjectName] = useState('');
  const [importPath, setImportPath] = useState('');
  const [columns, setColumns] = useState<string[]>([]);
  const [columnMap, setColumnMap] = useState<ColumnMap>({});
  const [steps, setSteps] = useState<Step[]>([]);
  const [resultName, setResultName] = useState('');
  const [localError, setLocalError] = useState<string | null>(null);
  const [regionMode, setRegionMode] = useState<RegionMode>('map-rectangle');
  const [region, setRegion] = useState<Ring | null>(null);
  const [area, setArea] = useState<AreaForm>({ crawlingDistance: String(PROJECT_CRAWLING_DISTANCE_M), outdoorOnly: true, includeHistory: false });
  const [flowName, setFlowName] = useState('');
  const [downloadName, setDownloadName] = useState('');
  const [downloadState, setDownloadState] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [assistant, setAssistant] = useState<string | null>(null);
  const [activeRun, setActiveRun] = useState<StartedRun | null>(null);
  const ids = { folder: useId(), name: useId(), importFile: useId(), resultName: useId(), flowName: useId(), downloadName: useId() };
  const chinese = language === 'zh';
  const drawMode: DrawMode = regionMode === 'map-rectangle' ? 'rectangle' : regionMode === 'map-polygon' ? 'polygon' : null;

  const attempt = (work: () => Promise<unknown>) => {
    setLocalError(null);
    setNotice(null);
    // The store shows the errors of the actions it runs; only local refusals are shown from here.
    void work().catch((error) => {
      if (!store.getSnapshot().error) setLocalError(errorText(error));
    });
  };

  useEffect(() => {
    if (folder.trim() !== '') attempt(() => store.open(folder.trim()));
    return () => store.dispose();
    // Opens the project the start page or the last visit left, once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => setProjectName(session?.manifest.name ?? ''), [session?.manifest.name]);

  // An opened project brings its own area settings into the form (later replies leave the user's edits alone).
  useEffect(() => {
    const source = store.getSnapshot().session?.manifest.source;
    if (!source || source.kind !== 'area') return;
    setArea({
      crawlingDistance: String(source.crawlingDistanceMeters ?? PROJECT_CRAWLING_DISTANCE_M),
      outdoorOnly: source.outdoorOnly ?? true,
      includeHistory: source.includeHistory ?? false,
    });
  }, [store, session?.workspaceDir]);

  const editSteps = (next: Step[]) => {
    setSteps(next);
    store.stepsEdited(next);
  };

  const createAreaProject = () =>
    attempt(async () => {
      if (!region) return;
      const distance = readCrawlingDistance(area.crawlingDistance, m.crawlingDistance);
      const form = settings.getSnapshot().jobForm;
      await store.run('session_create', {
        ...splitFolder(folder.trim()),
        workspaceDir: undefined,
        provider: form.provider,
        boundsCoordinates: region,
        crawlingDistanceMeters: distance,
        outdoorOnly: area.outdoorOnly,
        includeHistory: area.includeHistory,
        workers: form.workers,
        timeoutSecs: form.requestTimeoutSecs,
        retries: form.metadataRetries,
      });
    });

  const fetchMetadata = () =>
    attempt(async () => {
      if (!session) return;
      const { jobForm, workerSetup } = settings.getSnapshot();
      const fields = fetchFields(jobForm, workerSetup, {
        crawlingDistanceMeters: readCrawlingDistance(area.crawlingDistance, m.crawlingDistance),
        outdoorOnly: area.outdoorOnly,
        includeHistory: area.includeHistory,
      });
      const bounds = projectFetchRegion(region, session.summary.count ?? 0, session.manifest.source);
      if (bounds) fields.boundsCoordinates = bounds;
      // A Street View fetch is an area job of the local controller service, which must be up first.
      if (session.manifest.provider === 'google') await startControllerForFetch(workerSetup, m.controllerNotStarted);
      await store.run('session_fetch', fields);
    });

  const copyForAssistant = () =>
    attempt(async () => {
      if (!session) return;
      const text = assistantText(session, state.operations);
      setAssistant(text);
      try {
        await navigator.clipboard.writeText(text);
        setNotice(m.copied);
      } catch {
        // Without clipboard access (a plain-http page on another machine) the text stays shown for a manual copy.
        setNotice(m.copyManually);
      }
    });

  const writeFile = async (defaultPath: string, contents: string) => {
    const path = await saveDialog({ defaultPath });
    if (!path) return;
    await invoke('write_text_file', { path, contents });
    setNotice(format(m.saved, { path }));
  };

  const saveRegion = () =>
    attempt(async () => {
      if (region) await writeFile(REGION_FILE_NAME, regionFileText(region, new Date()));
    });

  const saveFlow = () =>
    attempt(async () => {
      const provider = session?.manifest.provider === 'google' ? 'google' : 'mapillary';
      const flow = makeFlow(flowName, '', provider, state.operationModules, fillSteps(steps, state.operations));
      await writeFile(flowFileName(flow.name), flowFileText(flow));
    });

  const loadFlow = () =>
    attempt(async () => {
      const path = await openDialog({ filters: [{ name: 'flow', extensions: ['json'] }] });
      if (!path) return;
      const flow = readFlow(await invoke<string>('read_text_file', { path }));
      // Operation modules are code: one named by a flow file from elsewhere runs only when the user agrees.
      const loaded = store.getSnapshot().operationModules;
      const fresh = flow.operationModules.filter((module) => !loaded.includes(module));
      if (fresh.length > 0 && !window.confirm(format(m.confirmModules, { modules: fresh.join('\n') }))) return;
      setFlowName(flow.name);
      await store.setOperationModules(flow.operationModules);
      editSteps(flow.steps);
    });

  // A shape is copied into the project once per chosen file; steps name the project's copy.
  const [shapes] = useState(() => new Map<string, string>());
  const chooseShape = async (field: OperationField): Promise<string | null> => {
    try {
      const path = await openDialog({ filters: [{ name: 'shape', extensions: field.extensions ?? ['shp', 'zip', 'geojson', 'json'] }] });
      if (!path || !session) return null;
      const known = shapes.get(path);
      if (known) return known;
      const answer = await store.run<{ shapePath: string }>('session_shape_load', { workspaceDir: session.workspaceDir, path });
      shapes.set(path, answer.shapePath);
      return answer.shapePath;
    } catch (error) {
      if (!store.getSnapshot().error) setLocalError(errorText(error));
      return null;
    }
  };

  const changeModules = (modules: string[]) =>
    attempt(async () => {
      const offered = await store.setOperationModules(modules);
      editSteps(keepOffered(steps, offered));
    });

  const downloadDeps = {
    invoke,
    run: <T,>(action: string, fields: Record<string, unknown>) => store.run<T>(action, fields),
    sleep: (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
    onStatus: (status: { state: string }) => setDownloadState(status.state),
    onStarted: setActiveRun,
  };

  /** A new run of the open revision, or another go at a recorded run (`follow` watches one still running). */
  // A new run goes where the Download view's run target points.
  const place = () => runPlace(runTarget.getSnapshot(), settings.getSnapshot().workerSetup);
  // Subscribed so that the line naming where runs go follows a target chosen meanwhile.
  useSyncExternalStore(runTarget.subscribe, runTarget.getSnapshot);
  const runsAt = place();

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

  const readColumns = () =>
    attempt(async () => {
      const answer = await store.run<{ columns: string[] }>('session_file_columns', {
        workspaceDir: session?.workspaceDir ?? folder,
        path: importPath,
      });
      setColumns(answer.columns);
      setColumnMap(suggestColumnMap(answer.columns));
    });

  const importFile = () =>
    attempt(async () => {
      const { parentDir, name } = splitFolder(session?.workspaceDir ?? folder);
      const isImportProject = session?.manifest.source?.kind === 'import' || (session?.summary.count ?? 0) === 0;
      const request: Record<string, unknown> = {
        workspaceDir: session && isImportProject ? session.workspaceDir : '',
        parentDir,
        name,
        provider: session?.manifest.provider ?? 'mapillary',
        inputPaths: [importPath],
      };
      const map = columnMapForRequest(columnMap);
      if (map) request.columnMap = map;
      await store.run('session_import', request);
    });

  const process = () =>
    attempt(async () => {
      if (!session) return;
      const filled = fillSteps(steps, state.operations);
      await store.run('session_process', { revision: session.revision, name: resultName.trim() || undefined, steps: filled });
    });

  const openRevision = (revision: string) =>
    attempt(() => store.run('session_inspect', { workspaceDir: session?.workspaceDir, revision }));
  const openPage = (page: number) =>
    attempt(() => store.run('session_inspect', { workspaceDir: session?.workspaceDir, revision: session?.revision, page }));

  const currentResult = session?.manifest.revisions?.find((revision) => revision.id === session.revision);
  const rows = session?.page.rows ?? [];
  const rowKeys = rows.length > 0 ? Object.keys(rows[0]).slice(0, 8) : [];
  const busy = state.busy !== null;
  const downloadRunning = downloadState !== null && !FINISHED_RUN_STATES.includes(downloadState);
  const locked = useRemoteLock(settings.getSnapshot().workerSetup.controllerPort);
  if (locked) {
    return (
      <ViewFrame id="metadata">
        <p className="pv-error" role="alert" data-testid="remote-lock">{m.remoteLocked}</p>
      </ViewFrame>
    );
  }
  const progress = state.progress;

  return (
    <ViewFrame id="metadata">
      <div className="pv-layout">
        <div className="pv-side">
          <section className="pv-card">
            <h2>{m.projectTitle}</h2>
            <div className="pv-field">
              <label htmlFor={ids.folder}>{m.folder}</label>
              <div className="pv-row">
                <input id={ids.folder} className="pv-grow" name="project-folder" value={folder} onChange={(e) => setFolder(e.target.value)} />
                <button
                  type="button"
                  onClick={() =>
                    attempt(async () => {
                      const chosen = await openDialog({ directory: true, title: m.folder });
                      if (chosen) setFolder(chosen);
                    })
                  }
                >
                  {m.choose}
                </button>
              </div>
            </div>
            <div className="pv-row">
              <button type="button" disabled={!folder.trim()} onClick={() => attempt(() => store.open(folder.trim()))}>
                {m.open}
              </button>
              <button
                type="button"
                disabled={!folder.trim()}
                onClick={() =>
                  attempt(() => store.run('session_create', { ...splitFolder(folder.trim()), provider: settings.getSnapshot().jobForm.provider, kind: 'project', workspaceDir: undefined }))
                }
              >
                {m.create}
              </button>
            </div>
          </section>

          <section className="pv-card">
            <h2>{m.areaProjectTitle}</h2>
            <RegionEditor
              mode={regionMode}
              onMode={setRegionMode}
              region={region}
              onRegion={setRegion}
              chinese={chinese}
              texts={m}
            />
            <AreaFields value={area} onChange={setArea} texts={m} />
            <div className="pv-row">
              <button type="button" className="pv-primary" disabled={!region || !folder.trim() || busy} onClick={createAreaProject}>
                {m.createArea}
              </button>
              <button type="button" disabled={!region} onClick={saveRegion}>{m.saveRegion}</button>
            </div>
          </section>

          {(busy || state.error || localError || notice) && (
            <section className="pv-card pv-status" role="status">
              {state.busy && state.busy !== 'session_inspect' && (
                <TaskProgress action={state.busy} progress={progress} onCancel={() => void store.cancel()} texts={m} />
              )}
              {(state.error || localError) && <p className="pv-error">{state.error ?? localError}</p>}
              {notice && <p className="pv-notice">{notice}</p>}
            </section>
          )}

          {!session ? (
            <p className="muted">{m.noProject}</p>
          ) : (
            <>
              <section className="pv-card">
                <div className="pv-row pv-row--end">
                  <div className="pv-field pv-grow">
                    <label htmlFor={ids.name}>{m.name}</label>
                    <input id={ids.name} aria-label={m.name} value={projectName} onChange={(e) => setProjectName(e.target.value)} />
                  </div>
                  <button type="button" disabled={!projectName.trim()} onClick={() => attempt(() => store.run('session_rename', { name: projectName.trim() }))}>
                    {m.rename}
                  </button>
                </div>
                {session.manifest.source?.kind !== 'import' && (
                  <div className="pv-row">
                    <button type="button" className="pv-primary" disabled={busy} onClick={fetchMetadata}>
                      {m.fetchMetadata}
                    </button>
                  </div>
                )}
                <p className="pv-summary">
                  {m.provider}: {session.manifest.provider} · <strong data-testid="record-count">{session.summary.count ?? 0}</strong> {m.records} · {m.uniqueImages}:{' '}
                  {session.summary.uniqueImages ?? 0} · {m.sequences}: {session.summary.sequenceCount ?? 0}
                  {session.summary.timeRange && ` · ${m.timeRange}: ${session.summary.timeRange.start} – ${session.summary.timeRange.end}`}
                </p>
                <label className="pv-field">
                  <span>{m.revision}</span>
                  <select name="revision" value={session.revision} onChange={(e) => openRevision(e.target.value)}>
                    {revisionChoices(session).map((revision) => (
                      <option key={revision.id} value={revision.id}>
                        {revision.id === 'raw' ? m.rawLatest : revision.name ? `${revision.name} (${revision.id})` : revision.id}
                      </option>
                    ))}
                  </select>
                </label>
                {currentResult && (
                  <RenameResult
                    key={currentResult.id}
                    initial={currentResult.name ?? ''}
                    label={m.renameResult}
                    onRename={(name) => attempt(() => store.run('result_rename', { revision: currentResult.id, name }))}
                  />
                )}
              </section>

              <section className="pv-card">
                <h2>{m.importTitle}</h2>
                <div className="pv-field">
                  <label htmlFor={ids.importFile}>{m.importFile}</label>
                  <div className="pv-row">
                    <input id={ids.importFile} className="pv-grow" value={importPath} onChange={(e) => setImportPath(e.target.value)} />
                    <button
                      type="button"
                      onClick={() =>
                        attempt(async () => {
                          const chosen = await openDialog({ title: m.importFile, filters: [{ name: 'metadata', extensions: IMPORT_EXTENSIONS }] });
                          if (chosen) setImportPath(chosen);
                        })
                      }
                    >
                      {m.choose}
                    </button>
                  </div>
                </div>
                <div className="pv-row">
                  <button type="button" disabled={!importPath.trim()} onClick={readColumns}>{m.readColumns}</button>
                </div>
                {columns.length > 0 && (
                  <fieldset className="pv-columns">
                    <legend>{m.columnMap}</legend>
                    {COLUMN_TARGETS.map(([target]) => (
                      <label key={target} className="pv-field">
                        <span>{target}</span>
                        <select
                          name={`column-${target}`}
                          value={columnMap[target] ?? ''}
                          onChange={(e) => setColumnMap({ ...columnMap, [target]: e.target.value })}
                        >
                          <option value="">{m.noColumn}</option>
                          {columns.map((column) => <option key={column}>{column}</option>)}
                        </select>
                      </label>
                    ))}
                  </fieldset>
                )}
                <div className="pv-row">
                  <button type="button" className="pv-primary" disabled={!importPath.trim() || busy} onClick={importFile}>{m.importAction}</button>
                </div>
              </section>

              <section className="pv-card">
                <h2>{m.steps}</h2>
                <fieldset className="pv-modules">
                  <legend>{m.modules}</legend>
                  {state.operationModules.map((module) => (
                    <div className="pv-row" key={module}>
                      <code>{module}</code>
                      <button type="button" onClick={() => changeModules(state.operationModules.filter((other) => other !== module))}>
                        {m.removeStep}
                      </button>
                    </div>
                  ))}
                  <button
                    type="button"
                    onClick={() =>
                      attempt(async () => {
                        const path = await openDialog({ filters: [{ name: 'python', extensions: ['py'] }] });
                        if (path) changeModules([...new Set([...state.operationModules, path])]);
                      })
                    }
                  >
                    {m.addModule}
                  </button>
                </fieldset>
                <StepEditor
                  steps={steps}
                  operations={state.operations}
                  language={language}
                  texts={m}
                  onChange={editSteps}
                  onChoosePath={chooseShape}
                />
                {state.preview && <p data-testid="preview-count">{format(m.previewCount, { after: String(state.preview.after) })}</p>}
                {state.previewError && <p className="pv-error">{state.previewError}</p>}
                <div className="pv-row pv-row--end">
                  <div className="pv-field pv-grow">
                    <label htmlFor={ids.resultName}>{m.resultName}</label>
                    <input id={ids.resultName} value={resultName} onChange={(e) => setResultName(e.target.value)} />
                  </div>
                  <button type="button" className="pv-primary" disabled={steps.length === 0 || busy} onClick={process}>{m.process}</button>
                </div>
                <div className="pv-row pv-row--end">
                  <div className="pv-field pv-grow">
                    <label htmlFor={ids.flowName}>{m.flowName}</label>
                    <input id={ids.flowName} value={flowName} onChange={(e) => setFlowName(e.target.value)} />
                  </div>
                  <button type="button" disabled={steps.length === 0} onClick={saveFlow}>{m.saveFlow}</button>
                  <button type="button" onClick={loadFlow}>{m.loadFlow}</button>
                </div>
              </section>
              <section className="pv-card">
                <h2>{m.downloadTitle}</h2>
                <div className="pv-row pv-row--end">
                  <div className="pv-field pv-grow">
                    <label htmlFor={ids.downloadName}>{m.downloadName}</label>
                    <input
                      id={ids.downloadName}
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
                {downloadState && <p data-testid="download-state" data-state={downloadState}>{format(m.downloadState, { state: downloadState })}</p>}
                {downloadRunning && activeRun && (
                  <button type="button" onClick={() => attempt(() => cancelProjectRun(invoke, activeRun))}>{m.cancelDownload}</button>
                )}
                <DownloadRuns
                  runs={session.manifest.downloads ?? []}
                  disabled={busy || downloadRunning}
                  texts={m}
                  onRun={startProjectDownload}
                />
              </section>
              <section className="pv-card">
                <h2>{m.assistantTitle}</h2>
                <div className="pv-row">
                  <button type="button" onClick={copyForAssistant}>{m.copyAssistant}</button>
                </div>
                {assistant !== null && <textarea className="pv-assistant" readOnly value={assistant} data-testid="assistant-text" rows={8} />}
              </section>
            </>
          )}
        </div>

        <div className="pv-main">
          <PointsMap
            values={values}
            region={region ?? sessionRegion(session)}
            points={state.preview?.hitPoints ?? state.points}
            outline={state.preview?.bufferGeometry}
            draw={{ mode: drawMode, chinese, onShape: setRegion, onRefused: setLocalError }}
          />
          {session && (
            <section className="pv-card">
              <table className="pv-rows">
                <thead>
                  <tr>{rowKeys.map((key) => <th key={key}>{key}</th>)}</tr>
                </thead>
                <tbody>
                  {rows.map((row, index) => (
                    <tr key={index}>{rowKeys.map((key) => <td key={key}>{cellText(row[key])}</td>)}</tr>
                  ))}
                </tbody>
              </table>
              <div className="pv-row">
                <button type="button" disabled={session.page.number <= 1 || busy} onClick={() => openPage(session.page.number - 1)}>
                  {m.previous}
                </button>
                <span>{format(m.page, { page: String(session.page.number), pages: String(session.page.totalPages) })}</span>
                <button
                  type="button"
                  disabled={session.page.number >= session.page.totalPages || busy}
                  onClick={() => openPage(session.page.number + 1)}
                >
                  {m.next}
                </button>
              </div>
            </section>
          )}
        </div>
      </div>
    </ViewFrame>
  );
}

/** A record's value in the table; nested values (a Graph API geometry) are shown as JSON. */
function cellText(value: unknown): string {
  if (value === null || value === undefined) return '';
  return typeof value === 'object' ? JSON.stringify(value) : String(value);
}

function RenameResult(props: { initial: string; label: string; onRename: (name: string) => void }) {
  const [name, setName] = useState(props.initial);
  return (
    <div className="pv-row">
      <input aria-label={props.label} value={name} onChange={(e) => setName(e.target.value)} />
      <button type="button" disabled={!name.trim()} onClick={() => props.onRename(name.trim())}>{props.label}</button>
    </div>
  );
}
