import { useEffect, useState } from 'react';
import { invoke } from '../shell/invoke';
import { useMessages } from '../app/context';
import { format } from '../i18n/language';
import type { RunState } from './jobRunner';
import { formatBytes } from '../shell/bytes';
import { describeError } from '../shell/errors';
import { progressPercent } from './progressBadge';
import { cancelledItems, type CounterKey, counterSums, sumText } from './counters';
import { retryOffer } from './runOffers';
import { INTERRUPTED, isActiveState, isFinalState, type JobStatus, RETRY_CATEGORIES, type RetryCategory, waitingReason } from './types';

export interface RunActions {
  canStart: boolean;
  /** The controller of the shown run whose pairing code this tab lacks, so that it cannot send a cancel; else null. */
  cancelNeedsCodeOf: string | null;
  canResume: boolean;
  busy: boolean;
  onStart: () => void;
  onResume: () => void;
  onRetry: (categories: RetryCategory[]) => void;
  onCancel: () => void;
}

export function RunPanel(props: { run: RunState } & RunActions) {
  const messages = useMessages();
  const m = messages.download;
  const [categories, setCategories] = useState<RetryCategory[]>([]);
  const { status, phase } = props.run;
  const going = status !== null && (status.state === 'queued' || status.state === 'running');
  const cancellable = going && props.cancelNeedsCodeOf === null;
  const offer = retryOffer(status, props.run.target);
  const retryable = offer === 'offered';

  const toggle = (category: RetryCategory, on: boolean) =>
    setCategories((current) => (on ? [...current, category] : current.filter((entry) => entry !== category)));

  return (
    <section className="card dl-run" aria-labelledby="dl-run-title">
      <h2 id="dl-run-title" className="card__title">
        {m.run}
      </h2>
      <div className="dl-row dl-actions">
        <button type="button" className="button button--primary" onClick={props.onStart} disabled={!props.canStart || props.busy}>
          {m.start}
        </button>
        <button type="button" className="button" onClick={props.onResume} disabled={!props.canResume || props.busy}>
          {m.resume}
        </button>
        <button type="button" className="button" onClick={() => props.onRetry(categories)} disabled={!retryable || props.busy}>
          {m.retry}
        </button>
        <button type="button" className="button dl-cancel" onClick={props.onCancel} disabled={!cancellable}>
          {m.cancel}
        </button>
      </div>
      {going && props.cancelNeedsCodeOf !== null && (
        <p className="muted" data-testid="cancel-needs-code">
          {format(m.cancelNeedsCode, { url: props.cancelNeedsCodeOf })}
        </p>
      )}
      {props.run.lostStart !== null && <LostStartNote note={props.run.lostStart} />}
      {props.run.gone !== null && !status && (
        <p className="dl-warning" data-testid="run-gone">
          {format(m.runGone, { url: props.run.gone.serverUrl, jobId: props.run.gone.jobId })}
        </p>
      )}
      {props.run.startError !== null && (
        <p className="dl-warning" role="alert" data-testid="start-error">
          {format(m.startRefused, { error: describeError(props.run.startError, messages.errors) })}
        </p>
      )}
      {offer === 'remote' && (
        <p className="muted" data-testid="retry-note">
          {m.retryRemote}
        </p>
      )}
      {retryable && (
        <fieldset className="dl-categories">
          <legend>{m.retryKinds}</legend>
          {RETRY_CATEGORIES.map((category) => (
            <label key={category} className="dl-check">
              <input type="checkbox" checked={categories.includes(category)} onChange={(e) => toggle(category, e.target.checked)} />
              <span>{m.categories[category]}</span>
            </label>
          ))}
        </fieldset>
      )}
      {phase === 'launching' && !status && <p className="muted">{m.launching}</p>}
      {/* After a refused start its reason above says what to do; the invitation to start would only contradict it. */}
      {!status && phase !== 'launching' && props.run.startError === null && props.run.lostStart === null && props.run.gone === null && (
        <p className="muted">{m.noRun}</p>
      )}
      {status && <JobStatusView status={status} preview={props.run.preview} remote={props.run.target !== 'local'} />}
    </section>
  );
}

/**
 * A start of the tab's whose answer never came (a reload cut it off, or the call gave up waiting for it): looked for,
 * or found to have filed nothing.
 */
function LostStartNote(props: { note: NonNullable<RunState['lostStart']> }) {
  const m = useMessages().download;
  const { looking, outputDir, serverUrl, unanswered } = props.note;
  const where = serverUrl === null ? m.lostStartHere : format(m.lostStartAt, { url: serverUrl });
  let text = looking ? m.lostStartLooking : m.lostStartNone;
  if (unanswered !== null) text = looking ? m.unansweredStartLooking : m.unansweredStartNone;
  return (
    <p
      className={looking ? 'muted' : 'dl-warning'}
      data-testid="lost-start"
      data-looking={looking}
      data-unanswered={unanswered !== null || undefined}
    >
      {format(text, { folder: outputDir, where, error: unanswered ?? '' })}
    </p>
  );
}

function JobStatusView(props: { status: JobStatus; preview: RunState['preview']; remote: boolean }) {
  const m = useMessages().download;
  const { status } = props;
  const percent = progressPercent(status.completed, status.total);
  const stateLabel = (m.state as Record<string, string>)[status.state] ?? status.state;
  const stageLabel = (m.stages as Record<string, string>)[status.stage] ?? status.stage;
  const cancelled = cancelledItems(status);
  // The record files the run's end did not write: its state stands, but it must not read as a whole record.
  const recordErrors = status.recordErrors ?? [];
  // Why the run waits is said above the counters; the list below keeps the errors of its items.
  const waiting = waitingReason(status.state, status.waiting);
  const errors = waiting ? status.recentErrors.filter((error) => error !== waiting) : status.recentErrors;
  const counters: [keyof typeof m.counters, string][] = [
    ['total', String(status.total)],
    ['completed', String(status.completed)],
    ['success', String(status.success)],
    ['exists', String(status.exists)],
    ['failed', String(status.failed)],
    ['noStreetview', String(status.noStreetview)],
    ['noMetadata', String(status.noMetadata)],
    // Items that were finished by the cancel count as completed without an outcome of their own: say so, after the
    // outcomes, so that these add up to the completed count.
    ...(cancelled > 0 ? [['cancelled', String(cancelled)] as [keyof typeof m.counters, string]] : []),
    ['inFlightWorkers', String(status.inFlightWorkers)],
    ['imagesPerMinute', status.imagesPerMinute === null ? '–' : status.imagesPerMinute.toFixed(1)],
    // The controller does not count the bytes its workers upload.
    ['bytesWritten', props.remote ? '–' : formatBytes(status.bytesWritten)],
  ];
  return (
    <div className="dl-status" data-job-id={status.id} data-state={status.state}>
      <div className="dl-row dl-row--spread">
        <span className="muted">{format(m.job, { id: status.id })}</span>
        <span className={`dl-state dl-state--${status.state}`} data-state={status.state}>
          {stateLabel}
          {/* A run its controller holds up says so where its stage would be: nothing moves until that changes. */}
          {isActiveState(status.state) && ` · ${waiting ? m.waiting : stageLabel}`}
          {recordErrors.length > 0 && (
            <span className="dl-record-incomplete" data-testid="record-incomplete">
              {' · '}
              {m.recordIncomplete}
            </span>
          )}
        </span>
      </div>
      {recordErrors.length > 0 && (
        <div className="dl-warning" data-testid="record-errors">
          <p>{m.recordIncompleteNote}</p>
          <ul>
            {recordErrors.map((error) => (
              <li key={error.file} data-record-file={error.file}>
                {format(m.recordNotWritten, { file: m.recordFiles[error.file] ?? error.file, path: error.path, reason: error.reason })}
              </li>
            ))}
          </ul>
        </div>
      )}
      <div
        className="dl-progress"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        aria-label={m.badge}
      >
        <div className="dl-progress__bar" style={{ width: `${percent}%` }} />
      </div>
      <ol className="dl-stages">
        {status.stageProgress.map((stage) => (
          <li key={stage.key} data-stage-state={stage.state} className={`dl-stage dl-stage--${stage.state}`}>
            <span>{(m.stages as Record<string, string>)[stage.key] ?? stage.label}</span>
            <span className="muted">
              {stage.completed}/{stage.total}
            </span>
          </li>
        ))}
      </ol>
      {waiting && (
        <p className="dl-warning" data-testid="run-waiting">
          {format(m.waitingNote, { why: waiting })}
        </p>
      )}
      {status.state === INTERRUPTED && (
        <p className="dl-warning" data-testid="interrupted-note">
          {m.interruptedNote}
        </p>
      )}
      <dl className="dl-counters">
        {counters.map(([key, value]) => (
          <div key={key} data-counter={key}>
            <dt>{m.counters[key]}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      {counterSums(status, isFinalState(status.state)).map((sum) => (
        <p key={sum.whole.key} className="muted dl-sum" data-testid="counter-sum" data-sum={sum.whole.key}>
          {sumText(sum, (key: CounterKey) => m.counters[key])}
        </p>
      ))}
      <dl className="facts dl-paths-list">
        <dt>{m.outputFolder}</dt>
        <dd>{status.outputDir}</dd>
        {status.manifestPath && (
          <>
            <dt>{m.manifest}</dt>
            <dd>{status.manifestPath}</dd>
          </>
        )}
        {status.failedListPath && (
          <>
            <dt>{m.failedList}</dt>
            <dd>{status.failedListPath}</dd>
          </>
        )}
      </dl>
      {isFinalState(status.state) && status.failedListPath && <FailedIds path={status.failedListPath} />}
      {errors.length > 0 && (
        <div className="dl-errors">
          <h3>{m.recentErrors}</h3>
          <ul>
            {errors.map((error, index) => (
              <li key={index}>{error}</li>
            ))}
          </ul>
        </div>
      )}
      {props.preview && (
        <figure className="dl-preview">
          <img src={props.preview.url} alt={m.newestImage} />
          <figcaption className="muted">
            {m.newestImage}: {props.preview.path}
          </figcaption>
        </figure>
      )}
    </div>
  );
}

const FAILED_IDS_SHOWN = 50;

/** The ids a finished run could not download, read from its failed list; the rest are a click away. */
function FailedIds(props: { path: string }) {
  const m = useMessages().download;
  const [ids, setIds] = useState<string[] | null>(null);
  useEffect(() => {
    let live = true;
    invoke('read_text_file', { path: props.path }).then(
      (text) => live && setIds(text.split('\n').map((line) => line.trim()).filter((line) => line !== '')),
      // The counters above still tell the story; a list that cannot be read is left out.
      () => live && setIds(null),
    );
    return () => {
      live = false;
    };
  }, [props.path]);
  if (!ids || ids.length === 0) return null;
  return (
    <div className="dl-failed-ids">
      <h3>{m.failedIds}</h3>
      <ul data-testid="failed-ids">
        {ids.slice(0, FAILED_IDS_SHOWN).map((id, index) => (
          <li key={index}>{id}</li>
        ))}
      </ul>
      {ids.length > FAILED_IDS_SHOWN && <p className="muted">{format(m.failedIdsMore, { count: ids.length - FAILED_IDS_SHOWN })}</p>}
      <a href="#/activity">{m.browseInActivity}</a>
    </div>
  );
}
