import { describe, expect, it } from 'vitest';
import type { JobStatus, MetadataSession } from './commands.generated';
import { invoke, invokeMetadata } from './invoke';

// The contract is checked by the type checker: `tsc --noEmit` (the first step of the web build) covers the test
// files too, and fails on every `@ts-expect-error` below that does not fail. None of these calls is ever made.
export function contractChecks(): void {
  // @ts-expect-error a command the server does not have
  void invoke('get_job_snapshots', { jobId: 'job-1' });
  // @ts-expect-error the job id is needed
  void invoke('get_job_snapshot', {});
  // @ts-expect-error the job id is text
  void invoke('get_job_snapshot', { jobId: 1 });
  // @ts-expect-error a key the command does not read
  void invoke('get_job_snapshot', { jobId: 'job-1', id: 'job-1' });
  // @ts-expect-error a command without arguments takes none
  void invoke('get_app_version', { verbose: true });
  // @ts-expect-error arguments are needed
  void invoke('read_text_file');
  // @ts-expect-error a job configuration lacks its output folder and more
  void invoke('start_download', { config: { inputPaths: [] } });
  const filter = { query: '', status: '', depthMapStatus: '', missingOnly: false };
  void invoke('browse_dataset_manifest', { request: { manifestPath: '/m.csv', filter, page: 1, pageSize: 50 } });
  // @ts-expect-error a request object is typed by the record the server reads it as: the page is a number
  void invoke('browse_dataset_manifest', { request: { manifestPath: '/m.csv', filter, page: 'first', pageSize: 50 } });
  // @ts-expect-error a metadata request names one of the metadata program's actions
  void invoke('metadata_request', { request: { action: 'session_bogus', workspaceDir: '/p' } });
  // Each action has its own request and its own reply.
  const created: Promise<MetadataSession> = invokeMetadata(invoke, 'session_create', { parentDir: '/p', name: 'a', kind: 'project' });
  // @ts-expect-error a new project needs the folder it is made in
  void invokeMetadata(invoke, 'session_create', { name: 'a' });
  // @ts-expect-error a key the action does not read
  void invokeMetadata(invoke, 'session_rename', { name: 'a', parentDir: '/p' });
  // @ts-expect-error the steps of a preview are a list
  void invokeMetadata(invoke, 'session_preview', { steps: 'filter' });
  // @ts-expect-error the columns of a file are no session
  const columns: Promise<MetadataSession> = invokeMetadata(invoke, 'session_file_columns', { path: '/p/a.csv' });
  void [created, columns];
  // @ts-expect-error the dialogs the page's bridge answers are in the map too
  void invoke('plugin:dialog|open', { options: { multiple: 'yes' } });

  // Replies are the generated records.
  const status: Promise<JobStatus> = invoke('get_job_snapshot', { jobId: 'job-1' });
  // @ts-expect-error the reply is a status, not text
  const text: Promise<string> = invoke('get_job_snapshot', { jobId: 'job-1' });
  // Arguments that may all be left out may be left out.
  const version = invoke('get_app_version');
  void [status, text, version];
}

describe('invoke', () => {
  it('fails every command the same way when no host bridge is there', async () => {
    await expect(invoke('get_app_version')).rejects.toThrow('Desktop operation unavailable: get_app_version');
    await expect(invoke('read_text_file', { path: '/x' })).rejects.toThrow('Desktop operation unavailable: read_text_file');
  });
});
