import { useEffect, useState, useSyncExternalStore } from 'react';
import { useApp, useSettings } from '../app/context';
import { drawModeOf, useAreaDraft } from '../metadata/AreaProjectCard';
import { QUICK_CRAWLING_DISTANCE_M, startControllerForAreaOnce } from '../metadata/fetchRequest';
import { PointsMap } from '../metadata/PointsMap';
import { ProjectStore } from '../metadata/project';
import { useRemoteLock } from '../metadata/useRemoteLock';
import { invoke } from '../shell/invoke';
import { readLaunchMode } from '../storage/launch';
import { CollectCard } from './area/CollectCard';
import { QuickFilesCard } from './area/QuickFilesCard';
import { useQuickRoom } from './area/quickRoom';
import { QuickStatus } from './area/QuickStatus';
import { QuickStepsCard } from './area/QuickStepsCard';
import { ViewFrame } from './ViewFrame';
import '../metadata/project.css';

/** The Quick Start tools: collect a region's metadata, export or process metadata files, hand the result over. */
export default function AreaView() {
  const { messages, language, settings, values } = useApp();
  const { jobForm } = useSettings();
  const m = messages.project;
  const [store] = useState(() => new ProjectStore(invoke));
  const state = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const room = useQuickRoom(store, state, m, settings);
  const draft = useAreaDraft(store, null, QUICK_CRAWLING_DISTANCE_M);
  const chinese = language === 'zh';

  useEffect(() => {
    void store.loadOperations(jobForm.provider);
    return () => store.dispose();
  }, [store, jobForm.provider]);

  useEffect(() => {
    if (readLaunchMode(values) === 'project' && jobForm.provider === 'google') {
      startControllerForAreaOnce(settings.getSnapshot().workerSetup, m.controllerNotStarted);
    }
    // Asked when the view is first shown; the start itself happens once per page life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const locked = useRemoteLock(settings.getSnapshot().workerSetup.controllerPort);
  if (locked) {
    return (
      <ViewFrame id="area">
        <p className="pv-error" role="alert" data-testid="remote-lock">{m.remoteLocked}</p>
      </ViewFrame>
    );
  }

  return (
    <ViewFrame id="area">
      <div className="pv-layout">
        <div className="pv-side pv-quick">
          <CollectCard room={room} draft={draft} chinese={chinese} />
          <QuickFilesCard room={room} />
          <QuickStepsCard room={room} language={language} />
        </div>
        <div className="pv-main">
          <PointsMap
            values={values}
            region={draft.region}
            points={room.points}
            draw={{ mode: drawModeOf(draft.regionMode), chinese, onShape: draft.setRegion, onRefused: room.showError }}
          />
          <QuickStatus room={room} />
        </div>
      </div>
    </ViewFrame>
  );
}
