import { useId } from 'react';
import type { SourceSizeMode } from '../storage/settings';
import { CheckField, NumberField, OptionalNumberField } from './fields';
import { useJobFormEdit } from './jobFormEdit';

/** How a job downloads: sizes, quality, parallelism, retries, time-outs and the names of the files it writes. */
export function SettingsCard(props: { autoWorkers: number | null }) {
  const { form, m, patch } = useJobFormEdit();
  const ids = { template: useId(), sizeMode: useId() };
  return (
    <section className="card">
      <h2 className="card__title">{m.settings}</h2>
      <div className="dl-grid">
        <div className="dl-field">
          <label htmlFor={ids.sizeMode}>{m.sourceSizeMode}</label>
          <select
            id={ids.sizeMode}
            className="select"
            value={form.sourceSizeMode}
            onChange={(e) => patch({ sourceSizeMode: e.target.value as SourceSizeMode })}
          >
            <option value="manual">{m.sizeManual}</option>
            <option value="auto">{m.sizeAuto}</option>
          </select>
        </div>
        <NumberField name="zoom" label={m.zoom} value={form.zoom} min={1} max={5} onChange={(zoom) => patch({ zoom })} />
        <OptionalNumberField
          label={m.resizeWidth}
          value={form.resizeWidth}
          min={1}
          max={13312}
          placeholder={m.resizeOff}
          onChange={(resizeWidth) => patch({ resizeWidth })}
        />
        <OptionalNumberField
          label={m.resizeHeight}
          value={form.resizeHeight}
          min={1}
          max={6656}
          placeholder={m.resizeOff}
          onChange={(resizeHeight) => patch({ resizeHeight })}
        />
        <NumberField label={m.jpegQuality} value={form.jpegQuality} min={50} max={100} onChange={(jpegQuality) => patch({ jpegQuality })} />
        <NumberField
          name="workers"
          label={m.workers}
          // With automatic parallelism the server's choice is what runs; the stored number waits for manual mode.
          value={form.autoWorkers ? (props.autoWorkers ?? form.workers) : form.workers}
          disabled={form.autoWorkers}
          min={1}
          max={128}
          onChange={(workers) => patch({ workers })}
        />
        <NumberField
          label={m.metadataRetries}
          value={form.metadataRetries}
          min={0}
          max={12}
          onChange={(metadataRetries) => patch({ metadataRetries })}
        />
        <NumberField label={m.tileRetries} value={form.tileRetries} min={0} max={12} onChange={(tileRetries) => patch({ tileRetries })} />
        <NumberField
          label={m.requestTimeoutSecs}
          value={form.requestTimeoutSecs}
          min={5}
          max={120}
          onChange={(requestTimeoutSecs) => patch({ requestTimeoutSecs })}
        />
      </div>
      <div className="dl-checks">
        <CheckField label={m.autoWorkers} checked={form.autoWorkers} onChange={(autoWorkers) => patch({ autoWorkers })} />
        <CheckField label={m.saveDepthMaps} checked={form.saveDepthMaps} onChange={(saveDepthMaps) => patch({ saveDepthMaps })} />
        <CheckField name="overwrite" label={m.overwrite} checked={form.overwrite} onChange={(overwrite) => patch({ overwrite })} />
      </div>
      <div className="dl-field">
        <label htmlFor={ids.template}>{m.namingTemplate}</label>
        <input
          id={ids.template}
          name="namingTemplate"
          className="input"
          spellCheck={false}
          value={form.namingTemplate}
          onChange={(e) => patch({ namingTemplate: e.target.value })}
        />
      </div>
    </section>
  );
}
