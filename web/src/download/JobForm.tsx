import { useEffect, useId, useRef } from 'react';
import { useApp, useSettings } from '../app/context';
import { debounce } from '../shell/debounce';
import { invoke, openDialog } from '../shell/invoke';
import { reportError } from '../shell/toasts';
import type { BBox, FrontEndJobConfig, Provider } from '../storage/jobForm';
import { MAPILLARY_IMAGE_SIZES, type MapillaryImageSize, type SourceSizeMode } from '../storage/settings';
import { workspaceImagesFolder } from '../storage/workspace';
import { CheckField, NumberField, OptionalNumberField, readNumberText, useNumberTexts } from './fields';

const ID_FILE_FILTERS = [{ name: 'Panorama ids', extensions: ['txt', 'json', 'csv'] }];

let tokenLoaded = false;

/** Fills an empty token field once per page from the server's environment, the only place a web token lives. */
function useServerToken(form: FrontEndJobConfig, setForm: (form: FrontEndJobConfig) => void) {
  useEffect(() => {
    if (tokenLoaded || form.mapillary.accessToken !== '') return;
    tokenLoaded = true;
    invoke<string | null>('load_mapillary_token')
      .then((token) => {
        if (typeof token === 'string' && token !== '') setForm({ ...form, mapillary: { ...form.mapillary, accessToken: token } });
      })
      .catch(reportError);
    // Only at the first mount: later edits belong to the user.
  }, []);
}

/** `autoWorkers`: how many panoramas the server will run at once when it chooses (null until it has said). */
export function JobForm(props: { disabled: boolean; autoWorkers: number | null }) {
  const { messages, settings } = useApp();
  const { jobForm: form } = useSettings();
  const m = messages.download;
  const ids = { provider: useId(), inline: useId(), token: useId(), size: useId(), root: useId(), name: useId(), output: useId(), template: useId(), proxy: useId(), sizeMode: useId() };

  const setForm = (next: FrontEndJobConfig) => settings.setJobForm(next);
  const patch = (changes: Partial<FrontEndJobConfig>) => setForm({ ...settings.getSnapshot().jobForm, ...changes });
  const patchMapillary = (changes: Partial<FrontEndJobConfig['mapillary']>) => {
    const current = settings.getSnapshot().jobForm;
    setForm({ ...current, mapillary: { ...current.mapillary, ...changes } });
  };

  useServerToken(form, setForm);
  const saveToken = useRef(
    debounce((token: string) => void invoke('save_mapillary_token', { token }).catch(reportError), 500),
  );
  useEffect(() => () => saveToken.current.flush(), []);

  const [bboxTexts, setBBoxText] = useNumberTexts(form.mapillary.bbox ?? [null, null, null, null]);
  const onBBoxText = (index: number, text: string) => {
    const texts = setBBoxText(index, text);
    const values = texts.map(readNumberText);
    patchMapillary({
      bbox: values.every((value) => value === null) ? null : (values.map((value) => value ?? Number.NaN) as BBox),
    });
  };
  const [proxyTexts, setProxyText] = useNumberTexts([form.mapillary.proxyPort]);
  const onProxyText = (text: string) => {
    setProxyText(0, text);
    patchMapillary({ proxyPort: readNumberText(text) });
  };

  const chooseFiles = async () => {
    try {
      const paths = await openDialog({ multiple: true, title: m.inputFiles, filters: ID_FILE_FILTERS });
      if (paths.length > 0) patch({ inputPaths: paths });
    } catch (error) {
      reportError(error);
    }
  };

  const chooseFolder = async (current: string): Promise<string | null> => {
    try {
      return await openDialog({ directory: true, defaultPath: current });
    } catch (error) {
      reportError(error);
      return null;
    }
  };

  const chooseRoot = async () => {
    const root = await chooseFolder(form.workspaceRoot);
    if (root) patch({ workspaceRoot: root, outputDir: workspaceImagesFolder(root, form.workspaceName) });
  };

  const setWorkspaceName = (name: string) => {
    // An output folder that was the workspace's images folder moves with the workspace's name.
    const followsWorkspace =
      form.workspaceRoot.trim() !== '' && form.outputDir === workspaceImagesFolder(form.workspaceRoot, form.workspaceName);
    patch(followsWorkspace ? { workspaceName: name, outputDir: workspaceImagesFolder(form.workspaceRoot, name) } : { workspaceName: name });
  };

  const chooseOutput = async () => {
    const folder = await chooseFolder(form.outputDir);
    if (folder) patch({ outputDir: folder });
  };

  const mapillary = form.provider === 'mapillary';
  return (
    <fieldset className="dl-form" disabled={props.disabled}>
      <section className="card">
        <h2 className="card__title">{m.sources}</h2>
        <div className="dl-field">
          <label htmlFor={ids.provider}>{m.provider}</label>
          <select id={ids.provider} className="select" value={form.provider} onChange={(e) => patch({ provider: e.target.value as Provider })}>
            <option value="google">{m.providerGoogle}</option>
            <option value="mapillary">{m.providerMapillary}</option>
          </select>
        </div>
        <div className="dl-field">
          <span className="dl-label">{m.inputFiles}</span>
          <div className="dl-row">
            <button type="button" className="button" onClick={chooseFiles}>
              {m.chooseFiles}
            </button>
            {form.inputPaths.length > 0 && (
              <button type="button" className="button button--quiet" onClick={() => patch({ inputPaths: [] })}>
                {m.clearFiles}
              </button>
            )}
          </div>
          {form.inputPaths.length === 0 ? (
            <p className="muted dl-note">{m.noFiles}</p>
          ) : (
            <ul className="dl-paths" aria-label={m.inputFiles}>
              {form.inputPaths.map((path) => (
                <li key={path}>{path}</li>
              ))}
            </ul>
          )}
        </div>
        <div className="dl-field">
          <label htmlFor={ids.inline}>{m.inlineIds}</label>
          <textarea
            id={ids.inline}
            name="inlinePanoids"
            className="input dl-ids"
            rows={5}
            spellCheck={false}
            value={form.inlinePanoids}
            onChange={(e) => patch({ inlinePanoids: e.target.value })}
          />
        </div>
        {mapillary && (
          <div className="dl-mapillary">
            <div className="dl-field">
              <label htmlFor={ids.token}>{m.accessToken}</label>
              <input
                id={ids.token}
                className="input"
                type="password"
                autoComplete="off"
                value={form.mapillary.accessToken}
                onChange={(e) => {
                  patchMapillary({ accessToken: e.target.value });
                  saveToken.current.call(e.target.value);
                }}
              />
            </div>
            <div className="dl-field">
              <label htmlFor={ids.size}>{m.imageSize}</label>
              <select
                id={ids.size}
                className="select"
                value={form.mapillary.imageSize}
                onChange={(e) => patchMapillary({ imageSize: e.target.value as MapillaryImageSize })}
              >
                {MAPILLARY_IMAGE_SIZES.map((size) => (
                  <option key={size} value={size}>
                    {size === 'original' ? m.imageSizeOriginal : size}
                  </option>
                ))}
              </select>
            </div>
            <fieldset className="dl-bbox">
              <legend>{m.bbox}</legend>
              {[m.west, m.south, m.east, m.north].map((label, index) => (
                <label key={label} className="dl-field">
                  <span>{label}</span>
                  <input
                    className="input"
                    inputMode="decimal"
                    name={['west', 'south', 'east', 'north'][index]}
                    value={bboxTexts[index]}
                    onChange={(e) => onBBoxText(index, e.target.value)}
                  />
                </label>
              ))}
            </fieldset>
            <div className="dl-field">
              <label htmlFor={ids.proxy}>{m.proxyPort}</label>
              <input id={ids.proxy} className="input" inputMode="numeric" value={proxyTexts[0]} onChange={(e) => onProxyText(e.target.value)} />
            </div>
          </div>
        )}
      </section>

      <section className="card">
        <h2 className="card__title">{m.output}</h2>
        <div className="dl-field">
          <label htmlFor={ids.root}>{m.workspaceRoot}</label>
          <div className="dl-row">
            <input id={ids.root} className="input dl-grow" value={form.workspaceRoot} onChange={(e) => patch({ workspaceRoot: e.target.value })} />
            <button type="button" className="button" onClick={chooseRoot}>
              {m.choose}
            </button>
          </div>
        </div>
        <div className="dl-field">
          <label htmlFor={ids.name}>{m.workspaceName}</label>
          <input id={ids.name} className="input" value={form.workspaceName} onChange={(e) => setWorkspaceName(e.target.value)} />
        </div>
        <div className="dl-field">
          <label htmlFor={ids.output}>{m.outputDir}</label>
          <div className="dl-row">
            <input
              id={ids.output}
              name="outputDir"
              className="input dl-grow"
              value={form.outputDir}
              onChange={(e) => patch({ outputDir: e.target.value })}
            />
            <button type="button" className="button" data-choose="outputDir" onClick={chooseOutput}>
              {m.choose}
            </button>
          </div>
        </div>
      </section>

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
    </fieldset>
  );
}
