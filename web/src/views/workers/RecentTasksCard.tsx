import type { Messages } from '../../i18n/language';
import type { RecentTask } from '../../storage/recentTasks';

/** The five newest tasks of this page's recent-task list, image runs and area fetches alike. */
export function RecentTasksCard(props: { recentTasks: readonly RecentTask[]; m: Messages['workers'] }) {
  const { recentTasks, m } = props;
  return (
    <section className="card" aria-labelledby="wk-recent-title">
      <h2 id="wk-recent-title" className="card__title">
        {m.recentTasks}
      </h2>
      {recentTasks.length === 0 && <p className="muted">{m.noRecentTasks}</p>}
      <ul className="wk-list">
        {recentTasks.slice(0, 5).map((task) => (
          <li key={task.id}>
            <span className="wk-mono">{task.schemaVersion === 2 ? (task.name ?? task.id) : task.title}</span>
            <span className="muted" data-state={task.schemaVersion === 2 ? task.stateKey : undefined}>
              {' · '}
              {task.schemaVersion === 2 ? (m.jobStates[task.stateKey] ?? task.stateKey) : task.state}
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}
