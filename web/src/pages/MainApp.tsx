import { type ComponentType, lazy, type LazyExoticComponent, Suspense, useEffect, useState } from 'react';
import { RunBadge } from '../download/RunBadge';
import { nodeStore } from '../nodes/session';
import { invoke } from '../shell/invoke';
import { reportError } from '../shell/toasts';
import { readLaunchMode } from '../storage/launch';
import { useApp, useSettings } from '../app/context';
import { VIEW_IDS, type ViewId, viewFromHash } from '../app/pages';

// Each view is its own chunk, fetched the first time it is opened.
const VIEWS: Record<ViewId, LazyExoticComponent<ComponentType>> = {
  area: lazy(() => import('../views/AreaView')),
  metadata: lazy(() => import('../views/ProjectView')),
  download: lazy(() => import('../views/DownloadView')),
  workers: lazy(() => import('../views/WorkersView')),
  activity: lazy(() => import('../views/ActivityView')),
  preferences: lazy(() => import('../views/PreferencesView')),
  about: lazy(() => import('../views/AboutView')),
};

function initialView(mode: ReturnType<typeof readLaunchMode>): ViewId {
  if (mode === 'quick') return 'area';
  if (mode === 'project') return 'metadata';
  return 'download';
}

export function MainApp() {
  const { messages, values } = useApp();
  const { jobForm, workerSetup } = useSettings();
  const [view, setView] = useState<ViewId>(() => viewFromHash(window.location.hash) ?? initialView(readLaunchMode(values)));

  // The node status feeds the Workers view and the remote-worker lock of the metadata views, so it is polled for
  // the whole page from the moment the setup's controller port is known.
  useEffect(() => nodeStore.watch(workerSetup.controllerPort), [workerSetup.controllerPort]);

  useEffect(() => {
    const onHashChange = () => {
      const next = viewFromHash(window.location.hash);
      if (next) setView(next);
    };
    window.addEventListener('hashchange', onHashChange);
    return () => window.removeEventListener('hashchange', onHashChange);
  }, []);

  const openWorkspace = async () => {
    try {
      const path = await invoke('ensure_workspace', { root: jobForm.workspaceRoot, name: jobForm.workspaceName });
      await invoke('open_path', { path });
    } catch (error) {
      reportError(error);
    }
  };

  const View = VIEWS[view];
  return (
    <div className="app">
      <header className="topbar">
        <button type="button" className="topbar__home" onClick={() => window.location.assign('/?window=start')}>
          <img src="/garvik-icon.svg" alt="" width={22} height={22} />
          <span>{messages.shell.home}</span>
        </button>
        <nav className="topbar__nav" aria-label={messages.shell.navigation}>
          {VIEW_IDS.map((id) => (
            <a
              key={id}
              href={`#/${id}`}
              className={id === view ? 'nav-link nav-link--active' : 'nav-link'}
              aria-current={id === view ? 'page' : undefined}
              data-view={id}
            >
              {messages.nav[id]}
            </a>
          ))}
        </nav>
        <RunBadge />
        <button type="button" className="button button--quiet topbar__workspace" onClick={openWorkspace}>
          {messages.shell.openWorkspace}
        </button>
      </header>
      <main className="content" data-view={view}>
        <Suspense fallback={<p className="muted">{messages.shell.loading}</p>}>
          <View />
        </Suspense>
      </main>
    </div>
  );
}
