import { OutputCard } from './OutputCard';
import { SettingsCard } from './SettingsCard';
import { SourcesCard } from './SourcesCard';

/** `autoWorkers`: how many panoramas the server will run at once when it chooses (null until it has said). */
export function JobForm(props: { disabled: boolean; autoWorkers: number | null }) {
  return (
    <fieldset className="dl-form" disabled={props.disabled}>
      <SourcesCard />
      <OutputCard />
      <SettingsCard autoWorkers={props.autoWorkers} />
    </fieldset>
  );
}
