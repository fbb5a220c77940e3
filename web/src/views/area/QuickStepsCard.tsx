import type { Language } from '../../i18n/language';
import { StepEditor } from '../../metadata/StepEditor';
import type { QuickRoom } from './quickRoom';

/** Processing steps run over the input files into a new metadata file. */
export function QuickStepsCard(props: { room: QuickRoom; language: Language }) {
  const { room } = props;
  const { texts: m, busy } = room;
  const { steps, setSteps } = room;
  return (
    <section className="pv-card">
      <h2>{m.steps}</h2>
      <StepEditor steps={steps} operations={room.state.operations} language={props.language} texts={m} onChange={setSteps} />
      <div className="pv-row">
        <button
          type="button"
          className="pv-primary"
          disabled={room.inputs.length === 0 || steps.length === 0 || busy}
          onClick={() => room.runQuick('quick_process')}
        >
          {m.processAction}
        </button>
      </div>
    </section>
  );
}
