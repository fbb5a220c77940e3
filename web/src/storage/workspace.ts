import { joinServerPath } from '../shell/serverPath';

// Mirrors the server's folder name rule, so the form can show where a job will write before the workspace exists.

export function workspaceFolderName(name: string): string {
  const cleaned = name
    .trim()
    .replace(/[<>:"/\\|?*]/g, '-')
    .replace(/\.+$/, '');
  return cleaned === '' ? 'workspace' : cleaned;
}

export function workspaceFolder(root: string, name: string): string {
  return joinServerPath(root, workspaceFolderName(name));
}

export function workspaceImagesFolder(root: string, name: string): string {
  return joinServerPath(root, workspaceFolderName(name), 'images');
}
