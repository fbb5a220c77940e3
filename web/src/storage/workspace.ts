import type { Invoke } from '../shell/invoke';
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

/** The folder of a workspace that runs write into unless the user chooses another. */
export const WORKSPACE_IMAGES_FOLDER = 'images';
/** The folder of a workspace that collected metadata is proposed in. */
export const WORKSPACE_METADATA_FOLDER = 'metadata';
/** The folder of a workspace that files saved out of the page (profiles, regions) are proposed in. */
export const WORKSPACE_EXPORTS_FOLDER = 'exports';

export function workspaceImagesFolder(root: string, name: string): string {
  return joinServerPath(root, workspaceFolderName(name), WORKSPACE_IMAGES_FOLDER);
}

/**
 * The workspace a form's output folder lies in, when it lies in one: a start makes that workspace first
 * (`ensure_workspace`), so a check made before then would find the folder's parents missing and refuse a run
 * that would in fact work. Null when the output goes elsewhere or there is no workspace root.
 */
export function workspaceHoldingOutput(form: { workspaceRoot: string; workspaceName: string; outputDir: string }): { root: string; name: string } | null {
  const root = form.workspaceRoot.trim();
  const output = form.outputDir.trim().replace(/[\\/]+$/, '');
  if (root === '' || output === '') return null;
  const workspace = workspaceFolder(root, form.workspaceName);
  const inside = output === workspace || output.startsWith(`${workspace}/`) || output.startsWith(`${workspace}\\`);
  return inside ? { root: form.workspaceRoot, name: form.workspaceName } : null;
}

/**
 * The folder `sub` of the form's workspace, made together with the workspace, so that a file a save dialog proposes
 * there can be written as proposed; the workspace itself without `sub`. Null when the form has no workspace root.
 */
export async function madeWorkspaceFolder(
  run: Invoke,
  form: { workspaceRoot: string; workspaceName: string },
  sub?: string,
): Promise<string | null> {
  if (form.workspaceRoot.trim() === '') return null;
  const workspace = await run('ensure_workspace', { root: form.workspaceRoot, name: form.workspaceName });
  return sub === undefined ? workspace : joinServerPath(workspace, sub);
}
