import { useState } from 'react';
import { storeLanguage } from '../i18n/language';
import { invoke, invokeMetadata, openDialog } from '../shell/invoke';
import { joinServerPath, splitServerPath } from '../shell/serverPath';
import { reportError } from '../shell/toasts';
import { KEYS } from '../storage/keys';
import { addRecentProject, type LaunchMode, readRecentProjects, storeLaunchChoice } from '../storage/launch';
import { useApp } from '../app/context';
import { LanguagePicker } from '../app/LanguagePicker';
import { ENTERED_COOKIE } from '../app/pages';

/** A chosen project file stands for the folder it is in. */
export function projectFolderOf(path: string): string {
  const { folder, name } = splitServerPath(path);
  if (!/\.json$/i.test(name)) return joinServerPath(folder, name);
  // A bare file name has no folder to stand for: it is kept, and the check of the folder refuses it by its name.
  return folder || name;
}

export function StartPage() {
  const { messages, values, language, settings } = useApp();
  const [busy, setBusy] = useState(false);
  const recent = readRecentProjects(values.readJson(KEYS.recentProjects));
  const m = messages.start;

  const enter = (mode: LaunchMode, projectPath: string | null) => {
    storeLaunchChoice(values, mode, projectPath);
    if (mode === 'project' && projectPath) {
      values.writeJson(KEYS.recentProjects, addRecentProject(recent, projectPath, Date.now()));
    }
    storeLanguage(values, language);
    document.cookie = ENTERED_COOKIE;
    window.location.assign('/');
  };

  const openProject = async () => {
    try {
      const path = await openDialog({ directory: true, title: m.openProject });
      if (!path) return;
      const folder = projectFolderOf(path);
      // A mistyped path must not become a project (nor a recent one): the folder has to be there.
      await invoke('list_project_directory', { path: folder });
      enter('project', folder);
    } catch (error) {
      reportError(error);
    }
  };

  const newProject = async () => {
    try {
      const path = await openDialog({ directory: true, title: m.newProject });
      if (!path) return;
      setBusy(true);
      const { folder: parentDir, name } = splitServerPath(path);
      const provider = settings.getSnapshot().jobForm.provider;
      const session = await invokeMetadata(invoke, 'session_create', { parentDir, name, provider, kind: 'project' });
      // The program names the folder it made (the name may have been cleaned up on the way).
      enter('project', session.workspaceDir || path);
    } catch (error) {
      reportError(error);
    } finally {
      setBusy(false);
    }
  };

  return (
    <main className="start">
      <div className="start__top">
        <LanguagePicker />
      </div>
      <section className="start__hero">
        <img className="start__logo" src="/garvik-icon.svg" alt="" width={72} height={72} />
        <h1 className="start__title">Garvik</h1>
        <p className="start__tagline">{m.tagline}</p>
      </section>
      <section className="start__choices">
        <button type="button" className="choice choice--primary" onClick={() => enter('quick', null)} disabled={busy}>
          <span className="choice__title">{m.quickStart}</span>
          <span className="choice__hint">{m.quickStartHint}</span>
        </button>
        <button type="button" className="choice" onClick={newProject} disabled={busy}>
          <span className="choice__title">{m.newProject}</span>
          <span className="choice__hint">{busy ? m.busy : m.newProjectHint}</span>
        </button>
        <button type="button" className="choice" onClick={openProject} disabled={busy}>
          <span className="choice__title">{m.openProject}</span>
          <span className="choice__hint">{m.openProjectHint}</span>
        </button>
      </section>
      <section className="start__recent">
        <h2>{m.recentProjects}</h2>
        {recent.length === 0 ? (
          <p className="muted">{m.noRecentProjects}</p>
        ) : (
          <ul className="recent-projects">
            {recent.map((project) => (
              <li key={project.path}>
                <button type="button" className="link-button" onClick={() => enter('project', project.path)}>
                  <strong>{project.name}</strong>
                  <span className="muted">{project.path}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </main>
  );
}
