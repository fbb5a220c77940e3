import { recentTaskTitle } from '../../activity/runList';
import { useMessages } from '../../app/context';
import { waitingReason } from '../../download/types';
import type { Messages } from '../../i18n/language';
import type { RecentTask } from '../../storage/recentTasks';

/** Why the controller holds up a run of the list that has not ended, or null. */
const waitingOf = (task: RecentTask): string | null =>
  task.schemaVersion === 2 && task.kind === 'image' ? waitingReason(task.stateKey, task.waiting) : null;

/** The five newest tasks of this page's recent-task list, image runs and area fetches alike. */
export function RecentTasksCard(props: { recentTasks: readonly RecentTask[]; m: Messages['workers'] }) {
  const { recentTasks, m } = props;
  const messages = useMessages();
  return (
    <section className="card" aria-labelledby="wk-recent-title">
      <h2 id="wk-recent-title" className="card__title">
        {m.recentTasks}
      </h2>
      {recentTasks.length === 0 && <p className="muted">{m.noRecentTasks}</p>}
      <ul className="wk-list">
        {recentTasks.slice(0, 5).map((task) => (
          <li key={task.id}>
            {/* Named as Activity names the run; the id stays at hand for a support question. */}
            <span title={task.id} data-task-id={task.id}>
              {recentTaskTitle(task, messages)}
            </span>
            <span className="muted" data-state={task.schemaVersion === 2 ? task.stateKey : undefined}>
              {' · '}
              {task.schemaVersion === 2 ? (m.jobStates[task.stateKey] ?? task.stateKey) : task.state}
              {waitingOf(task) && ` · ${m.jobWaiting}`}
            </span>
            {waitingOf(task) && (
              <div className="wk-waiting" data-testid="task-waiting">
                {waitingOf(task)}
              </div>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
