import { useState } from 'react';
import { useApp, useSettings } from '../app/context';
import { LanguagePicker } from '../app/LanguagePicker';
import { format } from '../i18n/language';
import { errorText } from '../shell/errors';
import { invoke, openDialog, saveDialog } from '../shell/invoke';
import { isFullServerPath, joinServerPath } from '../shell/serverPath';
import { reportError, toasts } from '../shell/toasts';
import { type FrontEndJobConfig, jobFormSettings, withSettings } from '../storage/jobForm';
import { madeWorkspaceFolder, WORKSPACE_EXPORTS_FOLDER } from '../storage/workspace';
import type { Theme } from '../storage/launch';
import {
  BUILTIN_PROFILES,
  createCustomProfile,
  type DownloadProfile,
  exportProfileText,
  importProfile,
  renameProfile,
} from '../storage/profiles';
import { ViewFrame } from './ViewFrame';

const THEMES: Theme[] = ['light', 'dark', 'system'];

/**
 * Where a profile export goes unless the user says otherwise: the workspace's exports folder, made first so that the
 * proposal can be taken as it stands.
 */
async function profileExportPath(form: FrontEndJobConfig, profile: DownloadProfile): Promise<string> {
  const folder = await madeWorkspaceFolder(invoke, form, WORKSPACE_EXPORTS_FOLDER);
  return folder === null ? `${profile.id}.json` : joinServerPath(folder, `${profile.id}.json`);
}

export default function PreferencesView() {
  const { messages, theme, setTheme, settings } = useApp();
  const snapshot = useSettings();
  const [newName, setNewName] = useState('');
  const m = messages.prefs;
  const themeLabel: Record<Theme, string> = { light: m.themeLight, dark: m.themeDark, system: m.themeSystem };
  const kindLabel = { builtin: m.builtin, custom: m.custom, imported: m.imported };

  const apply = (profile: DownloadProfile) => settings.setJobForm(withSettings(snapshot.jobForm, profile.settings));

  const saveAs = () => {
    if (newName.trim() === '') return;
    const profile = createCustomProfile(newName, '', jobFormSettings(snapshot.jobForm), snapshot.savedProfiles, Date.now());
    settings.setSavedProfiles([...snapshot.savedProfiles, profile]);
    setNewName('');
  };

  const rename = (profile: DownloadProfile) => {
    const name = window.prompt(m.profileName, profile.name);
    if (name === null) return;
    const renamed = renameProfile(profile, name, Date.now());
    settings.setSavedProfiles(snapshot.savedProfiles.map((p) => (p.id === profile.id ? renamed : p)));
  };

  const remove = (profile: DownloadProfile) =>
    settings.setSavedProfiles(snapshot.savedProfiles.filter((p) => p.id !== profile.id));

  const exportProfile = async (profile: DownloadProfile) => {
    try {
      const path = await saveDialog({ defaultPath: await profileExportPath(snapshot.jobForm, profile), filters: [{ name: 'JSON', extensions: ['json'] }] });
      if (!path) return;
      if (!isFullServerPath(path)) {
        toasts.show('error', format(m.needsFullPath, { path }));
        return;
      }
      await invoke('write_text_file', { path, contents: exportProfileText(profile) });
      toasts.show('success', format(m.exported, { path }));
    } catch (error) {
      reportError(error);
    }
  };

  const importFromFile = async () => {
    let text: string;
    try {
      const path = await openDialog({ filters: [{ name: 'JSON', extensions: ['json'] }] });
      if (!path) return;
      try {
        text = await invoke('read_text_file', { path });
      } catch (error) {
        // The bare system text ("No such file or directory") does not say what failed or which file.
        toasts.show('error', format(m.importFailed, { details: format(m.readFailed, { path, details: errorText(error) }) }));
        return;
      }
    } catch (error) {
      reportError(error);
      return;
    }
    let result;
    try {
      result = importProfile(JSON.parse(text) as unknown, snapshot.savedProfiles, Date.now());
    } catch (error) {
      toasts.show('error', format(m.importFailed, { details: errorText(error) }));
      return;
    }
    if (!result.ok) {
      toasts.show('error', format(m.importFailed, { details: result.error }));
      return;
    }
    settings.setSavedProfiles([...snapshot.savedProfiles, result.profile]);
    const name = result.profile.name;
    toasts.show(
      result.warnings.length > 0 ? 'warning' : 'success',
      result.warnings.length > 0 ? format(m.importRepaired, { name, fields: result.warnings.join(', ') }) : format(m.importDone, { name }),
    );
  };

  const profiles = [...BUILTIN_PROFILES, ...snapshot.savedProfiles];
  return (
    <ViewFrame id="preferences">
      <div className="card">
        <div className="field-row">
          <label htmlFor="pref-language">{m.language}</label>
          <LanguagePicker id="pref-language" />
        </div>
        <div className="field-row">
          <label htmlFor="pref-theme">{m.theme}</label>
          <select id="pref-theme" className="select" value={theme} onChange={(e) => setTheme(e.target.value as Theme)}>
            {THEMES.map((entry) => (
              <option key={entry} value={entry}>
                {themeLabel[entry]}
              </option>
            ))}
          </select>
        </div>
      </div>

      <div className="card">
        <h2 className="card__title">{m.profiles}</h2>
        <ul className="profiles">
          {profiles.map((profile) => {
            const active = snapshot.activeProfileId === profile.id;
            return (
              <li key={profile.id} className={active ? 'profile profile--active' : 'profile'}>
                <div className="profile__text">
                  <strong>{profile.name}</strong>
                  <span className="badge">{kindLabel[profile.kind]}</span>
                  {active && <span className="badge badge--accent">{m.active}</span>}
                  {profile.description && <p className="muted">{profile.description}</p>}
                </div>
                <div className="profile__actions">
                  <button type="button" className="button" onClick={() => apply(profile)}>
                    {m.apply}
                  </button>
                  <button type="button" className="button button--quiet" onClick={() => exportProfile(profile)}>
                    {m.exportProfile}
                  </button>
                  {!profile.locked && (
                    <>
                      <button type="button" className="button button--quiet" onClick={() => rename(profile)}>
                        {m.rename}
                      </button>
                      <button type="button" className="button button--quiet" onClick={() => remove(profile)}>
                        {m.remove}
                      </button>
                    </>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
        <form
          className="field-row"
          onSubmit={(event) => {
            event.preventDefault();
            saveAs();
          }}
        >
          <input
            className="input"
            placeholder={m.profileName}
            aria-label={m.saveAsProfile}
            value={newName}
            onChange={(event) => setNewName(event.target.value)}
          />
          <button type="submit" className="button" disabled={newName.trim() === ''}>
            {m.saveAsProfile}
          </button>
          <button type="button" className="button button--quiet" onClick={importFromFile}>
            {m.importProfile}
          </button>
        </form>
      </div>

      <div className="card">
        <h2 className="card__title">{m.calibration}</h2>
        <div className="field-row">
          <span className="muted">{format(m.calibrationCount, { count: snapshot.calibrationSamples.length })}</span>
          <button type="button" className="button button--quiet" onClick={() => settings.clearCalibrationSamples()}>
            {m.clearCalibration}
          </button>
        </div>
      </div>
    </ViewFrame>
  );
}
