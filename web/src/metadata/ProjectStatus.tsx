import type { ProjectRoom } from './projectRoom';
import { TaskProgress } from './TaskProgress';

/** The running task with its cancel, and the last refusal or notice of any card; absent when there is none. */
export function ProjectStatus(props: { room: ProjectRoom }) {
  const { store, state, texts: m, busy, localError, notice } = props.room;
  if (!(busy || state.error || localError || notice)) return null;
  return (
    <section className="pv-card pv-status" role="status">
      {state.busy && state.busy !== 'session_inspect' && (
        <TaskProgress action={state.busy} progress={state.progress} onCancel={() => void store.cancel()} texts={m} />
      )}
      {(state.error || localError) && <p className="pv-error">{state.error ?? localError}</p>}
      {notice && <p className="pv-notice">{notice}</p>}
    </section>
  );
}
