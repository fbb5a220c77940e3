import { useEffect, useId, useRef } from 'react';
import { debounce } from '../shell/debounce';
import { invoke, openDialog } from '../shell/invoke';
import { reportError } from '../shell/toasts';
import type { BBox, FrontEndJobConfig, Provider } from '../storage/jobForm';
import { MAPILLARY_IMAGE_SIZES, type MapillaryImageSize } from '../storage/settings';
import { readNumberText, useNumberTexts } from './fields';
import { useJobFormEdit } from './jobFormEdit';

const ID_FILE_FILTERS = [{ name: 'Panorama ids', extensions: ['txt', 'json', 'csv'] }];

let tokenLoaded = false;

/** Fills an empty token field once per page from the server's environment, the only place a web token lives. */
function useServerToken(form: FrontEndJobConfig, setForm: (form: FrontEndJobConfig) => void) {
  useEffect(() => {
    if (tokenLoaded || form.mapillary.accessToken !== '') return;
    tokenLoaded = true;
    invoke('load_mapillary_token')
      .then((token) => {
        if (typeof token === 'string' && token !== '') setForm({ ...form, mapillary: { ...form.mapillary, accessToken: token } });
      })
      .catch(reportError);
    // Only at the first mount: later edits belong to the user.
  }, []);
}

/** What a job downloads: the provider, id files and typed ids, and a Mapillary job's token, size, box and proxy. */
export function SourcesCard() {
  const { form, m, setForm, patch, patchMapillary } = useJobFormEdit();
  const ids = { provider: useId(), inline: useId(), token: useId(), size: useId(), proxy: useId() };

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

  const mapillary = form.provider === 'mapillary';
  return (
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
  );
}
