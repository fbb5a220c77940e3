import { useEffect, useState, useSyncExternalStore } from 'react';
import { useApp } from '../app/context';
import { formatBytes } from '../shell/bytes';
import { format, pick } from '../i18n/language';
import { describeError, errorText } from '../shell/errors';
import { invoke } from '../shell/invoke';
import { reportError, toasts } from '../shell/toasts';
import { fileKind, overLimit, sizeLimit, TEXT_TRUNCATE_CHARS } from './fileKinds';
import { type DirectoryEntry, FileTree, visibleEntries } from './fileTree';
import './files.css';

type Opened =
  | { entry: DirectoryEntry; state: 'loading' }
  | { entry: DirectoryEntry; state: 'error'; error: string }
  | { entry: DirectoryEntry; state: 'tooLarge' | 'notShown' }
  | { entry: DirectoryEntry; state: 'image'; url: string }
  | { entry: DirectoryEntry; state: 'text'; saved: string; draft: string; truncated: boolean };

export const UNSAVED_CLOSE_ZH = '文件有未保存的修改，确定关闭吗？';
export const UNSAVED_CLOSE_EN = 'This file has unsaved changes. Close anyway?';

function isDirty(opened: Opened | null): boolean {
  return opened?.state === 'text' && opened.draft !== opened.saved;
}

function Folder(props: { tree: FileTree; path: string; selected: string | null; onSelect: (entry: DirectoryEntry) => void }) {
  const { messages } = useApp();
  const state = useSyncExternalStore(props.tree.subscribe, props.tree.getSnapshot);
  const listing = state.listings[props.path];
  const error = state.errors[props.path];
  if (error) return <p className="files__error">{describeError(error, messages.errors)}</p>;
  if (!listing) return <p className="muted files__loading">{messages.shell.loading}</p>;
  const entries = visibleEntries(listing);
  if (entries.length === 0) return <p className="muted files__empty">{messages.files.empty}</p>;
  return (
    <ul className="files__list">
      {entries.map((entry) => {
        const open = state.expanded.includes(entry.path);
        return (
          <li key={entry.path}>
            {entry.kind === 'directory' ? (
              <button type="button" className="files__entry files__entry--dir" aria-expanded={open} onClick={() => void props.tree.toggle(entry.path)}>
                <span aria-hidden="true">{open ? '▾' : '▸'}</span> {entry.name}
              </button>
            ) : (
              <button
                type="button"
                className={props.selected === entry.path ? 'files__entry files__entry--selected' : 'files__entry'}
                data-kind={fileKind(entry.name)}
                onClick={() => props.onSelect(entry)}
              >
                {entry.name}
              </button>
            )}
            {entry.kind === 'directory' && open && <Folder {...props} path={entry.path} />}
          </li>
        );
      })}
    </ul>
  );
}

/** A folder the browser can show, with the name of what it is (the workspace, the shown run's folder). */
export interface FileRoot {
  key: string;
  label: string;
  path: string;
}

/**
 * The files of a folder on the server: images and texts can be looked at, texts edited and saved. With more than one
 * root the user picks which one the tree shows; the first is shown until then.
 */
export function FileBrowser(props: { roots: FileRoot[]; onOpenViewer: (path: string) => void }) {
  const { messages, language } = useApp();
  const m = messages.files;
  const [tree] = useState(() => new FileTree(invoke));
  const [opened, setOpened] = useState<Opened | null>(null);
  const [saving, setSaving] = useState(false);
  const [chosenRoot, setChosenRoot] = useState<string | null>(null);
  const roots = props.roots.filter((entry) => entry.path !== '');
  const root = (roots.find((entry) => entry.key === chosenRoot) ?? roots[0])?.path ?? '';

  useEffect(() => {
    void tree.setRoot(root);
  }, [tree, root]);

  const confirmLeave = () => !isDirty(opened) || window.confirm(pick(language, UNSAVED_CLOSE_ZH, UNSAVED_CLOSE_EN));

  const select = async (entry: DirectoryEntry) => {
    if (entry.path === opened?.entry.path || !confirmLeave()) return;
    const kind = fileKind(entry.name);
    if (kind === 'other') return setOpened({ entry, state: 'notShown' });
    // The listing already says how large the file is: an oversized one is never asked for.
    if (overLimit(kind, entry.size)) return setOpened({ entry, state: 'tooLarge' });
    setOpened({ entry, state: 'loading' });
    try {
      if (kind === 'image') {
        const url = await invoke('read_preview_image', { path: entry.path });
        setOpened((current) => (current?.entry.path === entry.path ? { entry, state: 'image', url } : current));
      } else {
        const full = await invoke('read_text_file', { path: entry.path });
        const truncated = full.length > TEXT_TRUNCATE_CHARS;
        const text = truncated ? full.slice(0, TEXT_TRUNCATE_CHARS) : full;
        setOpened((current) =>
          current?.entry.path === entry.path ? { entry, state: 'text', saved: text, draft: text, truncated } : current,
        );
      }
    } catch (error) {
      setOpened((current) => (current?.entry.path === entry.path ? { entry, state: 'error', error: errorText(error) } : current));
    }
  };

  const close = () => {
    if (confirmLeave()) setOpened(null);
  };

  const chooseRoot = (key: string) => {
    if (!confirmLeave()) return;
    setOpened(null);
    setChosenRoot(key);
  };

  const save = async () => {
    if (opened?.state !== 'text' || opened.truncated) return;
    const { entry, draft } = opened;
    setSaving(true);
    try {
      await invoke('write_text_file', { path: entry.path, contents: draft });
      setOpened((current) => (current?.state === 'text' && current.entry.path === entry.path ? { ...current, saved: draft } : current));
      toasts.show('success', format(m.saved, { path: entry.path }));
      void tree.refresh();
    } catch (error) {
      reportError(error);
    } finally {
      setSaving(false);
    }
  };

  return (
    <section className="card files" aria-labelledby="files-title">
      <div className="files__head">
        <h2 id="files-title" className="card__title">
          {m.title}
        </h2>
        {roots.length > 1 && (
          <div className="files__roots" role="group" aria-label={m.folder}>
            {roots.map((entry) => (
              <button
                key={entry.key}
                type="button"
                className="button button--quiet"
                data-root={entry.key}
                aria-pressed={entry.path === root}
                title={entry.path}
                onClick={() => chooseRoot(entry.key)}
              >
                {entry.label}
              </button>
            ))}
          </div>
        )}
        <span className="muted files__root">{root}</span>
        <button type="button" className="button button--quiet" onClick={() => void tree.refresh()} disabled={root === ''}>
          {m.refresh}
        </button>
      </div>
      {root === '' ? (
        <p className="muted">{m.noWorkspace}</p>
      ) : (
        <div className="files__body">
          <nav className="files__tree" aria-label={m.title}>
            <Folder tree={tree} path={root} selected={opened?.entry.path ?? null} onSelect={(entry) => void select(entry)} />
          </nav>
          {opened && (
            <div className="files__pane" data-file={opened.entry.path} data-state={opened.state}>
              <div className="files__pane-head">
                <strong className="files__name">{opened.entry.name}</strong>
                {isDirty(opened) && <span className="badge badge--warning">{m.unsaved}</span>}
                {opened.state === 'image' && (
                  <button type="button" className="button" onClick={() => props.onOpenViewer(opened.entry.path)}>
                    {m.openInViewer}
                  </button>
                )}
                {opened.state === 'text' && !opened.truncated && (
                  <button type="button" className="button button--primary" onClick={() => void save()} disabled={saving || !isDirty(opened)}>
                    {m.save}
                  </button>
                )}
                <button type="button" className="button button--quiet" onClick={close}>
                  {m.close}
                </button>
              </div>
              {opened.state === 'loading' && <p className="muted">{messages.shell.loading}</p>}
              {opened.state === 'error' && <p className="files__error">{describeError(opened.error, messages.errors)}</p>}
              {opened.state === 'notShown' && <p className="muted">{m.notShown}</p>}
              {opened.state === 'tooLarge' && (
                <p className="files__notice" data-testid="file-too-large">
                  {format(m.tooLarge, {
                    size: formatBytes(opened.entry.size),
                    limit: formatBytes(sizeLimit(fileKind(opened.entry.name))),
                  })}
                </p>
              )}
              {opened.state === 'image' && <img className="files__image" src={opened.url} alt={opened.entry.name} />}
              {opened.state === 'text' && (
                <>
                  {opened.truncated && <p className="files__notice">{m.truncated}</p>}
                  <textarea
                    className="input files__text"
                    aria-label={opened.entry.name}
                    spellCheck={false}
                    readOnly={opened.truncated}
                    value={opened.draft}
                    onChange={(event) => {
                      const draft = event.target.value;
                      setOpened((current) => (current?.state === 'text' ? { ...current, draft } : current));
                    }}
                  />
                </>
              )}
            </div>
          )}
        </div>
      )}
    </section>
  );
}
