import { useMessages } from '../app/context';
import { format } from '../i18n/language';
import { describeError } from '../shell/errors';
import type { FormCheck } from './formCheck';
import type { InputCheckState } from './inputCheck';

/** What stands in the way of a start, then what the server found in the inputs. */
export function CheckPanel(props: {
  check: FormCheck;
  proxyError: string | null;
  inputs: InputCheckState;
  /** While a run goes on, its own checkpoint would be offered for resuming: that offer waits for the run's end. */
  jobActive: boolean;
  onCheck: () => void;
}) {
  const messages = useMessages();
  const m = messages.download;
  const { check, inputs } = props;
  const problems: [string, string][] = [];
  if (!check.hasSources) problems.push(['sources', m.noSources]);
  if (!check.hasOutput) problems.push(['output', m.noOutput]);
  if (check.unknownTokens.length > 0) {
    problems.push(['tokens', format(m.unknownTokens, { tokens: check.unknownTokens.map((token) => `{${token}}`).join(', ') })]);
  }
  if (check.bboxValid === false) problems.push(['bbox', m.badBBox]);
  if (props.proxyError) problems.push(['proxy', props.proxyError]);

  const { summary, preview } = inputs;
  return (
    <section className="card dl-check-panel" aria-labelledby="dl-check-title">
      <div className="dl-row dl-row--spread">
        <h2 id="dl-check-title" className="card__title">
          {m.check}
        </h2>
        <button type="button" className="button" onClick={props.onCheck} disabled={!check.hasSources}>
          {m.checkInputs}
        </button>
      </div>
      {problems.length > 0 && (
        <ul className="dl-problems">
          {problems.map(([key, text]) => (
            <li key={key} data-problem={key}>
              {text}
            </li>
          ))}
        </ul>
      )}
      {inputs.checking && <p className="muted">{m.checking}</p>}
      {summary && (
        <p className="dl-summary" data-result="parse">
          {format(m.parsed, { count: summary.count, duplicates: summary.duplicateCount, invalid: summary.invalidCount })}
          {summary.sample.length > 0 && <span className="muted dl-sample">{format(m.sample, { ids: summary.sample.join(', ') })}</span>}
        </p>
      )}
      {preview && (
        <div className="dl-summary" data-result="preflight">
          <p>
            {format(m.preflight, {
              count: preview.sourceCount,
              existing: preview.existingMatchingCount,
              tiles: preview.estimatedTileRequests,
              workers: preview.normalizedWorkers,
            })}
          </p>
          {preview.outputDirMessage && <p className="muted">{preview.outputDirMessage}</p>}
          {preview.resumableCheckpoint && !props.jobActive && (
            <p data-result="resumable">
              {format(m.resumable, {
                completed: preview.resumableCheckpoint.completed,
                total: preview.resumableCheckpoint.total,
                unfinished: preview.resumableCheckpoint.unfinished,
              })}
            </p>
          )}
          {preview.warnings.map((warning) => (
            <p key={warning} className="dl-warning">
              {warning}
            </p>
          ))}
          {!preview.canStart && <p className="dl-warning">{m.cannotStart}</p>}
        </div>
      )}
      {inputs.error && !inputs.checking && <p className="dl-warning">{describeError(inputs.error, messages.errors)}</p>}
    </section>
  );
}
