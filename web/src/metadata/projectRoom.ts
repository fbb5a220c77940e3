import { useState } from 'react';
import { format, type Messages } from '../i18n/language';
import { errorText } from '../shell/errors';
import { invoke, saveDialog } from '../shell/invoke';
import { joinServerPath, placeInFolder, splitServerPath } from '../shell/serverPath';
import type { ProjectState, ProjectStore } from './project';

// What the cards of the Project view share: the open project's store and its state, the texts, and how a card's
// action reports its refusal or its notice in the one status card.

export type ProjectTexts = Messages['project'];

export interface ProjectRoom {
  store: ProjectStore;
  state: ProjectState;
  texts: ProjectTexts;
  /** A project task runs: actions that start another are disabled. */
  busy: boolean;
  /** A refusal of this page (the store shows the errors of the actions it runs itself). */
  localError: string | null;
  notice: string | null;
  /** Runs a user's action: the last refusal and notice go, and a failure the store did not show is shown. */
  attempt: (work: () => Promise<unknown>) => void;
  /** Shows a failure outside `attempt`, unless the store shows one already. */
  refuse: (error: unknown) => void;
  showError: (text: string | null) => void;
  notify: (text: string | null) => void;
}

export function useProjectRoom(store: ProjectStore, state: ProjectState, texts: ProjectTexts): ProjectRoom {
  const [localError, setLocalError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const refuse = (error: unknown) => {
    if (!store.getSnapshot().error) setLocalError(errorText(error));
  };
  const attempt = (work: () => Promise<unknown>) => {
    setLocalError(null);
    setNotice(null);
    void work().catch(refuse);
  };
  return {
    store,
    state,
    texts,
    busy: state.busy !== null,
    localError,
    notice,
    attempt,
    refuse,
    showError: setLocalError,
    notify: setNotice,
  };
}

/** A project folder as the parent folder the server creates it in and its name. */
export function splitFolder(path: string): { parentDir: string; name: string } {
  const { folder, name } = splitServerPath(path);
  return { parentDir: folder, name };
}

/**
 * Saves a text where the user chooses and says where it went; nothing happens when the dialog is dismissed. The
 * file is proposed in `folder`, and a bare or relative name typed there lies in it too, so the place the notice
 * names is the place the dialog showed.
 */
export async function saveTextFile(room: ProjectRoom, folder: string, fileName: string, contents: string): Promise<void> {
  const typed = await saveDialog({ defaultPath: joinServerPath(folder, fileName) });
  if (!typed) return;
  const path = placeInFolder(typed, folder);
  await invoke('write_text_file', { path, contents });
  room.notify(format(room.texts.saved, { path }));
}
