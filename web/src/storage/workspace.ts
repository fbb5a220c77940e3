// Mirrors the server's folder name rule, so the form can show where a job will write before the workspace exists.

export function workspaceFolderName(name: string): string {
  const cleaned = name
    .trim()
    .replace(/[<>:"/\\|?*]/g, '-')
    .replace(/\.+$/, '');
  return cleaned === '' ? 'workspace' : cleaned;
}

function separatorOf(root: string): string {
  return root.includes('\\') ? '\\' : '/';
}

export function workspaceFolder(root: string, name: string): string {
  const separator = separatorOf(root);
  return `${root.replace(/[\\/]+$/, '')}${separator}${workspaceFolderName(name)}`;
}

export function workspaceImagesFolder(root: string, name: string): string {
  return `${workspaceFolder(root, name)}${separatorOf(root)}images`;
}
