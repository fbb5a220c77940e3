import { useId } from 'react';
import { useApp } from '../app/context';
import { openDialog } from '../shell/invoke';
import { type ProjectRoom, splitFolder } from './projectRoom';

/** Opens a project folder, or creates an empty project there with the Download view's provider. */
export function ProjectFolderCard(props: { room: ProjectRoom; folder: string; onFolder: (folder: string) => void }) {
  const { room, folder, onFolder } = props;
  const { store, texts: m, attempt } = room;
  const { settings } = useApp();
  const id = useId();
  return (
    <section className="pv-card">
      <h2>{m.projectTitle}</h2>
      <div className="pv-field">
        <label htmlFor={id}>{m.folder}</label>
        <div className="pv-row">
          <input id={id} className="pv-grow" name="project-folder" value={folder} onChange={(e) => onFolder(e.target.value)} />
          <button
            type="button"
            onClick={() =>
              attempt(async () => {
                const chosen = await openDialog({ directory: true, title: m.folder });
                if (chosen) onFolder(chosen);
              })
            }
          >
            {m.choose}
          </button>
        </div>
      </div>
      <div className="pv-row">
        <button type="button" disabled={!folder.trim()} onClick={() => attempt(() => store.open(folder.trim()))}>
          {m.open}
        </button>
        <button
          type="button"
          disabled={!folder.trim()}
          onClick={() =>
            attempt(() => store.run('session_create', { ...splitFolder(folder.trim()), provider: settings.getSnapshot().jobForm.provider, kind: 'project', workspaceDir: undefined }))
          }
        >
          {m.create}
        </button>
      </div>
    </section>
  );
}
