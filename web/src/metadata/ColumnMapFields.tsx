import { COLUMN_TARGETS, type ColumnMap } from './columns';

/** Which of a file's columns fills each field of a record; shown once the file's columns have been read. */
export function ColumnMapFields(props: {
  columns: string[];
  columnMap: ColumnMap;
  onChange: (columnMap: ColumnMap) => void;
  legend: string;
  noColumn: string;
}) {
  const { columns, columnMap, onChange } = props;
  if (columns.length === 0) return null;
  return (
    <fieldset className="pv-columns">
      <legend>{props.legend}</legend>
      {COLUMN_TARGETS.map(([target]) => (
        <label key={target} className="pv-field">
          <span>{target}</span>
          <select
            name={`column-${target}`}
            value={columnMap[target] ?? ''}
            onChange={(e) => onChange({ ...columnMap, [target]: e.target.value })}
          >
            <option value="">{props.noColumn}</option>
            {columns.map((column) => <option key={column}>{column}</option>)}
          </select>
        </label>
      ))}
    </fieldset>
  );
}
