import { useApp, useSettings } from '../../app/context';
import { AreaFields } from '../../metadata/AreaFields';
import type { AreaDraft } from '../../metadata/AreaProjectCard';
import { collectTarget } from '../../metadata/collected';
import { fetchFields, quickFetchFileName, readAreaSettings, startControllerForFetch } from '../../metadata/fetchRequest';
import { RegionEditor } from '../../metadata/RegionEditor';
import { ControllerCodeNotice } from '../../nodes/PairingNotice';
import { invoke, saveDialog } from '../../shell/invoke';
import { joinServerPath, parentServerPath } from '../../shell/serverPath';
import { madeWorkspaceFolder, WORKSPACE_METADATA_FOLDER } from '../../storage/workspace';
import type { QuickRoom } from './quickRoom';

/**
 * Collects the region's metadata into a chosen JSON file, which becomes the input of the other tools. The file is
 * proposed in the workspace's metadata folder, made first so that the proposal can be taken as it stands.
 */
export function CollectCard(props: { room: QuickRoom; draft: AreaDraft; chinese: boolean }) {
  const { room, draft } = props;
  const { store, texts: m, attempt, busy } = room;
  const { region, area } = draft;
  const { settings } = useApp();
  // A Street View collection is an area job of the local controller.
  const usesController = useSettings().jobForm.provider === 'google';

  const collect = () =>
    attempt(async () => {
      if (!region) return;
      const { jobForm: form, workerSetup } = settings.getSnapshot();
      const fields = fetchFields(form, workerSetup, readAreaSettings(area, m.crawlingDistance));
      const folder = (await madeWorkspaceFolder(invoke, form, WORKSPACE_METADATA_FOLDER)) ?? room.workspaceDir;
      const typed = await saveDialog({
        title: m.collectFileTitle,
        defaultPath: joinServerPath(folder, quickFetchFileName(new Date())),
        filters: [{ name: 'JSON', extensions: ['json'] }],
      });
      if (!typed) return;
      const target = collectTarget(typed, folder);
      if ('refused' in target) throw new Error(target.refused === 'otherFormat' ? m.collectNotJson : m.collectNeedsFullPath);
      if (form.provider === 'google') await startControllerForFetch(workerSetup, m.controllerNotStarted);
      const answer = await store.run('quick_fetch', {
        ...fields,
        workspaceDir: room.workspaceDir || parentServerPath(target.path),
        provider: form.provider,
        boundsCoordinates: region,
        outputPath: target.path,
      });
      await room.handOver(answer);
    });

  return (
    <section className="pv-card">
      <h2>{m.collectTitle}</h2>
      <RegionEditor mode={draft.regionMode} onMode={draft.setRegionMode} region={region} onRegion={draft.setRegion} chinese={props.chinese} texts={m} />
      <AreaFields value={area} onChange={draft.setArea} texts={m} />
      <div className="pv-row">
        <button type="button" className="pv-primary" disabled={!region || busy} onClick={collect}>{m.collectAction}</button>
      </div>
      {usesController && <ControllerCodeNotice />}
      <p className="muted pv-hint">{m.collectHint}</p>
    </section>
  );
}
