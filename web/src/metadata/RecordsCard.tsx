import { format } from '../i18n/language';
import type { Session } from './project';
import type { ProjectRoom } from './projectRoom';

/** A page of the shown revision's records (their first eight fields), with paging. */
export function RecordsCard(props: { room: ProjectRoom; session: Session }) {
  const { room, session } = props;
  const { store, texts: m, attempt, busy } = room;
  const rows = session.page.rows ?? [];
  const rowKeys = rows.length > 0 ? Object.keys(rows[0]).slice(0, 8) : [];
  const openPage = (page: number) =>
    attempt(() => store.run('session_inspect', { workspaceDir: session.workspaceDir, revision: session.revision, page }));
  return (
    <section className="pv-card">
      <table className="pv-rows">
        <thead>
          <tr>{rowKeys.map((key) => <th key={key}>{key}</th>)}</tr>
        </thead>
        <tbody>
          {rows.map((row, index) => (
            <tr key={index}>{rowKeys.map((key) => <td key={key}>{cellText(row[key])}</td>)}</tr>
          ))}
        </tbody>
      </table>
      <div className="pv-row">
        <button type="button" disabled={session.page.number <= 1 || busy} onClick={() => openPage(session.page.number - 1)}>
          {m.previous}
        </button>
        <span>{format(m.page, { page: String(session.page.number), pages: String(session.page.totalPages) })}</span>
        <button
          type="button"
          disabled={session.page.number >= session.page.totalPages || busy}
          onClick={() => openPage(session.page.number + 1)}
        >
          {m.next}
        </button>
      </div>
    </section>
  );
}

/** A record's value in the table; nested values (a Graph API geometry) are shown as JSON. */
function cellText(value: unknown): string {
  if (value === null || value === undefined) return '';
  return typeof value === 'object' ? JSON.stringify(value) : String(value);
}
