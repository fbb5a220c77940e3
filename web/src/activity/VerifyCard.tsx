import { useEffect, useState } from 'react';
import { format } from '../i18n/language';
import { invoke } from '../shell/invoke';
import { reportError, toasts } from '../shell/toasts';
import { ActionCard } from './ActionCard';
import type { ActivityRoom } from './activityRoom';
import type { VerificationReport } from './types';
import { type VerificationSteps, verifyWithProgress } from './verification';

const VERIFICATION_KEYS = ['checked', 'valid', 'missing', 'corrupt', 'dimensionMismatch', 'nearBlank'] as const;

/** Checks the shown run's files against its manifest and shows the counts. */
export function VerifyCard(props: { room: ActivityRoom }) {
  const { texts: m, shown } = props.room;
  const [report, setReport] = useState<VerificationReport | null>(null);
  const [verifying, setVerifying] = useState(false);
  const [steps, setSteps] = useState<VerificationSteps>({ checked: 0, total: 0 });
  // A report speaks of one manifest only.
  const shownManifest = shown?.manifestPath ?? '';
  useEffect(() => setReport(null), [shownManifest]);

  const verify = async () => {
    if (!shown) {
      toasts.show('warning', m.verifyNeedsManifest);
      return;
    }
    setVerifying(true);
    setSteps({ checked: 0, total: 0 });
    try {
      const answer = await verifyWithProgress(invoke, shown.manifestPath, setSteps);
      setReport(answer);
      toasts.show('success', `${m.verificationCounts.valid}: ${answer.valid} / ${answer.checked}`);
    } catch (error) {
      reportError(error);
    } finally {
      setVerifying(false);
    }
  };

  return (
    <ActionCard id="act-verify-title" title={m.verification} action={m.verify} onAction={() => void verify()} busy={verifying}>
      {verifying && (
        <div className="act-verify-progress" role="status" data-testid="verify-progress">
          <progress max={steps.total || 1} value={steps.total > 0 ? steps.checked : undefined} />
          <span>{steps.total > 0 ? format(m.verifyProgress, { checked: steps.checked, total: steps.total }) : m.verifyReading}</span>
        </div>
      )}
      {!verifying && report && (
        <dl className="act-counters act-verify">
          {VERIFICATION_KEYS.map((key) => (
            <div key={key} data-count={key}>
              <dt>{m.verificationCounts[key]}</dt>
              <dd>{report[key]}</dd>
            </div>
          ))}
        </dl>
      )}
    </ActionCard>
  );
}
