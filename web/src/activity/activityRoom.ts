import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { useApp, useSettings } from '../app/context';
import type { RunState } from '../download/jobRunner';
import { followListedJobs, jobRunner } from '../download/session';
import type { Language, Messages } from '../i18n/language';
import type { SettingsSnapshot } from '../storage/settingsStore';
import type { ImageRecentTask } from '../storage/recentTasks';
import { nodeStore } from '../nodes/session';
import { fileListedRuns, filedFromList } from './listedRuns';

// What the cards of the Activity view share: the run whose dataset is shown (the user's pick, else the run the
// page follows, else the newest that left a manifest), the page's runs, the last dataset failure (diagnostics
// report it) and the image open in the viewer.

export interface ShownRun {
  id: string | null;
  manifestPath: string;
  outputDir: string;
}

export interface ActivityRoom {
  texts: Messages['activity'];
  messages: Messages;
  language: Language;
  snapshot: SettingsSnapshot;
  /** The download run the page follows (or last followed). */
  run: RunState;
  /** This page's runs, newest first; one that has no manifest yet cannot be picked. */
  imageRuns: ImageRecentTask[];
  shown: ShownRun | null;
  pick: (run: ShownRun) => void;
  datasetError: string | null;
  setDatasetError: (error: string | null) => void;
  viewing: string | null;
  openViewer: (path: string) => void;
  closeViewer: () => void;
}

export function useActivityRoom(): ActivityRoom {
  const { messages, language, settings } = useApp();
  const snapshot = useSettings();
  const runner = jobRunner(settings);
  const run = useSyncExternalStore(runner.subscribe, runner.getSnapshot);
  // A run the page lost sight of (a controller stop, a reload) reads as its job goes on, not as it was last seen.
  useEffect(() => followListedJobs(settings), [settings]);
  // A run of this machine's controller is listed here even when this browser did not start it.
  useEffect(() => fileListedRuns(settings, nodeStore), [settings]);
  const imageRuns = useMemo(
    () =>
      snapshot.recentTasks.filter((task): task is ImageRecentTask => task.schemaVersion === 2 && task.kind === 'image'),
    [snapshot.recentTasks],
  );
  const [picked, setPicked] = useState<ShownRun | null>(null);
  const [datasetError, setDatasetError] = useState<string | null>(null);
  const [viewing, setViewing] = useState<string | null>(null);
  const closeViewer = useCallback(() => setViewing(null), []);
  const withManifest = imageRuns.find((task) => task.manifestPath !== '' && !filedFromList.has(task.id));
  const shown: ShownRun | null =
    picked ??
    (run.status?.manifestPath
      ? { id: run.status.id, manifestPath: run.status.manifestPath, outputDir: run.status.outputDir }
      : withManifest
        ? { id: withManifest.id, manifestPath: withManifest.manifestPath, outputDir: withManifest.outputPath }
        : null);
  return {
    texts: messages.activity,
    messages,
    language,
    snapshot,
    run,
    imageRuns,
    shown,
    pick: setPicked,
    datasetError,
    setDatasetError,
    viewing,
    openViewer: setViewing,
    closeViewer,
  };
}
