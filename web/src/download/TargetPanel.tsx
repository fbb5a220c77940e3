import { useSyncExternalStore } from 'react';
import { useApp, useMessages, useSettings } from '../app/context';
import { format } from '../i18n/language';
import { ControllerCodeNotice } from '../nodes/PairingNotice';
import { TextField } from './fields';
import { runTarget } from './session';
import type { RunState, RunTarget } from './jobRunner';
import { placeNote } from './runTarget';

const KINDS: RunTarget[] = ['local', 'controller', 'worker'];

/** Where the next run goes: this machine, the local controller's workers, or another controller. */
export function TargetPanel(props: { disabled: boolean; run: RunState }) {
  const m = useMessages().download;
  const { settings } = useApp();
  const { workerSetup } = useSettings();
  const choice = useSyncExternalStore(runTarget.subscribe, runTarget.getSnapshot);
  const note = placeNote(choice.kind, props.run);
  const labels: Record<RunTarget, string> = { local: m.targetLocal, controller: m.targetController, worker: m.targetWorker };
  const editSetup = (patch: { controllerUrl?: string; pairingCode?: string }) =>
    settings.setWorkerSetup({ ...settings.getSnapshot().workerSetup, ...patch });

  return (
    <section className="card dl-target" aria-labelledby="dl-target-title">
      <h2 id="dl-target-title" className="card__title">
        {m.target}
      </h2>
      <div className="dl-row" role="radiogroup" aria-labelledby="dl-target-title">
        {KINDS.map((kind) => (
          <label key={kind} className="dl-check">
            <input
              type="radio"
              name="runTarget"
              value={kind}
              checked={choice.kind === kind}
              disabled={props.disabled}
              onChange={() => runTarget.set({ kind })}
            />
            <span>{labels[kind]}</span>
          </label>
        ))}
      </div>
      {note === 'workers' && <p className="muted">{m.targetHint}</p>}
      {(note === 'retrying' || note === 'retried') && (
        <p className="muted" data-testid="retry-place" data-place={note}>
          {format(note === 'retrying' ? m.retryHere : m.retriedHere, { path: props.run.retriedFolder ?? '' })}
        </p>
      )}
      {choice.kind !== 'local' && (
        <>
          <TextField label={m.taskName} name="taskName" value={choice.name} maxLength={200} onChange={(name) => runTarget.set({ name })} />
        </>
      )}
      {/* The run is the local controller's; the workers this tab starts for it bring the tab's code. */}
      {choice.kind === 'controller' && <ControllerCodeNotice />}
      {choice.kind === 'worker' && (
        <>
          <TextField
            label={m.controllerUrl}
            name="targetControllerUrl"
            value={workerSetup.controllerUrl}
            onChange={(controllerUrl) => editSetup({ controllerUrl })}
          />
          <TextField
            label={m.pairingCode}
            name="targetPairingCode"
            value={workerSetup.pairingCode}
            onChange={(pairingCode) => editSetup({ pairingCode })}
          />
        </>
      )}
    </section>
  );
}
