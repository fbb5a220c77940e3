import { lazy, Suspense } from 'react';
import { useActivityRoom } from '../activity/activityRoom';
import { DatasetPanel } from '../activity/DatasetPanel';
import { DiagnosticsCard } from '../activity/DiagnosticsCard';
import { RunsCard } from '../activity/RunsCard';
import { VerifyCard } from '../activity/VerifyCard';
import { shownRunEnd } from '../activity/runList';
import { FileBrowser, type FileRoot } from '../files/FileBrowser';
import { workspaceFolder } from '../storage/workspace';
import '../activity/activity.css';
import { ViewFrame } from './ViewFrame';

const PanoramaViewer = lazy(() => import('../viewer/PanoramaViewer'));

export default function ActivityView() {
  const room = useActivityRoom();
  const { messages, run, shown, snapshot, viewing } = room;

  const { jobForm } = snapshot;
  const workspace = jobForm.workspaceRoot.trim() === '' ? '' : workspaceFolder(jobForm.workspaceRoot, jobForm.workspaceName);
  // The shown run's folder first: that is where what the page shows lies. The workspace is a click away.
  const fileRoots: FileRoot[] = [];
  if (shown?.outputDir && shown.outputDir !== workspace) fileRoots.push({ key: 'run', label: messages.files.runFolder, path: shown.outputDir });
  fileRoots.push({ key: 'workspace', label: messages.files.workspaceRoot, path: workspace });

  return (
    <ViewFrame id="activity">
      <div className="act-layout">
        <RunsCard room={room} />
        <DatasetPanel
          manifestPath={shown?.manifestPath ?? ''}
          outputDir={shown?.outputDir ?? ''}
          refreshKey={shownRunEnd(shown?.id ?? null, run.status, room.imageRuns)}
          onOpenImage={room.openViewer}
          onError={room.setDatasetError}
        />
        <div className="act-side">
          <VerifyCard room={room} />
          <DiagnosticsCard room={room} />
        </div>
      </div>

      <FileBrowser roots={fileRoots} onOpenViewer={room.openViewer} />

      {viewing && (
        <Suspense fallback={null}>
          <PanoramaViewer path={viewing} onClose={room.closeViewer} />
        </Suspense>
      )}
    </ViewFrame>
  );
}
