import { format, type Messages } from '../../i18n/language';
import { workerState, workerTakesPause } from '../../nodes/nodeStatus';
import { controllerDown, type NodeSnapshot } from '../../nodes/nodeStore';
import { nodeStore } from '../../nodes/session';

type Texts = Messages['workers'];

/** The workers the controller knows, each with its work and a pause. */
export function WorkersCard(props: { nodes: NodeSnapshot; m: Texts }) {
  const { nodes, m } = props;
  const down = controllerDown(nodes);
  return (
    <section className="card" aria-labelledby="wk-workers-title">
      <div className="dl-row dl-row--spread">
        <h2 id="wk-workers-title" className="card__title">
          {m.workers}
        </h2>
        {nodes.summary && <span className="muted">{format(m.workersSummary, nodes.summary)}</span>}
      </div>
      {down && (
        <p className="muted" data-testid="controller-down">
          {m.controllerDown}
        </p>
      )}
      {!down && nodes.listsCurrent && nodes.workers.length === 0 && <p className="muted">{m.noWorkers}</p>}
      {nodes.workers.length > 0 && (
        <table className="wk-table" data-testid="workers">
          <thead>
            <tr>
              <th className="wk-name">{m.nodeName}</th>
              <th className="wk-sources">{m.providers}</th>
              <th>{m.current}</th>
              <th />
              <th />
            </tr>
          </thead>
          <tbody>
            {nodes.workers.map((worker) => {
              const state = workerState(worker);
              const paused = worker.paused === true || state === 'paused';
              const metrics = worker.metrics ?? {};
              return (
                <tr key={worker.nodeId} data-node-id={worker.nodeId} data-state={state}>
                  <td className="wk-name">
                    <div>{worker.name ?? worker.nodeId}</div>
                    <div className="muted wk-mono">{worker.nodeId}</div>
                  </td>
                  <td className="wk-sources">{(worker.providers ?? []).join(', ')}</td>
                  <td>
                    <div className="wk-mono">{worker.current?.panoid ?? m.idleNow}</div>
                    <div className="muted">
                      {format(m.doneCounts, { success: metrics.success ?? 0, failed: metrics.failed ?? 0 })}
                      {typeof metrics.imagesPerMinute === 'number' && ` · ${format(m.rate, { rate: metrics.imagesPerMinute.toFixed(1) })}`}
                    </div>
                    {worker.idleReason && (
                      <div className="wk-reason" role="status" data-testid="idle-reason">
                        {format(m.idleReason, { reason: worker.idleReason })}
                      </div>
                    )}
                  </td>
                  <td>
                    <span className={`wk-state wk-state--${state}`}>{m.workerStates[state] ?? state}</span>
                  </td>
                  <td>
                    <button
                      type="button"
                      className="button"
                      data-action={paused ? 'resume' : 'pause'}
                      disabled={nodes.pausingNode !== null || down || !workerTakesPause(worker)}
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
