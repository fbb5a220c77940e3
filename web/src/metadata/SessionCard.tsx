import { useEffect, useId, useState } from 'react';
import { useApp } from '../app/context';
import { ControllerCodeNotice } from '../nodes/PairingNotice';
import type { AreaForm } from './AreaFields';
import { fetchFields, projectFetchRegion, readAreaSettings, startControllerForFetch } from './fetchRequest';
import { revisionChoices, type Session } from './project';
import type { ProjectRoom } from './projectRoom';
import type { Ring } from './region';

/** The name field of the open project, following the project's own name whenever that changes. */
export function useProjectName(session: Session | null) {
  const [projectName, setProjectName] = useState('');
  useEffect(() => setProjectName(session?.manifest.name ?? ''), [session?.manifest.name]);
  return { projectName, setProjectName };
}

export type ProjectNameDraft = ReturnType<typeof useProjectName>;

/** The open project: its name, the fetch of its region, what it holds, and which revision is shown. */
export function SessionCard(props: { room: ProjectRoom; session: Session; name: ProjectNameDraft; area: AreaForm; region: Ring | null }) {
  const { room, session, area, region } = props;
  const { store, texts: m, attempt, busy } = room;
  const { projectName, setProjectName } = props.name;
  const { settings } = useApp();
  const id = useId();

  const fetchMetadata = () =>
    attempt(async () => {
      const { jobForm, workerSetup } = settings.getSnapshot();
      const fields = fetchFields(jobForm, workerSetup, readAreaSettings(area, m.crawlingDistance));
      const bounds = projectFetchRegion(region, session.summary.count ?? 0, session.manifest.source);
      // A Street View fetch is an area job of the local controller service, which must be up first.
      if (session.manifest.provider === 'google') await startControllerForFetch(workerSetup, m.controllerNotStarted);
      await store.run('session_fetch', bounds ? { ...fields, boundsCoordinates: bounds } : fields);
    });

  const openRevision = (revision: string) =>
    attempt(() => store.run('session_inspect', { workspaceDir: session.workspaceDir, revision }));
  const currentResult = session.manifest.revisions?.find((revision) => revision.id === session.revision);

  return (
    <section className="pv-card">
      <div className="pv-row pv-row--end">
        <div className="pv-field pv-grow">
          <label htmlFor={id}>{m.name}</label>
          <input id={id} aria-label={m.name} value={projectName} onChange={(e) => setProjectName(e.target.value)} />
        </div>
        <button type="button" disabled={!projectName.trim()} onClick={() => attempt(() => store.run('session_rename', { name: projectName.trim() }))}>
          {m.rename}
        </button>
      </div>
      {session.manifest.source?.kind !== 'import' && (
        <div className="pv-row">
          <button type="button" className="pv-primary" disabled={busy} onClick={fetchMetadata}>
            {m.fetchMetadata}
          </button>
        </div>
      )}
      {session.manifest.source?.kind !== 'import' && session.manifest.provider === 'google' && <ControllerCodeNotice />}
      <p className="pv-summary">
        {m.provider}: {session.manifest.provider} · <strong data-testid="record-count">{session.summary.count ?? 0}</strong> {m.records} · {m.uniqueImages}:{' '}
        {session.summary.uniqueImages ?? 0} · {m.sequences}: {session.summary.sequenceCount ?? 0}
        {session.summary.timeRange && ` · ${m.timeRange}: ${session.summary.timeRange.start} – ${session.summary.timeRange.end}`}
      </p>
      <label className="pv-field">
        <span>{m.revision}</span>
        <select name="revision" value={session.revision} onChange={(e) => openRevision(e.target.value)}>
          {revisionChoices(session).map((revision) => (
            <option key={revision.id} value={revision.id}>
              {revision.id === 'raw' ? m.rawLatest : revision.name ? `${revision.name} (${revision.id})` : revision.id}
            </option>
          ))}
        </select>
      </label>
      {currentResult && (
        <RenameResult
          key={currentResult.id}
          initial={currentResult.name ?? ''}
          label={m.renameResult}
          onRename={(name) => attempt(() => store.run('result_rename', { revision: currentResult.id, name }))}
        />
      )}
    </section>
  );
}

function RenameResult(props: { initial: string; label: string; onRename: (name: string) => void }) {
  const [name, setName] = useState(props.initial);
  return (
    <div className="pv-row">
      <input aria-label={props.label} value={name} onChange={(e) => setName(e.target.value)} />
      <button type="button" disabled={!name.trim()} onClick={() => props.onRename(name.trim())}>{props.label}</button>
    </div>
  );
}
