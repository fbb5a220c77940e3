import { useState } from 'react';
import { collectedPoints } from '../../metadata/collected';
import { type ColumnMap, columnMapForRequest, suggestColumnMap } from '../../metadata/columns';
import type { Step } from '../../metadata/flow';
import { fillSteps } from '../../metadata/steps';
import type { ProjectState, ProjectStore } from '../../metadata/project';
import { type ProjectRoom, type ProjectTexts, useProjectRoom } from '../../metadata/projectRoom';
import type { MetadataQuickResult as QuickResult } from '../../shell/commands.generated';
import { fileUrl, saveDialog } from '../../shell/invoke';
import { joinServerPath, parentServerPath, placeInFolder, splitServerPath } from '../../shell/serverPath';
import type { SettingsStore } from '../../storage/settingsStore';

// What the Quick Start cards share: the project room (store, texts, one status), and the tools' files. Each tool
// writes one file that becomes the next tool's input and the Download view's only input.

export interface QuickRoom extends ProjectRoom {
  inputsText: string;
  setInputsText: (text: string) => void;
  /** The input files, one a line. */
  inputs: string[];
  /** The folder the tools work in: the workspace root, else the first input's folder. */
  workspaceDir: string;
  columns: string[];
  columnMap: ColumnMap;
  setColumnMap: (map: ColumnMap) => void;
  /** The processing steps being edited (kept here so a remote lock that comes and goes leaves them). */
  steps: Step[];
  setSteps: (steps: Step[]) => void;
  result: QuickResult | null;
  /** The records of the last written file, for the map. */
  points: [number, number][];
  readColumns: (path: string) => Promise<void>;
  /** A tool's output file becomes the download form's only input and the next input of these tools. */
  handOver: (answer: QuickResult) => Promise<void>;
  /** Exports or processes the input files into a chosen file, then hands that file over. */
  runQuick: (action: 'quick_export' | 'quick_process') => void;
}

/** "{first input name}-{suffix}.json" beside the first input. */
export function quickOutputPath(input: string, suffix: string): string {
  const { folder, name } = splitServerPath(input);
  return joinServerPath(folder, `${name.replace(/\.[^.]*$/, '') || 'metadata'}-${suffix}.json`);
}

/** The records of a written file as map points; a file that is not a JSON array shows none. */
async function filePoints(path: string): Promise<[number, number][]> {
  const response = await fetch(fileUrl(path));
  if (!response.ok) return [];
  try {
    return collectedPoints(JSON.parse(await response.text()));
  } catch {
    return [];
  }
}

export function useQuickRoom(store: ProjectStore, state: ProjectState, texts: ProjectTexts, settings: SettingsStore): QuickRoom {
  const { provider, workspaceRoot } = settings.getSnapshot().jobForm;
  const room = useProjectRoom(store, state, texts);
  const [inputsText, setInputsText] = useState('');
  const [columns, setColumns] = useState<string[]>([]);
  const [columnMap, setColumnMap] = useState<ColumnMap>({});
  const [steps, setSteps] = useState<Step[]>([]);
  const [result, setResult] = useState<QuickResult | null>(null);
  const [points, setPoints] = useState<[number, number][]>([]);
  const inputs = inputsText.split('\n').map((line) => line.trim()).filter(Boolean);
  const workspaceDir = workspaceRoot.trim() || (inputs[0] ? parentServerPath(inputs[0]) : '');

  const readColumns = (path: string) =>
    store.run('session_file_columns', { workspaceDir, path }).then((answer) => {
      setColumns(answer.columns);
      setColumnMap(suggestColumnMap(answer.columns));
    });

  const handOver = async (answer: QuickResult) => {
    setResult(answer);
    setPoints([]);
    void filePoints(answer.outputPath).then(setPoints, () => undefined);
    setInputsText(answer.outputPath);
    settings.setJobForm({ ...settings.getSnapshot().jobForm, inputPaths: [answer.outputPath], inlinePanoids: '' });
    await readColumns(answer.outputPath);
  };

  const runQuick = (action: 'quick_export' | 'quick_process') =>
    room.attempt(async () => {
      const filled = action === 'quick_process' ? fillSteps(steps, store.getSnapshot().operations) : null;
      const typed = await saveDialog({ defaultPath: quickOutputPath(inputs[0], filled ? 'processed' : 'export') });
      if (!typed) return;
      // A bare name lies beside the first input, where the proposal was, not wherever the program runs.
      const outputPath = placeInFolder(typed, parentServerPath(inputs[0]));
      const map = columnMapForRequest(columnMap);
      const common = { workspaceDir, provider, inputPaths: inputs, outputPath };
      const answer = filled
        ? await store.run('quick_process', { ...common, columnMap: map ?? {}, steps: filled, format: 'json' })
        : await store.run('quick_export', { ...common, ...(map ? { columnMap: map } : {}) });
      await handOver(answer);
    });

  return { ...room, runQuick, steps, setSteps, inputsText, setInputsText, inputs, workspaceDir, columns, columnMap, setColumnMap, result, points, readColumns, handOver };
}
