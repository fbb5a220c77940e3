import { useEffect, useState, useSyncExternalStore } from 'react';
import { useApp, useSettings } from '../app/context';
import { format } from '../i18n/language';
import { ColumnMapFields } from '../metadata/ColumnMapFields';
import { columnMapForRequest, type ColumnMap, suggestColumnMap } from '../metadata/columns';
import type { Step } from '../metadata/flow';
import {
  fetchFields,
  QUICK_CRAWLING_DISTANCE_M,
  quickFetchFileName,
  readCrawlingDistance,
  startControllerForFetch,
} from '../metadata/fetchRequest';
import { type DrawMode, PointsMap } from '../metadata/PointsMap';
import { ProjectStore } from '../metadata/project';
import type { MetadataQuickResult as QuickResult } from '../shell/commands.generated';
import type { RegionMode, Ring } from '../metadata/region';
import { AreaFields, type AreaForm } from '../metadata/AreaFields';
import { RegionEditor } from '../metadata/RegionEditor';
import { TaskProgress } from '../metadata/TaskProgress';
import { readLaunchMode } from '../storage/launch';
import { StepEditor } from '../metadata/StepEditor';
import { useRemoteLock } from '../metadata/useRemoteLock';
import { fillSteps } from '../metadata/steps';
import { errorText } from '../shell/errors';
import { fileUrl, invoke, openDialog, saveDialog } from '../shell/invoke';
import { joinServerPath } from '../shell/serverPath';
import { workspaceFolder } from '../storage/workspace';
import { collectedPoints, collectTarget } from '../metadata/collected';
import { ViewFrame } from './ViewFrame';
import '../metadata/project.css';

const INPUT_EXTENSIONS = ['json', 'jsonl', 'csv', 'geojson', 'txt'];

function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut > 0 ? path.slice(0, cut) : '/';
}

/** "{first input name}-{suffix}.json" beside the first input. */
export function quickOutputPath(input: string, suffix: string): string {
  const cut = Math.max(input.lastIndexOf('/'), input.lastIndexOf('\\'));
  const base = input.slice(cut + 1).replace(/\.[^.]*$/, '') || 'metadata';
  return `${input.slice(0, cut + 1)}${base}-${suffix}.json`;
}

// In project mode the local controller is started the first time this view is shown in the page's life, so a
// Street View collection finds it ready.
let controllerStartedForArea = false;


/** The records of a written file as map points; a file that is not a JSON array shows none. */
async function filePoints(path: string): Promise<[number, number][]> {
  const response = await fetch(fileUrl(path));
  if (!response.ok) return [];
  try {
    return collectedPoints(JSON.parse(await response.text()));
  } catch {
    return [];
  }
}

export default function AreaView() {
  const { messages, language, settings, values } = useApp();
  const { jobForm } = useSettings();
  const m = messages.project;
  const [store] = useState(() => new ProjectStore(invoke));
  const state = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const [inputsText, setInputsText] = useState('');
  const [columns, setColumns] = useState<string[]>([]);
  const [columnMap, setColumnMap] = useState<ColumnMap>({});
  const [steps, setSteps] = useState<Step[]>([]);
  const [result, setResult] = useState<QuickResult | null>(null);
  const [points, setPoints] = useState<[number, number][]>([]);
  const [localError, setLocalError] = useState<string | null>(null);
  const [regionMode, setRegionMode] = useState<RegionMode>('map-rectangle');
  const [region, setRegion] = useState<Ring | null>(null);
  const [area, setArea] = useState<AreaForm>({ crawlingDistance: String(QUICK_CRAWLING_DISTANCE_M), outdoorOnly: true, includeHistory: false });
  const chinese = language === 'zh';
  const drawMode: DrawMode = regionMode === 'map-rectangle' ? 'rectangle' : regionMode === 'map-polygon' ? 'polygon' : null;
  const inputs = inputsText.split('\n').map((line) => line.trim()).filter(Boolean);
  const workspaceDir = jobForm.workspaceRoot.trim() || (inputs[0] ? folderOf(inputs[0]) : '');

  useEffect(() => {
    void store.loadOperations(jobForm.provider);
    return () => store.dispose();
  }, [store, jobForm.provider]);

  useEffect(() => {
    if (controllerStartedForArea || readLaunchMode(values) !== 'project' || jobForm.provider !== 'google') return;
    controllerStartedForArea = true;
    void startControllerForFetch(settings.getSnapshot().workerSetup, m.controllerNotStarted).catch(() => undefined);
    // Once per page life, whatever changes later.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const attempt = (work: () => Promise<unknown>) => {
    setLocalError(null);
    void work().catch((error) => {
      if (!store.getSnapshot().error) setLocalError(errorText(error));
    });
  };

  const readColumns = (path: string) =>
    store.run('session_file_columns', { workspaceDir, path }).then((answer) => {
      setColumns(answer.columns);
      setColumnMap(suggestColumnMap(answer.columns));
    });

  /** Runs a quick action into a chosen file, then hands that file to the download form. */
  const runQuick = (action: 'quick_export' | 'quick_process', suffix: string) =>
    attempt(async () => {
      const filled = action === 'quick_process' ? fillSteps(steps, state.operations) : undefined;
      const outputPath = await saveDialog({ defaultPath: quickOutputPath(inputs[0], suffix) });
      if (!outputPath) return;
      const request: Record<string, unknown> = { workspaceDir, provider: jobForm.provider, inputPaths: inputs, outputPath };
      const map = columnMapForRequest(columnMap);
      if (map) request.columnMap = map;
      if (filled) {
        request.columnMap = map ?? {};
        request.steps = filled;
        request.format = 'json';
      }
      await handOver(await store.run(action, request));
    });

  /** A tool's output file becomes the download form's only input and the next input of these tools. */
  const handOver = async (answer: QuickResult) => {
    setResult(answer);
    setPoints([]);
    void filePoints(answer.outputPath).then(setPoints, () => undefined);
    setInputsText(answer.outputPath);
    settings.setJobForm({ ...settings.getSnapshot().jobForm, inputPaths: [answer.outputPath], inlinePanoids: '' });
    await readColumns(answer.outputPath);
  };

  /**
   * Collects the region's metadata into a chosen JSON file, which becomes the input of the other tools. The file is
   * proposed in the workspace's metadata folder, made first so that the proposal can be taken as it stands.
   */
  const collect = () =>
    attempt(async () => {
      if (!region) return;
      const { jobForm: form, workerSetup } = settings.getSnapshot();
      const fields = fetchFields(form, workerSetup, {
        crawlingDistanceMeters: readCrawlingDistance(area.crawlingDistance, m.crawlingDistance),
        outdoorOnly: area.outdoorOnly,
        includeHistory: area.includeHistory,
      });
      let folder = workspaceDir;
      if (form.workspaceRoot.trim() !== '') {
        await invoke('ensure_workspace', { root: form.workspaceRoot, name: form.workspaceName });
        folder = joinServerPath(workspaceFolder(form.workspaceRoot.trim(), form.workspaceName), 'metadata');
      }
      const fileName = quickFetchFileName(new Date());
      const typed = await saveDialog({
        title: m.collectFileTitle,
        defaultPath: folder ? joinServerPath(folder, fileName) : fileName,
        filters: [{ name: 'JSON', extensions: ['json'] }],
      });
      if (!typed) return;
      const target = collectTarget(typed, folder);
      if ('refused' in target) throw new Error(target.refused === 'otherFormat' ? m.collectNotJson : m.collectNeedsFullPath);
      const outputPath = target.path;
      if (form.provider === 'google') await startControllerForFetch(workerSetup, m.controllerNotStarted);
      const answer = await store.run('quick_fetch', {
        ...fields,
        workspaceDir: workspaceDir || folderOf(outputPath),
        provider: form.provider,
        boundsCoordinates: region,
        outputPath,
      });
      await handOver(answer);
    });

  const busy = state.busy !== null;
  const locked = useRemoteLock(settings.getSnapshot().workerSetup.controllerPort);
  if (locked) {
    return (
      <ViewFrame id="area">
        <p className="pv-error" role="alert" data-testid="remote-lock">{m.remoteLocked}</p>
      </ViewFrame>
    );
  }
  const progress = state.progress;

  return (
    <ViewFrame id="area">
      <div className="pv-layout">
      <div className="pv-side pv-quick">
        <section className="pv-card">
          <h2>{m.collectTitle}</h2>
          <RegionEditor mode={regionMode} onMode={setRegionMode} region={region} onRegion={setRegion} chinese={chinese} texts={m} />
          <AreaFields value={area} onChange={setArea} texts={m} />
          <div className="pv-row">
            <button type="button" className="pv-primary" disabled={!region || busy} onClick={collect}>{m.collectAction}</button>
          </div>
          <p className="muted pv-hint">{m.collectHint}</p>
        </section>

        <section className="pv-card">
          <h2>{m.filesTitle}</h2>
          <label className="pv-field">
            <span>{m.inputFiles}</span>
            <textarea name="quick-inputs" value={inputsText} onChange={(e) => setInputsText(e.target.value)} rows={3} />
          </label>
          <div className="pv-row">
            <button
              type="button"
              onClick={() =>
                attempt(async () => {
                  const chosen = await openDialog({ multiple: true, filters: [{ name: 'metadata', extensions: INPUT_EXTENSIONS }] });
                  if (chosen.length > 0) setInputsText([...inputs, ...chosen].join('\n'));
                })
              }
            >
              {m.choose}
            </button>
            <button type="button" disabled={inputs.length === 0 || busy} onClick={() => attempt(() => readColumns(inputs[0]))}>
              {m.readColumns}
            </button>
          </div>
          <ColumnMapFields columns={columns} columnMap={columnMap} onChange={setColumnMap} legend={m.columnMap} noColumn={m.noColumn} />
          <div className="pv-row">
            <button type="button" className="pv-primary" disabled={inputs.length === 0 || busy} onClick={() => runQuick('quick_export', 'export')}>
              {m.exportAction}
            </button>
          </div>
        </section>

        <section className="pv-card">
          <h2>{m.steps}</h2>
          <StepEditor steps={steps} operations={state.operations} language={language} texts={m} onChange={setSteps} />
          <div className="pv-row">
            <button
              type="button"
              className="pv-primary"
              disabled={inputs.length === 0 || steps.length === 0 || busy}
              onClick={() => runQuick('quick_process', 'processed')}
            >
              {m.processAction}
            </button>
          </div>
        </section>
      </div>
      <div className="pv-main">
        <PointsMap values={values} region={region} points={points} draw={{ mode: drawMode, chinese, onShape: setRegion, onRefused: setLocalError }} />
        {(busy || state.error || localError || result) && (
          <section className="pv-card pv-status" role="status">
            {busy && (
              <TaskProgress action={state.busy ?? ''} progress={progress} onCancel={() => void store.cancel()} texts={m} />
            )}
            {result && !busy && (
              <>
                <p data-testid="quick-result">{format(m.written, { count: String(result.count), path: result.outputPath })}</p>
                <p>{m.handedOver} <a href="#/download">{m.openDownload}</a></p>
              </>
            )}
            {(state.error || localError) && <p className="pv-error">{state.error ?? localError}</p>}
          </section>
        )}
      </div>
      </div>
    </ViewFrame>
  );
}
