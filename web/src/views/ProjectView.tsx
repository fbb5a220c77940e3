import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { useApp } from '../app/context';
import { AreaProjectCard, drawModeOf, sessionRegion, useAreaDraft } from '../metadata/AreaProjectCard';
import { AssistantCard, useAssistantDraft } from '../metadata/AssistantCard';
import { DownloadCard, useDownloadDraft } from '../metadata/DownloadCard';
import { ImportCard, useImportDraft } from '../metadata/ImportCard';
import { PointsMap } from '../metadata/PointsMap';
import { ProjectStore } from '../metadata/project';
import { ProjectFolderCard } from '../metadata/ProjectFolderCard';
import { useProjectRoom } from '../metadata/projectRoom';
import { ProjectStatus } from '../metadata/ProjectStatus';
import { RecordsCard } from '../metadata/RecordsCard';
import { SessionCard, useProjectName } from '../metadata/SessionCard';
import { StepsCard, useStepsDraft } from '../metadata/StepsCard';
import { useRemoteLock } from '../metadata/useRemoteLock';
import { invoke } from '../shell/invoke';
import { KEYS } from '../storage/keys';
import { ViewFrame } from './ViewFrame';
import '../metadata/project.css';

export default function ProjectView() {
  const { values, language, messages, settings } = useApp();
  const m = messages.project;
  const [store] = useState(() => new ProjectStore(invoke, (dir) => values.writeText(KEYS.metadataSession, dir)));
  const state = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const session = state.session;
  const room = useProjectRoom(store, state, m);
  const [folder, setFolder] = useState(
    () => values.readText(KEYS.pendingProject) ?? values.readText(KEYS.metadataSession) ?? '',
  );

  useEffect(() => {
    if (folder.trim() !== '') room.attempt(() => store.open(folder.trim()));
    return () => store.dispose();
    // Opens the project the start page or the last visit left, once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Every card's drafts are kept here, so that a remote lock that comes and goes finds them (and a followed run) as
  // they were.
  const name = useProjectName(session);
  const area = useAreaDraft(store, session);
  const importDraft = useImportDraft();
  const steps = useStepsDraft();
  const download = useDownloadDraft();
  const assistant = useAssistantDraft();
  const chinese = language === 'zh';
  // One region object while neither changes: the map redraws its layers whenever it is handed another.
  const region = useMemo(() => area.region ?? sessionRegion(session), [area.region, session]);

  const locked = useRemoteLock(settings.getSnapshot().workerSetup.controllerPort);
  if (locked) {
    return (
      <ViewFrame id="metadata">
        <p className="pv-error" role="alert" data-testid="remote-lock">{m.remoteLocked}</p>
      </ViewFrame>
    );
  }

  return (
    <ViewFrame id="metadata">
      <div className="pv-layout">
        <div className="pv-side">
          <ProjectFolderCard room={room} folder={folder} onFolder={setFolder} />
          <AreaProjectCard room={room} draft={area} folder={folder} chinese={chinese} />
          <ProjectStatus room={room} />
          {!session ? (
            <p className="muted">{m.noProject}</p>
          ) : (
            <>
              <SessionCard room={room} session={session} name={name} area={area.area} region={area.region} />
              <ImportCard room={room} session={session} folder={folder} draft={importDraft} />
              <StepsCard room={room} session={session} draft={steps} />
              <DownloadCard room={room} session={session} draft={download} />
              <AssistantCard room={room} session={session} draft={assistant} />
            </>
          )}
        </div>

        <div className="pv-main">
          <PointsMap
            values={values}
            region={region}
            points={state.preview?.hitPoints ?? state.points}
            outline={state.preview?.bufferGeometry}
            draw={{ mode: drawModeOf(area.regionMode), chinese, onShape: area.setRegion, onRefused: room.showError }}
          />
          {session && <RecordsCard room={room} session={session} />}
        </div>
      </div>
    </ViewFrame>
  );
}
