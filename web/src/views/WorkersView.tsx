import { useEffect, useId, useState, useSyncExternalStore } from 'react';
import { useApp, useMessages, useSettings } from '../app/context';
import { NumberField, OptionalNumberField, TextField } from '../download/fields';
import { format } from '../i18n/language';
import {
  type DistributedJob,
  type DistributedWorker,
  doneCount,
  joinServerUrl,
  localControllerUrl,
  NODE_POLL_MS,
} from '../nodes/nodeStatus';
import type { NodeSnapshot } from '../nodes/nodeStore';
import { nodeStore } from '../nodes/session';
import { Poller } from '../shell/poller';
import { reportError, toasts } from '../shell/toasts';
import { joinCommand, readJoinCommand } from '../storage/joinCommand';
import { randomPairingCode, type WorkerSetup } from '../storage/workerSetup';
import '../download/download.css';
import '../nodes/workers.css';
import { ViewFrame } from './ViewFrame';

type Texts = ReturnType<typeof useMessages>['workers'];

export default function WorkersView() {
  const { settings } = useApp();
  const { workerSetup: setup, recentTasks } = useSettings();
  const nodes = useSyncExternalStore(nodeStore.subscribe, nodeStore.getSnapshot);
  const m = useMessages().workers;

  useEffect(() => nodeStore.watch(setup.controllerPort), [setup.controllerPort]);
  useEffect(() => nodeStore.showLists(), []);
  // Another tab (or the Download view in this one) may have filed tasks meanwhile.
  useEffect(() => {
    const poller = new Poller(() => settings.reloadRecentTasks(), NODE_POLL_MS);
    poller.start();
    return () => poller.stop();
  }, [settings]);

  const save = (next: WorkerSetup) => settings.setWorkerSetup(next);
  const edit = (patch: Partial<WorkerSetup>) => save({ ...settings.getSnapshot().workerSetup, ...patch });

  return (
    <ViewFrame id="workers">
      <div className="dl-layout">
        <div className="wk-column">
          <SetupCard setup={setup} latest={() => settings.getSnapshot().workerSetup} nodes={nodes} edit={edit} save={save} m={m} />
          <RuntimeCard setup={setup} nodes={nodes} m={m} />
        </div>
        <div className="wk-column">
          <WorkersCard nodes={nodes} m={m} />
          <JobsCard nodes={nodes} m={m} />
          <section className="card" aria-labelledby="wk-recent-title">
            <h2 id="wk-recent-title" className="card__title">
              {m.recentTasks}
            </h2>
            {recentTasks.length === 0 && <p className="muted">{m.noRecentTasks}</p>}
            <ul className="wk-list">
              {recentTasks.slice(0, 5).map((task) => (
                <li key={task.id}>
                  <span className="wk-mono">{task.schemaVersion === 2 ? (task.name ?? task.id) : task.title}</span>
                  <span className="muted"> · {task.schemaVersion === 2 ? task.stateKey : task.state}</span>
                </li>
              ))}
            </ul>
          </section>
        </div>
      </div>
    </ViewFrame>
  );
}

function SetupCard(props: {
  setup: WorkerSetup;
  /** The setup as stored right now: a click may follow an edit whose render has not happened yet. */
  latest: () => WorkerSetup;
  nodes: NodeSnapshot;
  edit: (patch: Partial<WorkerSetup>) => void;
  save: (setup: WorkerSetup) => void;
  m: Texts;
}) {
  const { setup, nodes, edit, m } = props;
  const busy = nodes.busy;
  const worker = setup.nodeMode === 'worker';
  const [joinText, setJoinText] = useState('');
  const latest = props.latest;

  const startController = () =>
    void (latest().pairingCode.trim() === '' ? nodeStore.ensureLocalService(latest()) : nodeStore.startController(latest()));
  const startLocalWorker = () =>
    void nodeStore.startWorker(
      latest(),
      { serverUrl: localControllerUrl(latest().controllerPort), pairingCode: latest().pairingCode, nodeName: latest().nodeName, remember: false },
      props.save,
    );
  const startRemoteWorker = () =>
    void nodeStore.startWorker(
      latest(),
      { serverUrl: latest().controllerUrl, pairingCode: latest().pairingCode, nodeName: latest().nodeName, remember: true },
      props.save,
    );
  const useJoin = () => {
    try {
      const target = readJoinCommand(joinText);
      edit({ controllerUrl: target.server, pairingCode: target.code });
      setJoinText('');
    } catch (error) {
      reportError(error);
    }
  };

  return (
    <section className="card" aria-labelledby="wk-setup-title">
      <h2 id="wk-setup-title" className="card__title">
        {m.setup}
      </h2>
      <fieldset className="wk-mode">
        <legend className="dl-label">{m.mode}</legend>
        {(['controller', 'worker'] as const).map((mode) => (
          <label key={mode} className="dl-check">
            <input type="radio" name="nodeMode" value={mode} checked={setup.nodeMode === mode} onChange={() => edit({ nodeMode: mode })} />
            <span>{mode === 'controller' ? m.modeController : m.modeWorker}</span>
          </label>
        ))}
      </fieldset>

      {worker && (
        <>
          <div className="wk-row">
            <TextField label={m.pasteJoin} name="joinCommand" value={joinText} onChange={setJoinText} />
            <button type="button" className="button" onClick={useJoin} disabled={joinText.trim() === ''}>
              {m.useJoin}
            </button>
          </div>
          <TextField label={m.controllerUrl} name="controllerUrl" value={setup.controllerUrl} onChange={(value) => edit({ controllerUrl: value })} />
        </>
      )}
      {!worker && (
        <NumberField
          label={m.controllerPort}
          name="controllerPort"
          value={setup.controllerPort}
          min={1024}
          max={65535}
          onChange={(value) => edit({ controllerPort: value })}
        />
      )}
      <div className="wk-row">
        <TextField label={m.pairingCode} name="pairingCode" value={setup.pairingCode} onChange={(value) => edit({ pairingCode: value })} />
        <button type="button" className="button" onClick={() => edit({ pairingCode: randomPairingCode() })}>
          {m.randomCode}
        </button>
      </div>
      <OptionalNumberField
        label={m.proxyPort}
        name="proxyPort"
        value={setup.proxyPort}
        min={1}
        max={65535}
        placeholder=""
        onChange={(value) => edit({ proxyPort: value })}
      />
      <TextField label={m.nodeName} name="nodeName" value={setup.nodeName} onChange={(value) => edit({ nodeName: value })} />
      <NumberField label={m.maxWorkers} name="maxWorkers" value={setup.maxWorkers} min={1} max={128} onChange={(value) => edit({ maxWorkers: value })} />

      <div className="dl-row dl-actions">
        {worker ? (
          <button type="button" className="button button--primary" data-action="start-worker" onClick={startRemoteWorker} disabled={busy}>
            {m.connectWorker}
          </button>
        ) : (
          <>
            <button type="button" className="button button--primary" data-action="start-controller" onClick={startController} disabled={busy}>
              {m.startController}
            </button>
            <button type="button" className="button" data-action="start-local-worker" onClick={startLocalWorker} disabled={busy}>
              {m.startLocalWorker}
            </button>
            <button type="button" className="button" data-action="check-service" onClick={() => void nodeStore.checkService()}>
              {m.checkService}
            </button>
          </>
        )}
        <button type="button" className="button" data-action="stop-local" onClick={() => void nodeStore.stopLocalService()} disabled={busy}>
          {m.stopLocal}
        </button>
      </div>

      {!worker && <JoinCommand text={joinCommand(joinServerUrl(nodes.status, setup.controllerPort), setup.pairingCode.trim())} m={m} />}
      {worker && setup.pairedControllers.length > 0 && (
        <div>
          <h3 className="wk-subtitle">{m.pairedControllers}</h3>
          <ul className="wk-list">
            {setup.pairedControllers.map((controller) => (
              <li key={controller.url} className="wk-row">
                <span className="wk-mono">{controller.url}</span>
                <button
                  type="button"
                  className="link-button"
                  onClick={() =>
                    edit({
                      controllerUrl: controller.url,
                      pairingCode: controller.pairingCode || setup.pairingCode,
                      nodeName: controller.nodeName || setup.nodeName,
                      maxWorkers: controller.maxWorkers,
                      proxyPort: controller.proxyPort ?? setup.proxyPort,
                    })
                  }
                >
                  {m.useController}
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}

function JoinCommand(props: { text: string; m: Texts }) {
  const { m } = props;
  const id = useId();
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(props.text);
    } catch {
      // The clipboard API needs a secure origin, which a LAN address is not: copy through a selection instead.
      const field = document.getElementById(id) as HTMLInputElement | null;
      field?.select();
      if (!document.execCommand('copy')) return;
    }
    toasts.show('success', m.copied);
  };
  return (
    <div className="dl-field">
      <label htmlFor={id}>{m.joinCommand}</label>
      <div className="wk-row">
        <input id={id} className="input wk-mono" readOnly value={props.text} data-testid="join-command" />
        <button type="button" className="button" onClick={() => void copy()}>
          {m.copy}
        </button>
      </div>
      <span className="muted">{m.joinHint}</span>
    </div>
  );
}

function RuntimeCard(props: { setup: WorkerSetup; nodes: NodeSnapshot; m: Texts }) {
  const { nodes, m } = props;
  const status = nodes.status;
  let controller = m.controllerStopped;
  if (status?.controllerManaged) controller = format(m.controllerManaged, { pid: status.controllerPid ?? '' });
  else if (status?.controllerRunning) controller = m.controllerAdopted;
  return (
    <section className="card" aria-labelledby="wk-runtime-title">
      <h2 id="wk-runtime-title" className="card__title">
        {m.runtime}
      </h2>
      <dl className="facts">
        <dt>{m.controllerService}</dt>
        <dd data-testid="controller-state" data-running={status?.controllerRunning ? 'true' : 'false'}>
          {controller}
        </dd>
        <dt>{m.lanAddress}</dt>
        <dd className="wk-mono">{joinServerUrl(status, props.setup.controllerPort)}</dd>
        {nodes.serviceCheck && (
          <>
            <dt>{m.serviceCheck}</dt>
            <dd>{nodes.serviceCheck.message}</dd>
          </>
        )}
      </dl>
      <h3 className="wk-subtitle">{m.workerProcesses}</h3>
      {(status?.workers ?? []).length === 0 && <p className="muted">{m.noWorkerProcesses}</p>}
      {nodes.channel && (
        <p className="muted" data-testid="channel">
          {format(m.channel, {
            name: nodes.channel.controllerName,
            mbps: nodes.channel.megabitsPerSecond.toFixed(1),
            latency: nodes.channel.latencyMs,
          })}
        </p>
      )}
      <ul className="wk-list" data-testid="worker-processes">
        {(status?.workers ?? []).map((worker) => (
          <li key={`${worker.serverUrl}-${worker.pid}`} className="wk-row">
            <span className="wk-mono" title={worker.command}>
              {format(m.workerProcess, { name: worker.nodeName, url: worker.serverUrl, pid: worker.pid })}
            </span>
            <button
              type="button"
              className="button"
              data-action="stop-worker"
              disabled={nodes.busy}
              onClick={() => void nodeStore.stopWorker(worker.serverUrl)}
            >
              {m.stopWorker}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function workerState(worker: DistributedWorker): string {
  return typeof worker.state === 'string' ? worker.state : worker.online === false ? 'offline' : 'idle';
}

function WorkersCard(props: { nodes: NodeSnapshot; m: Texts }) {
  const { nodes, m } = props;
  const running = nodes.status?.controllerRunning ?? false;
  return (
    <section className="card" aria-labelledby="wk-workers-title">
      <div className="dl-row dl-row--spread">
        <h2 id="wk-workers-title" className="card__title">
          {m.workers}
        </h2>
        {nodes.summary && <span className="muted">{format(m.workersSummary, nodes.summary)}</span>}
      </div>
      {!running && nodes.workers.length === 0 && <p className="muted">{m.noController}</p>}
      {running && nodes.workers.length === 0 && <p className="muted">{m.noWorkers}</p>}
      {nodes.workers.length > 0 && (
        <table className="wk-table" data-testid="workers">
          <thead>
            <tr>
              <th>{m.nodeName}</th>
              <th>{m.providers}</th>
              <th>{m.current}</th>
              <th />
              <th />
            </tr>
          </thead>
          <tbody>
            {nodes.workers.map((worker) => {
              const state = workerState(worker);
              const paused = worker.paused === true || state === 'paused' || state === 'pausing';
              const metrics = worker.metrics ?? {};
              return (
                <tr key={worker.nodeId} data-node-id={worker.nodeId} data-state={state}>
                  <td>
                    <div>{worker.name ?? worker.nodeId}</div>
                    <div className="muted wk-mono">{worker.nodeId}</div>
                  </td>
                  <td>{(worker.providers ?? []).join(', ')}</td>
                  <td>
                    <div className="wk-mono">{worker.current?.panoid ?? m.idleNow}</div>
                    <div className="muted">
                      {format(m.doneCounts, { success: metrics.success ?? 0, failed: metrics.failed ?? 0 })}
                      {typeof metrics.imagesPerMinute === 'number' && ` · ${format(m.rate, { rate: metrics.imagesPerMinute.toFixed(1) })}`}
                    </div>
                  </td>
                  <td>
                    <span className={`wk-state wk-state--${state}`}>{m.workerStates[state] ?? state}</span>
                  </td>
                  <td>
                    <button
                      type="button"
                      className="button"
                      data-action={paused ? 'resume' : 'pause'}
                      disabled={nodes.pausingNode !== null}
                      onClick={() => void nodeStore.setPaused(worker.nodeId, !paused)}
                    >
                      {paused ? m.resume : m.pause}
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}

function JobsCard(props: { nodes: NodeSnapshot; m: Texts }) {
  const { nodes, m } = props;
  return (
    <section className="card" aria-labelledby="wk-jobs-title">
      <h2 id="wk-jobs-title" className="card__title">
        {m.jobs}
      </h2>
      {nodes.jobs.length === 0 && <p className="muted">{m.noJobs}</p>}
      {nodes.jobs.length > 0 && (
        <table className="wk-table" data-testid="distributed-jobs">
          <tbody>
            {nodes.jobs.map((job) => (
              <JobRow key={job.jobId} job={job} cancelling={nodes.cancellingJobs.includes(job.jobId)} m={m} />
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

function JobRow(props: { job: DistributedJob; cancelling: boolean; m: Texts }) {
  const { job, m } = props;
  const total = job.progress?.total ?? 0;
  const done = doneCount(job.progress);
  const percent = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
  const open = job.state === 'queued' || job.state === 'running';
  const state = props.cancelling && open ? 'cancelling' : job.state;
  return (
    <tr data-job-id={job.jobId} data-state={state}>
      <td>
        <div>{job.name || job.jobId}</div>
        <div className="muted wk-mono">{job.outputDir}</div>
      </td>
      <td className="wk-progress-cell">
        <div className="dl-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
          <div className="dl-progress__bar" style={{ width: `${percent}%` }} />
        </div>
        <span className="muted" data-testid="job-progress">
          {format(m.jobProgress, { done, total })}
        </span>
      </td>
      <td>
        <span className={`wk-state wk-state--${state}`}>{m.jobStates[state] ?? state}</span>
      </td>
      <td>
        <button type="button" className="button" disabled={!open || props.cancelling} onClick={() => void nodeStore.cancelJob(job.jobId)}>
          {m.cancel}
        </button>
      </td>
    </tr>
  );
}
