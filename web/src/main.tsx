import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppProvider } from './app/context';
import { MainApp } from './pages/MainApp';
import { choosePage } from './app/pages';
import { ProgressPage } from './pages/ProgressPage';
import { StartPage } from './pages/StartPage';
import { applyTheme } from './app/theme';
import { ToastHost } from './app/Toasts';
import { loadMessages, readLanguage } from './i18n/language';
import { installWebBridge } from './shell/bridge';
import { watchPageLeave } from './shell/pageLeave';
import { inShell, invoke } from './shell/invoke';
import { promptForPath } from './shell/pathPrompt';
import { reportError } from './shell/toasts';
import { browserLocalStorage, browserSessionStorage, StoredValues } from './storage/kv';
import { readTheme } from './storage/launch';
import { SettingsStore } from './storage/settingsStore';
import './styles.css';

// The bridge comes first: everything after it (including the start of the main application) talks to the host.
installWebBridge(window, {
  fetch: (input, init) => window.fetch(input, init),
  promptPath: (request) => promptForPath(request),
  pageLeave: watchPageLeave(window),
});

async function boot(): Promise<void> {
  const values = new StoredValues(browserLocalStorage());
  const theme = readTheme(values);
  applyTheme(theme);
  const { language, messages } = await loadMessages(readLanguage(values));
  document.documentElement.lang = language;

  const page = choosePage(window.location.search);
  const settings = new SettingsStore({
    local: values,
    session: new StoredValues(browserSessionStorage()),
    defaultNodeName: messages.worker.defaultNodeName,
  });

  if (page === 'main' && inShell()) {
    let defaultRoot: string | null = null;
    try {
      defaultRoot = await invoke('default_workspace_root');
    } catch (error) {
      reportError(error);
    }
    settings.load(typeof defaultRoot === 'string' ? defaultRoot : null);
  }
  // Another tab of this page changed a preference or recorded a run: this one shows it, and never writes its older
  // copy back. A tab shown again reads the runs the others recorded meanwhile before it shows any of its own.
  window.addEventListener('storage', (event) => {
    if (event.storageArea === window.localStorage) settings.takeOtherTabWrite(event.key);
  });
  window.addEventListener('pagehide', () => settings.flush());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') settings.flush();
    else settings.reloadRecentTasks();
  });

  const body = page === 'start' ? <StartPage /> : page === 'progress' ? <ProgressPage /> : <MainApp />;
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <AppProvider initialLanguage={language} initialMessages={messages} initialTheme={theme} values={values} settings={settings}>
        {body}
        <ToastHost />
      </AppProvider>
    </StrictMode>,
  );
}

void boot();
