import { format, type Messages } from '../../i18n/language';
import { joinServerUrl } from '../../nodes/nodeStatus';
import { controllerOutside, type NodeSnapshot } from '../../nodes/nodeStore';
import { nodeStore } from '../../nodes/session';
import type { WorkerSetup } from '../../storage/workerSetup';

type Texts = Messages['workers'];

/** The controller service and the worker processes this machine runs. */
export function RuntimeCard(props: { setup: WorkerSetup; nodes: NodeSnapshot; m: Texts }) {
  const { nodes, m } = props;
  const status = nodes.status;
  let controller = m.controllerStopped;
  if (status?.controllerManaged) controller = format(m.controllerManaged, { pid: status.controllerPid ?? '' });
  else if (status?.controllerRunning) controller = m.controllerAdopted;
  // Started outside the page (from its own command line): it runs, though this machine neither started nor took it up.
  else if (controllerOutside(nodes)) controller = format(m.controllerOutside, { port: props.setup.controllerPort });
  return (
    <section className="card" aria-labelledby="wk-runtime-title">
      <h2 id="wk-runtime-title" className="card__title">
        {m.runtime}
      </h2>
      <dl className="facts">
        <dt>{m.controllerService}</dt>
        <dd
          data-testid="controller-state"
          data-running={status?.controllerRunning ? 'true' : 'false'}
          data-outside={controllerOutside(nodes) || undefined}
        >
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
      {nodes.replaced.map((worker) => (
        <p key={worker.pid} className="wk-reason" role="status" data-testid="worker-replaced">
          {format(m.workerReplaced, { name: worker.nodeName, pid: worker.pid, url: worker.serverUrl })}
        </p>
      ))}
      {nodes.channel && (
        <p className="muted" data-testid="channel">
          {format(m.channel, {
            name: nodes.channel.controllerName,
            mbps: (nodes.channel.megabitsPerSecond ?? 0).toFixed(1),
            latency: nodes.channel.latencyMs,
          })}
        </p>
      )}
      <ul className="wk-list" data-testid="worker-processes">
        {(status?.workers ?? []).map((worker) => (
          <li key={`${worker.serverUrl}-${worker.pid}`} className="wk-row">
            <span className="wk-process">
              <span className="wk-mono" title={worker.command}>
                {format(m.workerProcess, { name: worker.nodeName, url: worker.serverUrl, pid: worker.pid })}
              </span>
              {worker.logPath && (
                <span className="muted wk-mono" data-testid="worker-log">
                  {format(m.workerLog, { path: worker.logPath })}
                </span>
              )}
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
