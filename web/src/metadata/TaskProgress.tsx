import { format } from '../i18n/language';
import type { Progress } from './project';

/** The running metadata task of a view: its name, the progress its poll last reported, and its cancel button. */
export function TaskProgress(props: {
  action: string;
  progress: Progress | null;
  onCancel: () => void;
  texts: { running: string; stage: string; records: string; cancel: string };
}) {
  const { action, progress, onCancel, texts } = props;
  return (
    <>
      <p>{format(texts.running, { action })}</p>
      {progress && (
        <p className="pv-progress">
          {texts.stage}: {String(progress.stage ?? '')} · {String(progress.completed ?? 0)} / {String(progress.total ?? 0)} ·{' '}
          {String(progress.images ?? 0)} {texts.records}
        </p>
      )}
      <button type="button" onClick={onCancel}>{texts.cancel}</button>
    </>
  );
}
