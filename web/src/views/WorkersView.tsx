import { useEffect, useSyncExternalStore } from 'react';
import { useApp, useMessages, useSettings } from '../app/context';
import { NODE_POLL_MS } from '../nodes/nodeStatus';
import { followListedJobs } from '../download/session';
import { nodeStore } from '../nodes/session';
import { Poller } from '../shell/poller';
import type { WorkerSetup } from '../storage/workerSetup';
import '../download/download.css';
import '../nodes/workers.css';
import { ViewFrame } from './ViewFrame';
import { JobsCard } from './workers/JobsCard';
import { RecentTasksCard } from './workers/RecentTasksCard';
import { RuntimeCard } from './workers/RuntimeCard';
import { SetupCard } from './workers/SetupCard';
import { WorkersCard } from './workers/WorkersCard';

export default function WorkersView() {
  const { settings } = useApp();
  const { workerSetup: setup, recentTasks } = useSettings();
  const nodes = useSyncExternalStore(nodeStore.subscribe, nodeStore.getSnapshot);
  const m = useMessages().workers;

  useEffect(() => nodeStore.watch(setup.controllerPort), [setup.controllerPort]);
  useEffect(() => nodeStore.showLists(), []);
  // Whether the running controller takes the code in the form is said beside it, before a worker is started.
  const comparedCode = setup.nodeMode === 'controller' ? setup.pairingCode : null;
  useEffect(() => {
    nodeStore.comparePairing(comparedCode);
    return () => nodeStore.comparePairing(null);
  }, [comparedCode]);
  // Runs the page lost sight of learn from the job list how their jobs went on.
  useEffect(() => followListedJobs(settings), [settings]);
  // Another tab (or the Download view in this one) may have filed tasks meanwhile.
  useEffect(() => {
    const poller = new Poller(() => void settings.reloadRecentTasks(), NODE_POLL_MS);
    poller.start();
    return () => poller.stop();
  }, [settings]);

  const save = (next: WorkerSetup) => settings.setWorkerSetup(next);
  const edit = (patch: Partial<WorkerSetup>) => save({ ...settings.getSnapshot().workerSetup, ...patch });

  return (
    <ViewFrame id="workers">
      <div className="dl-layout wk-layout">
        <div className="wk-column">
          <SetupCard setup={setup} latest={() => settings.getSnapshot().workerSetup} nodes={nodes} edit={edit} save={save} m={m} />
          <RuntimeCard setup={setup} nodes={nodes} m={m} />
        </div>
        <div className="wk-column">
          <WorkersCard nodes={nodes} m={m} />
          <JobsCard nodes={nodes} m={m} />
          <RecentTasksCard recentTasks={recentTasks} m={m} />
        </div>
      </div>
    </ViewFrame>
  );
}
