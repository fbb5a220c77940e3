import { useId, useState } from 'react';
import { useApp } from '../app/context';
import { format } from '../i18n/language';
import { invoke, openDialog } from '../shell/invoke';
import { flowFileName, flowFileText, makeFlow, readFlow, type Step } from './flow';
import type { Session } from './project';
import { type ProjectRoom, saveTextFile } from './projectRoom';
import { StepEditor } from './StepEditor';
import { fillSteps, keepOffered, type OperationField } from './steps';

/** The processing steps being edited, the names of their result and flow, and the shapes already copied in. */
export function useStepsDraft() {
  const [steps, setSteps] = useState<Step[]>([]);
  const [resultName, setResultName] = useState('');
  const [flowName, setFlowName] = useState('');
  // A shape is copied into the project once per chosen file; steps name the project's copy.
  const [shapes] = useState(() => new Map<string, string>());
  return { steps, setSteps, resultName, setResultName, flowName, setFlowName, shapes };
}

export type StepsDraft = ReturnType<typeof useStepsDraft>;

/** Processing the open revision: operation modules, steps with their preview, the run, and flow files. */
export function StepsCard(props: { room: ProjectRoom; session: Session; draft: StepsDraft }) {
  const { room, session } = props;
  const { store, state, texts: m, attempt, busy } = room;
  const { steps, setSteps, resultName, setResultName, flowName, setFlowName, shapes } = props.draft;
  const { language } = useApp();
  const ids = { resultName: useId(), flowName: useId() };

  const editSteps = (next: Step[]) => {
    setSteps(next);
    store.stepsEdited(next);
  };

  const saveFlow = () =>
    attempt(async () => {
      const provider = session.manifest.provider === 'google' ? 'google' : 'mapillary';
      const flow = makeFlow(flowName, '', provider, state.operationModules, fillSteps(steps, state.operations));
      await saveTextFile(room, session.workspaceDir, flowFileName(flow.name), flowFileText(flow));
    });

  const loadFlow = () =>
    attempt(async () => {
      const path = await openDialog({ filters: [{ name: 'flow', extensions: ['json'] }] });
      if (!path) return;
      const flow = readFlow(await invoke('read_text_file', { path }));
      // Operation modules are code: one named by a flow file from elsewhere runs only when the user agrees.
      const loaded = store.getSnapshot().operationModules;
      const fresh = flow.operationModules.filter((module) => !loaded.includes(module));
      if (fresh.length > 0 && !window.confirm(format(m.confirmModules, { modules: fresh.join('\n') }))) return;
      setFlowName(flow.name);
      await store.setOperationModules(flow.operationModules);
      editSteps(flow.steps);
    });

  const chooseShape = async (field: OperationField): Promise<string | null> => {
    try {
      const path = await openDialog({ filters: [{ name: 'shape', extensions: field.extensions ?? ['shp', 'zip', 'geojson', 'json'] }] });
      if (!path) return null;
      const known = shapes.get(path);
      if (known) return known;
      const answer = await store.run('session_shape_load', { workspaceDir: session.workspaceDir, path });
      shapes.set(path, answer.shapePath);
      return answer.shapePath;
    } catch (error) {
      room.refuse(error);
      return null;
    }
  };

  const changeModules = (modules: string[]) =>
    attempt(async () => {
      const offered = await store.setOperationModules(modules);
      editSteps(keepOffered(steps, offered));
    });

  const process = () =>
    attempt(async () => {
      const filled = fillSteps(steps, state.operations);
      await store.run('session_process', { revision: session.revision, name: resultName.trim() || undefined, steps: filled });
    });

  return (
    <section className="pv-card">
      <h2>{m.steps}</h2>
      <fieldset className="pv-modules">
        <legend>{m.modules}</legend>
        {state.operationModules.map((module) => (
          <div className="pv-row" key={module}>
            <code>{module}</code>
            <button type="button" onClick={() => changeModules(state.operationModules.filter((other) => other !== module))}>
              {m.removeStep}
            </button>
          </div>
        ))}
        <button
          type="button"
          onClick={() =>
            attempt(async () => {
              const path = await openDialog({ filters: [{ name: 'python', extensions: ['py'] }] });
              if (path) changeModules([...new Set([...state.operationModules, path])]);
            })
          }
        >
          {m.addModule}
        </button>
      </fieldset>
      <StepEditor
        steps={steps}
        operations={state.operations}
        language={language}
        texts={m}
        onChange={editSteps}
        onChoosePath={chooseShape}
      />
      {state.preview && <p data-testid="preview-count">{format(m.previewCount, { after: String(state.preview.after) })}</p>}
      {state.previewError && <p className="pv-error">{state.previewError}</p>}
      <div className="pv-row pv-row--end">
        <div className="pv-field pv-grow">
          <label htmlFor={ids.resultName}>{m.resultName}</label>
          <input id={ids.resultName} value={resultName} onChange={(e) => setResultName(e.target.value)} />
        </div>
        <button type="button" className="pv-primary" disabled={steps.length === 0 || busy} onClick={process}>{m.process}</button>
      </div>
      <div className="pv-row pv-row--end">
        <div className="pv-field pv-grow">
          <label htmlFor={ids.flowName}>{m.flowName}</label>
          <input id={ids.flowName} value={flowName} onChange={(e) => setFlowName(e.target.value)} />
        </div>
        <button type="button" disabled={steps.length === 0} onClick={saveFlow}>{m.saveFlow}</button>
        <button type="button" onClick={loadFlow}>{m.loadFlow}</button>
      </div>
    </section>
  );
}
