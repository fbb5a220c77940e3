import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useApp, useSettings } from '../app/context';
import { CheckPanel } from '../download/CheckPanel';
import { checkForm, hasSources, jobCommandConfig, startVerdict } from '../download/formCheck';
import { InputChecker } from '../download/inputCheck';
import { JobForm } from '../download/JobForm';
import { RunPanel } from '../download/RunPanel';
import { jobRunner, noteRunProfile, runTarget } from '../download/session';
import { TargetPanel } from '../download/TargetPanel';
// Runs sent to another controller are followed in the Activity view: its follower must be listening.
import '../activity/session';
import { INTERRUPTED, isFinalState, type RetryCategory } from '../download/types';
import { invoke } from '../shell/invoke';
import { reportError } from '../shell/toasts';
import type { FrontEndJobConfig } from '../storage/jobForm';
import '../download/download.css';
import { ViewFrame } from './ViewFrame';

/** The part of the form that decides what a check answers; the workspace and window options do not. */
function checkKey(form: FrontEndJobConfig): string {
  const { workspaceRoot: _root, workspaceName: _name, progressOverlayEnabled: _overlay, ...job } = form;
  return JSON.stringify(job);
}

export default function DownloadView() {
  const { settings } = useApp();
  const { jobForm: form } = useSettings();
  const runner = jobRunner(settings);
  const run = useSyncExternalStore(runner.subscribe, runner.getSnapshot);
  const [checker] = useState(() => new InputChecker(invoke));
  const inputs = useSyncExternalStore(checker.subscribe, checker.getSnapshot);

  const target = useSyncExternalStore(runTarget.subscribe, runTarget.getSnapshot);
  const local = target.kind === 'local';
  // What a run finds already present depends on where it runs: the check follows the target too.
  const checkTarget = useMemo(() => ({ onWorkers: !local }), [local]);

  const key = checkKey(form);
  useEffect(() => {
    checker.edited(settings.getSnapshot().jobForm, checkTarget);
  }, [checker, settings, key, checkTarget]);
  useEffect(() => () => checker.stop(), [checker]);
  // A refused start was said of the form and target it was refused for: once either changes, it no longer holds.
  const refusedFor = useRef(`${local}|${key}`);
  useEffect(() => {
    if (refusedFor.current === `${local}|${key}`) return;
    refusedFor.current = `${local}|${key}`;
    runner.dismissStartError();
  }, [runner, local, key]);

  // A finished run changes what is on disk (existing files, a checkpoint to resume): check again at once. So does a
  // run that can no longer be followed: what it wrote before its controller went stays.
  const { status } = run;
  const finishedJob = status && (isFinalState(status.state) || status.state === INTERRUPTED) ? status.id : null;
  useEffect(() => {
    const form = settings.getSnapshot().jobForm;
    if (finishedJob && hasSources(form)) void checker.checkNow(form, checkTarget).catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [checker, settings, finishedJob]);

  const check = useMemo(() => checkForm(form), [form]);
  const { proxyError } = jobCommandConfig(form);
  const busy = runner.isBusy();
  const { canStart, canResume } = startVerdict(check.canStart, inputs);

  const begin = (kind: 'start' | 'resume' | 'retry', categories: RetryCategory[] = []) => {
    if (kind === 'start' && !canStart) return;
    if (kind === 'resume' && !canResume) return;
    const { jobForm: current, workerSetup } = settings.getSnapshot();
    const choice = runTarget.getSnapshot();
    const distributed =
      choice.kind === 'local'
        ? null
        : {
            kind: choice.kind,
            name: choice.name,
            // The local controller needs no code; another one is reached with the setup's address and code.
            url: choice.kind === 'worker' ? workerSetup.controllerUrl : '',
            pairingCode: choice.kind === 'worker' ? workerSetup.pairingCode : '',
          };
    noteRunProfile(settings);
    void runner.start(current, kind, categories, distributed).then((jobId) => {
      // The folder, or what is in it, may have changed since the last check (another job took the folder): the
      // panel looks again, so that it no longer offers a start that was just refused.
      if (jobId === null && runner.getSnapshot().startError !== null && hasSources(current)) {
        void checker.checkNow(current, checkTarget).catch(() => undefined);
      }
    });
  };

  return (
    <ViewFrame id="download">
      <div className="dl-layout">
        <JobForm disabled={run.phase === 'launching'} autoWorkers={inputs.preview?.normalizedWorkers ?? null} />
        <div className="dl-side">
          <CheckPanel
            check={check}
            proxyError={proxyError}
            inputs={inputs}
            jobActive={busy}
            overwrite={form.overwrite}
            onWorkers={!local}
            outputDir={form.outputDir}
            onCheck={() => void checker.checkNow(settings.getSnapshot().jobForm, checkTarget).catch(reportError)}
          />
          <TargetPanel disabled={busy} run={run} />
          <RunPanel
            run={run}
            canStart={canStart}
            canResume={local && canResume}
            busy={busy}
            cancelNeedsCodeOf={runner.cancelNeedsCodeOf()}
            onStart={() => begin('start')}
            onResume={() => begin('resume')}
            onRetry={(categories) => begin('retry', categories)}
            onCancel={() => void runner.cancel()}
          />
        </div>
      </div>
    </ViewFrame>
  );
}
