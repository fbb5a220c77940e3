import { useState } from 'react';
import { format } from '../i18n/language';
import { errorText } from '../shell/errors';
import { invoke } from '../shell/invoke';
import { reportError, toasts } from '../shell/toasts';
import { DEFAULT_CONTROLLER_URL } from '../storage/workerSetup';
import { ActionCard } from './ActionCard';
import type { ActivityRoom } from './activityRoom';
import { diagnosticsRequest } from './diagnostics';
import type { DiagnosticsExportReply } from './types';

/** Writes a support bundle of what the page and the server know, and offers its summary to copy. */
export function DiagnosticsCard(props: { room: ActivityRoom }) {
  const { texts: m, snapshot, run, datasetError, language } = props.room;
  const [diagnostics, setDiagnostics] = useState<DiagnosticsExportReply | null>(null);
  const [exporting, setExporting] = useState(false);

  const exportDiagnostics = async () => {
    setExporting(true);
    try {
      const request = diagnosticsRequest({
        service: null,
        serviceUrl: DEFAULT_CONTROLLER_URL,
        serviceError: null,
        areaJob: null,
        job: run.status,
        datasetError,
        controllerUrl: snapshot.workerSetup.controllerUrl,
        activeView: 'activity',
        language,
        form: snapshot.jobForm,
        recentTaskCount: snapshot.recentTasks.length,
        nowMillis: Date.now(),
      });
      const answer = await invoke('export_diagnostics_bundle', { request });
      setDiagnostics(answer);
      toasts.show('success', format(m.diagnosticsExported, { path: answer.path }));
    } catch (error) {
      reportError(error);
    } finally {
      setExporting(false);
    }
  };

  const copySummary = async () => {
    if (!diagnostics) return;
    try {
      await navigator.clipboard.writeText(diagnostics.summary);
      toasts.show('success', m.summaryCopied);
    } catch (error) {
      toasts.show('error', errorText(error));
    }
  };

  return (
    <ActionCard id="act-diag-title" title={m.diagnostics} action={m.exportDiagnostics} onAction={() => void exportDiagnostics()} busy={exporting}>
      <p className="muted">{m.diagnosticsHint}</p>
      {diagnostics && (
        <div className="act-diag">
          <code data-testid="diagnostics-path">{diagnostics.path}</code>
          <p className="act-mono">{diagnostics.summary}</p>
          <button type="button" className="button button--quiet" onClick={() => void copySummary()}>
            {m.copySummary}
          </button>
        </div>
      )}
    </ActionCard>
  );
}
