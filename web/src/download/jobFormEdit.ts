import { useApp, useSettings } from '../app/context';
import type { FrontEndJobConfig } from '../storage/jobForm';

/**
 * The job form as stored, with edits that apply to the stored form of the moment: a change may follow another
 * whose render has not happened yet.
 */
export function useJobFormEdit() {
  const { messages, settings } = useApp();
  const { jobForm: form } = useSettings();
  const setForm = (next: FrontEndJobConfig) => settings.setJobForm(next);
  const patch = (changes: Partial<FrontEndJobConfig>) => setForm({ ...settings.getSnapshot().jobForm, ...changes });
  const patchMapillary = (changes: Partial<FrontEndJobConfig['mapillary']>) => {
    const current = settings.getSnapshot().jobForm;
    setForm({ ...current, mapillary: { ...current.mapillary, ...changes } });
  };
  return { form, m: messages.download, setForm, patch, patchMapillary };
}
