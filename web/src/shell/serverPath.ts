// Paths on the server, handled as text: the browser cannot ask the server's file system how to join them. The
// separator is a backslash when the path already uses one, else "/".

function separatorOf(path: string): string {
  return path.includes('\\') ? '\\' : '/';
}

export function joinServerPath(folder: string, ...names: string[]): string {
  const separator = separatorOf(folder);
  return [folder.replace(/[\\/]+$/, ''), ...names].join(separator);
}

/** The folder holding `path`; "/" for a file at the root, "" for a bare name. */
export function parentServerPath(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut <= 0 ? path.slice(0, cut + 1) : path.slice(0, cut);
}

/** A path the server can use without guessing a folder: absolute, on POSIX or Windows. */
export function isFullServerPath(path: string): boolean {
  return /^(\/|[A-Za-z]:[\\/]|\\\\)/.test(path.trim());
}
