import { ColumnMapFields } from '../../metadata/ColumnMapFields';
import { openDialog } from '../../shell/invoke';
import type { QuickRoom } from './quickRoom';

const INPUT_EXTENSIONS = ['json', 'jsonl', 'csv', 'geojson', 'txt'];

/** The tools' input files, their column map, and the export of them into one metadata file. */
export function QuickFilesCard(props: { room: QuickRoom }) {
  const { room } = props;
  const { texts: m, attempt, busy, inputs } = room;
  const choose = () =>
    attempt(async () => {
      const chosen = await openDialog({ multiple: true, filters: [{ name: 'metadata', extensions: INPUT_EXTENSIONS }] });
      if (chosen.length > 0) room.setInputsText([...inputs, ...chosen].join('\n'));
    });
  return (
    <section className="pv-card">
      <h2>{m.filesTitle}</h2>
      <label className="pv-field">
        <span>{m.inputFiles}</span>
        <textarea name="quick-inputs" value={room.inputsText} onChange={(e) => room.setInputsText(e.target.value)} rows={3} />
      </label>
      <div className="pv-row">
        <button type="button" onClick={choose}>{m.choose}</button>
        <button type="button" disabled={inputs.length === 0 || busy} onClick={() => attempt(() => room.readColumns(inputs[0]))}>
          {m.readColumns}
        </button>
      </div>
      <ColumnMapFields columns={room.columns} columnMap={room.columnMap} onChange={room.setColumnMap} legend={m.columnMap} noColumn={m.noColumn} />
      <div className="pv-row">
        <button type="button" className="pv-primary" disabled={inputs.length === 0 || busy} onClick={() => room.runQuick('quick_export')}>
          {m.exportAction}
        </button>
      </div>
    </section>
  );
}
