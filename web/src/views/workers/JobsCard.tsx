import { format, type Messages } from '../../i18n/language';
import { type DistributedJob, jobListProgress } from '../../nodes/nodeStatus';
import { controllerDown, type NodeSnapshot } from '../../nodes/nodeStore';
import { nodeStore } from '../../nodes/session';

type Texts = Messages['workers'];

/** The controller's jobs with their progress and a cancel. */
export function JobsCard(props: { nodes: NodeSnapshot; m: Texts }) {
  const { nodes, m } = props;
  const down = controllerDown(nodes);
  return (
    <section className="card" aria-labelledby="wk-jobs-title">
      <h2 id="wk-jobs-title" className="card__title">
        {m.jobs}
      </h2>
      {down && (
        <p className="muted" data-testid="controller-down">
          {m.controllerDown}
        </p>
      )}
      {!down && nodes.listsCurrent && nodes.jobs.length === 0 && <p className="muted">{m.noJobs}</p>}
      {nodes.jobs.length > 0 && (
        <table className="wk-table" data-testid="distributed-jobs">
          <tbody>
            {nodes.jobs.map((job) => (
              <JobRow key={job.jobId} job={job} cancelling={nodes.cancellingJobs.includes(job.jobId)} silent={down} m={m} />
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

function JobRow(props: { job: DistributedJob; cancelling: boolean; silent: boolean; m: Texts }) {
  const { job, m } = props;
  const { done, cancelled, total } = jobListProgress(job.progress);
  const percent = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
  // A controller that does not answer runs nothing as far as this page can tell, and takes no cancel.
  const going = job.state === 'queued' || job.state === 'running';
  const open = going && !props.silent;
  let state = props.cancelling && open ? 'cancelling' : job.state;
  if (going && props.silent) state = 'interrupted';
  // Why the controller holds the job up, in its own words, while it answers and the job has not ended.
  const waiting = open && job.waiting ? job.waiting : null;
  return (
    <tr data-job-id={job.jobId} data-state={state} data-waiting={waiting !== null || undefined}>
      <td>
        <div>{job.name || job.jobId}</div>
        <div className="muted wk-mono">{job.outputDir}</div>
        {waiting && (
          <div className="wk-waiting" data-testid="job-waiting">
            {waiting}
          </div>
        )}
      </td>
      <td className="wk-progress-cell">
        <div className="dl-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
          <div className="dl-progress__bar" style={{ width: `${percent}%` }} />
        </div>
        <span className="muted" data-testid="job-progress">
          {format(m.jobProgress, { done, total })}
          {cancelled > 0 && ` · ${format(m.jobCancelledTasks, { count: cancelled })}`}
        </span>
      </td>
      <td>
        <span className={`wk-state wk-state--${state}`}>
          {m.jobStates[state] ?? state}
          {waiting && ` · ${m.jobWaiting}`}
        </span>
      </td>
      <td>
        {/* An ended job has nothing left to cancel. */}
        {open && (
          <button type="button" className="button" disabled={props.cancelling} onClick={() => void nodeStore.cancelJob(job.jobId)}>
            {m.cancel}
          </button>
        )}
      </td>
    </tr>
  );
}
