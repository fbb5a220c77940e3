import { useEffect, useState } from 'react';
import { useApp } from '../app/context';
import { invoke } from '../shell/invoke';
import { madeWorkspaceFolder, WORKSPACE_EXPORTS_FOLDER } from '../storage/workspace';
import { AreaFields, type AreaForm } from './AreaFields';
import { PROJECT_CRAWLING_DISTANCE_M, readAreaSettings } from './fetchRequest';
import type { DrawMode } from './PointsMap';
import type { ProjectStore, Session } from './project';
import { type ProjectRoom, saveTextFile, splitFolder } from './projectRoom';
import { checkRing, REGION_FILE_NAME, regionFileText, type RegionMode, type Ring } from './region';
import { RegionEditor } from './RegionEditor';

/** The drawn region and the area settings: an area project is created from them, and a fetch reads them too. */
export function useAreaDraft(store: ProjectStore, session: Session | null, crawlingDistance = PROJECT_CRAWLING_DISTANCE_M) {
  const [regionMode, setRegionMode] = useState<RegionMode>('map-rectangle');
  const [region, setRegion] = useState<Ring | null>(null);
  const [area, setArea] = useState<AreaForm>({ crawlingDistance: String(crawlingDistance), outdoorOnly: true, includeHistory: false });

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

  return { regionMode, setRegionMode, region, setRegion, area, setArea };
}

export type AreaDraft = ReturnType<typeof useAreaDraft>;

/** What the map draws in the chosen region mode (nothing while the region is typed or loaded). */
export function drawModeOf(mode: RegionMode): DrawMode {
  return mode === 'map-rectangle' ? 'rectangle' : mode === 'map-polygon' ? 'polygon' : null;
}

/** The region an area project was created over, or null when it has none that reads. */
export function sessionRegion(session: Session | null): Ring | null {
  try {
    return session?.manifest.boundsCoordinates ? checkRing(session.manifest.boundsCoordinates) : null;
  } catch {
    return null;
  }
}

export function AreaProjectCard(props: { room: ProjectRoom; draft: AreaDraft; folder: string; chinese: boolean }) {
  const { room, draft, folder } = props;
  const { store, texts: m, attempt, busy } = room;
  const { region, area } = draft;
  const { settings } = useApp();

  const createAreaProject = () =>
    attempt(async () => {
      if (!region) return;
      const areaSettings = readAreaSettings(area, m.crawlingDistance);
      const form = settings.getSnapshot().jobForm;
      await store.run('session_create', {
        ...splitFolder(folder.trim()),
        workspaceDir: undefined,
        provider: form.provider,
        boundsCoordinates: region,
        ...areaSettings,
        workers: form.workers,
        timeoutSecs: form.requestTimeoutSecs,
        retries: form.metadataRetries,
      });
    });

  // The open project keeps its region; without one it goes to the workspace, which is made first, so that the
  // proposed path can be taken as it stands (a project folder typed but not created yet does not exist).
  const saveRegion = () =>
    attempt(async () => {
      if (!region) return;
      const target =
        room.state.session?.workspaceDir ??
        (await madeWorkspaceFolder(invoke, settings.getSnapshot().jobForm, WORKSPACE_EXPORTS_FOLDER)) ??
        folder.trim();
      await saveTextFile(room, target, REGION_FILE_NAME, regionFileText(region, new Date()));
    });

  return (
    <section className="pv-card">
      <h2>{m.areaProjectTitle}</h2>
      <RegionEditor
        mode={draft.regionMode}
        onMode={draft.setRegionMode}
        region={region}
        onRegion={draft.setRegion}
        chinese={props.chinese}
        texts={m}
      />
      <AreaFields value={area} onChange={draft.setArea} texts={m} />
      <div className="pv-row">
        <button type="button" className="pv-primary" disabled={!region || !folder.trim() || busy} onClick={createAreaProject}>
          {m.createArea}
        </button>
        <button type="button" disabled={!region} onClick={saveRegion}>{m.saveRegion}</button>
      </div>
    </section>
  );
}
