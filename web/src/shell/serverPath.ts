// Paths on the server, handled as text: the browser cannot ask the server's file system how to split or join
// them. Both separators are read; a path is written with a backslash only when it uses backslashes and no slash
// (a POSIX name may hold a backslash).

const SEPARATORS = /[\\/]/;

function separatorOf(path: string): string {
  return path.includes('\\') && !path.includes('/') ? '\\' : '/';
}

/** The root part a path cannot lose: "/", "\\", or a drive's "C:\\". Empty for a relative path. */
function rootOf(path: string): string {
  return /^([A-Za-z]:[\\/]|[\\/])/.exec(path)?.[0] ?? '';
}

/**
 * A server path as the folder holding it and its last name. The path is trimmed, and trailing separators go first,
 * so "/a/b/" is the folder "b" in "/a". A bare name has no folder (""): where it lies is for the caller to decide,
 * never the root. The root keeps its separator: "/a" is "a" in "/", and "/" is the root with no name.
 */
export function splitServerPath(path: string): { folder: string; name: string } {
  const text = path.trim();
  const root = rootOf(text);
  const rest = text.slice(root.length).replace(/[\\/]+$/, '');
  const parts = rest.split(SEPARATORS);
  const name = parts.pop() ?? '';
  const inner = rest.slice(0, Math.max(0, rest.length - name.length)).replace(/[\\/]+$/, '');
  return { folder: inner === '' ? root : root + inner, name };
}

/** The folder holding `path`; "/" for a file at the root, "" for a bare name. */
export function parentServerPath(path: string): string {
  return splitServerPath(path).folder;
}

/** `names` inside `folder`; a bare name stays bare when there is no folder. */
export function joinServerPath(folder: string, ...names: string[]): string {
  const trimmed = folder.trim();
  const root = rootOf(trimmed);
  const base = root + trimmed.slice(root.length).replace(/[\\/]+$/, '');
  if (base === '') return names.join(separatorOf(names.join('')));
  const separator = separatorOf(base);
  return base.endsWith('/') || base.endsWith('\\') ? base + names.join(separator) : [base, ...names].join(separator);
}

/** A path the server can use without guessing a folder: absolute, on POSIX or Windows. */
export function isFullServerPath(path: string): boolean {
  return /^(\/|[A-Za-z]:[\\/]|\\\\)/.test(path.trim());
}

/** A typed file name placed in `folder` unless it is a full path already. */
export function placeInFolder(typed: string, folder: string): string {
  const text = typed.trim();
  return isFullServerPath(text) || folder.trim() === '' ? text : joinServerPath(folder, text);
}
