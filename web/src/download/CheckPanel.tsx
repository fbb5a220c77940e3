import { useMessages } from '../app/context';
import { format, plural } from '../i18n/language';
import { describeError } from '../shell/errors';
import { blockedStartHint, type FormCheck, outputDirStep } from './formCheck';
import { type InputCheckState, plannedDownload } from './inputCheck';

// Server notes that describe what a run will do rather than something to put right. The texts are the server's
// own; only their look is chosen here.
const INFO_NOTES = [
  /^Auto workers selected \d+ workers\.$/,
  /^自动来源尺寸/,
  /existing matching files will be skipped\.$/,
  /^Resumable checkpoint found:/,
];
const RESUMABLE_NOTE = /^Resumable checkpoint found:/;
const IGNORED_LINES_NOTE = /^\d+ non-panoid lines were ignored\.$/;

/** What stands in the way of a start, then what the server found in the inputs. */
export function CheckPanel(props: {
  check: FormCheck;
  proxyError: string | null;
  inputs: InputCheckState;
  /** While a run goes on, its own checkpoint would be offered for resuming: that offer waits for the run's end. */
  jobActive: boolean;
  overwrite: boolean;
  /** The run goes to a controller's workers: the server's counts and notes are for such a run. */
  onWorkers: boolean;
  /** The output folder as typed, for the step beside the server's word on it. */
  outputDir: string;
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
  const hint = blockedStartHint(check, inputs.checking ? null : preview);
  const planned = preview ? plannedDownload(preview, props.overwrite) : null;
  const step = preview ? outputDirStep(props.outputDir, preview) : null;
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
          {format(m.parsed, {
            ids: plural(summary.count, m.idCount),
            duplicates: plural(summary.duplicateCount, m.duplicateCount),
            invalid: summary.invalidCount,
          })}
          {summary.sample.length > 0 && <span className="muted dl-sample">{format(m.sample, { ids: summary.sample.join(', ') })}</span>}
        </p>
      )}
      {preview && planned && (
        <div className="dl-summary" data-result="preflight">
          <p>
            {format(m.preflight, {
              ids: plural(preview.sourceCount, m.idCount),
              // Existing files are skipped unless they are to be overwritten; the server says so in its notes below.
              download: planned.download,
              tiles: planned.tiles,
              workers: preview.normalizedWorkers,
            })}
          </p>
          {preview.outputDirMessage && (
            <p className={preview.outputDirStatus === 'blocked' ? 'dl-warning' : 'muted'} data-output-status={preview.outputDirStatus}>
              {preview.outputDirMessage}
            </p>
          )}
          {step && (
            <p className="dl-hint dl-step" data-output-step={step}>
              {format(m.outputSteps[step], { path: props.outputDir.trim() })}
            </p>
          )}
          {preview.sampleOutputPath && preview.outputDirStatus !== 'blocked' && (
            <p className="muted dl-sample-path" data-result="sample-path">
              {format(m.samplePath, { path: preview.sampleOutputPath })}
            </p>
          )}
          {preview.warnings.map((warning) => {
            // A checkpoint of the run still going is not one to resume: that note waits for the run's end. Only a
            // local run resumes one.
            if (RESUMABLE_NOTE.test(warning) && (props.jobActive || props.onWorkers)) return null;
            const info = INFO_NOTES.some((note) => note.test(warning));
            // Which lines were ignored, beside the server's count of them (the first few the server names).
            const ignored = IGNORED_LINES_NOTE.test(warning) ? (summary?.invalidLines ?? []) : [];
            return (
              <p key={warning} className={info ? 'muted' : 'dl-warning'} data-result={RESUMABLE_NOTE.test(warning) ? 'resumable' : undefined}>
                {warning}
                {ignored.length > 0 && (
                  <span className="dl-ignored-lines" data-result="ignored-lines">
                    {' '}
                    {format(summary && summary.invalidCount > ignored.length ? m.ignoredLinesFirst : m.ignoredLines, {
                      lines: ignored.map((line) => `“${line}”`).join('; '),
                    })}
                  </span>
                )}
              </p>
            );
          })}
          {!preview.canStart && <p className="dl-warning">{m.cannotStart}</p>}
          {hint && (
            <p className="dl-hint" data-hint={hint}>
              {m.blockedHints[hint]}
            </p>
          )}
        </div>
      )}
      {inputs.workspaceError && !inputs.checking && (
        <p className="dl-warning" data-result="workspace">
          {format(m.workspaceNotMade, { error: describeError(inputs.workspaceError, messages.errors) })}
        </p>
      )}
      {inputs.error && !inputs.checking && <p className="dl-warning">{describeError(inputs.error, messages.errors)}</p>}
    </section>
  );
}
