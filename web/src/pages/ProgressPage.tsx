import { useMessages } from '../app/context';

// The compact progress window belongs to the desktop host, which keeps it beside the main window. A browser has no
// such window; the page only says that nothing reports to it.
export function ProgressPage() {
  const messages = useMessages();
  return (
    <main className="progress-page">
      <h1>{messages.progress.title}</h1>
      <p className="muted">{messages.progress.idle}</p>
    </main>
  );
}
