import { format } from '../../i18n/language';
import { TaskProgress } from '../../metadata/TaskProgress';
import type { QuickRoom } from './quickRoom';

/** The running tool with its cancel, what the last one wrote, and the last refusal; absent when there is none. */
export function QuickStatus(props: { room: QuickRoom }) {
  const { store, state, texts: m, busy, result, localError } = props.room;
  if (!(busy || state.error || localError || result)) return null;
  return (
    <section className="pv-card pv-status" role="status">
      {busy && <TaskProgress action={state.busy ?? ''} progress={state.progress} onCancel={() => void store.cancel()} texts={m} />}
      {result && !busy && (
        <>
          <p data-testid="quick-result">{format(m.written, { count: String(result.count), path: result.outputPath })}</p>
          <p>{m.handedOver} <a href="#/download">{m.openDownload}</a></p>
        </>
      )}
      {(state.error || localError) && <p className="pv-error">{state.error ?? localError}</p>}
    </section>
  );
}
