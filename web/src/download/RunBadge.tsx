import { useSyncExternalStore } from 'react';
import { useMessages } from '../app/context';
import { progressBadge } from './session';

/** The active run's percentage in the top bar; it leads to the view that runs it. */
export function RunBadge() {
  const messages = useMessages();
  const progress = useSyncExternalStore(progressBadge.subscribe, progressBadge.getSnapshot);
  if (!progress) return null;
  const label = (messages.download.state as Record<string, string>)[progress.state] ?? progress.state;
  return (
    <a
      className="run-badge"
      href={progress.kind === 'download' ? '#/download' : '#/area'}
      data-state={progress.state}
      title={`${messages.download.badge}: ${label}`}
      aria-label={`${messages.download.badge}: ${progress.percent}%, ${label}`}
    >
      {progress.percent}%
    </a>
  );
}
