/** The area settings of a region fetch as typed: the distance stays text until the fetch reads it. */
export interface AreaForm {
  crawlingDistance: string;
  outdoorOnly: boolean;
  includeHistory: boolean;
}

export function AreaFields(props: {
  value: AreaForm;
  onChange: (value: AreaForm) => void;
  texts: { crawlingDistance: string; outdoorOnly: string; includeHistory: string };
}) {
  const { value, onChange, texts } = props;
  return (
    <div className="pv-row pv-row--end">
      <label className="pv-field">
        <span>{texts.crawlingDistance}</span>
        <input
          name="crawling-distance"
          inputMode="decimal"
          size={6}
          value={value.crawlingDistance}
          onChange={(e) => onChange({ ...value, crawlingDistance: e.target.value })}
        />
      </label>
      <label className="pv-check">
        <input type="checkbox" checked={value.outdoorOnly} onChange={(e) => onChange({ ...value, outdoorOnly: e.target.checked })} />
        <span>{texts.outdoorOnly}</span>
      </label>
      <label className="pv-check">
        <input type="checkbox" checked={value.includeHistory} onChange={(e) => onChange({ ...value, includeHistory: e.target.checked })} />
        <span>{texts.includeHistory}</span>
      </label>
    </div>
  );
}
