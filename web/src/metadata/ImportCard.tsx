import { useId, useState } from 'react';
import { openDialog } from '../shell/invoke';
import { ColumnMapFields } from './ColumnMapFields';
import { columnMapForRequest, type ColumnMap, suggestColumnMap } from './columns';
import type { Session } from './project';
import { type ProjectRoom, splitFolder } from './projectRoom';

const IMPORT_EXTENSIONS = ['json', 'jsonl', 'csv', 'geojson', 'txt'];

/** The file to import and how its columns map onto the record's fields, as the user has chosen them so far. */
export function useImportDraft() {
  const [importPath, setImportPath] = useState('');
  const [columns, setColumns] = useState<string[]>([]);
  const [columnMap, setColumnMap] = useState<ColumnMap>({});
  return { importPath, setImportPath, columns, setColumns, columnMap, setColumnMap };
}

export type ImportDraft = ReturnType<typeof useImportDraft>;

/** Imports a metadata file into the open project (an import project), or into a new one beside it. */
export function ImportCard(props: { room: ProjectRoom; session: Session | null; folder: string; draft: ImportDraft }) {
  const { room, session, folder } = props;
  const { store, texts: m, attempt, busy } = room;
  const { importPath, setImportPath, columns, setColumns, columnMap, setColumnMap } = props.draft;
  const id = useId();

  const readColumns = () =>
    attempt(async () => {
      const answer = await store.run('session_file_columns', {
        workspaceDir: session?.workspaceDir ?? folder,
        path: importPath,
      });
      setColumns(answer.columns);
      setColumnMap(suggestColumnMap(answer.columns));
    });

  const importFile = () =>
    attempt(async () => {
      const { parentDir, name } = splitFolder(session?.workspaceDir ?? folder);
      const isImportProject = session?.manifest.source?.kind === 'import' || (session?.summary.count ?? 0) === 0;
      const map = columnMapForRequest(columnMap);
      await store.run('session_import', {
        workspaceDir: session && isImportProject ? session.workspaceDir : '',
        parentDir,
        name,
        provider: session?.manifest.provider ?? 'mapillary',
        inputPaths: [importPath],
        ...(map ? { columnMap: map } : {}),
      });
    });

  return (
    <section className="pv-card">
      <h2>{m.importTitle}</h2>
      <div className="pv-field">
        <label htmlFor={id}>{m.importFile}</label>
        <div className="pv-row">
          <input id={id} className="pv-grow" value={importPath} onChange={(e) => setImportPath(e.target.value)} />
          <button
            type="button"
            onClick={() =>
              attempt(async () => {
                const chosen = await openDialog({ title: m.importFile, filters: [{ name: 'metadata', extensions: IMPORT_EXTENSIONS }] });
                if (chosen) setImportPath(chosen);
              })
            }
          >
            {m.choose}
          </button>
        </div>
      </div>
      <div className="pv-row">
        <button type="button" disabled={!importPath.trim()} onClick={readColumns}>{m.readColumns}</button>
      </div>
      <ColumnMapFields columns={columns} columnMap={columnMap} onChange={setColumnMap} legend={m.columnMap} noColumn={m.noColumn} />
      <div className="pv-row">
        <button type="button" className="pv-primary" disabled={!importPath.trim() || busy} onClick={importFile}>{m.importAction}</button>
      </div>
    </section>
  );
}
