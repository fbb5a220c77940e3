import { useId } from 'react';
import { openDialog } from '../shell/invoke';
import { reportError } from '../shell/toasts';
import { workspaceImagesFolder } from '../storage/workspace';
import { useJobFormEdit } from './jobFormEdit';

async function chooseFolder(current: string): Promise<string | null> {
  try {
    return await openDialog({ directory: true, defaultPath: current });
  } catch (error) {
    reportError(error);
    return null;
  }
}

/** Where a job writes: the workspace (its root and name) and the output folder, which follows the workspace. */
export function OutputCard() {
  const { form, m, patch } = useJobFormEdit();
  const ids = { root: useId(), name: useId(), output: useId() };

  const chooseRoot = async () => {
    const root = await chooseFolder(form.workspaceRoot);
    if (root) patch({ workspaceRoot: root, outputDir: workspaceImagesFolder(root, form.workspaceName) });
  };

  const setWorkspaceName = (name: string) => {
    // An output folder that was the workspace's images folder moves with the workspace's name.
    const followsWorkspace =
      form.workspaceRoot.trim() !== '' && form.outputDir === workspaceImagesFolder(form.workspaceRoot, form.workspaceName);
    patch(followsWorkspace ? { workspaceName: name, outputDir: workspaceImagesFolder(form.workspaceRoot, name) } : { workspaceName: name });
  };

  const chooseOutput = async () => {
    const folder = await chooseFolder(form.outputDir);
    if (folder) patch({ outputDir: folder });
  };

  return (
    <section className="card">
      <h2 className="card__title">{m.output}</h2>
      <div className="dl-field">
        <label htmlFor={ids.root}>{m.workspaceRoot}</label>
        <div className="dl-row">
          <input id={ids.root} className="input dl-grow" value={form.workspaceRoot} onChange={(e) => patch({ workspaceRoot: e.target.value })} />
          <button type="button" className="button" onClick={chooseRoot}>
            {m.choose}
          </button>
        </div>
      </div>
      <div className="dl-field">
        <label htmlFor={ids.name}>{m.workspaceName}</label>
        <input id={ids.name} className="input" value={form.workspaceName} onChange={(e) => setWorkspaceName(e.target.value)} />
      </div>
      <div className="dl-field">
        <label htmlFor={ids.output}>{m.outputDir}</label>
        <div className="dl-row">
          <input
            id={ids.output}
            name="outputDir"
            className="input dl-grow"
            value={form.outputDir}
            onChange={(e) => patch({ outputDir: e.target.value })}
          />
          <button type="button" className="button" data-choose="outputDir" onClick={chooseOutput}>
            {m.choose}
          </button>
        </div>
      </div>
    </section>
  );
}
