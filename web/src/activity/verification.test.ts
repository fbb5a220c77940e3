import { describe, expect, it } from 'vitest';
import type { Invoke } from '../shell/invoke';
import type { VerificationReport } from './types';
import { type VerificationSteps, verifyWithProgress } from './verification';

const REPORT = { schemaVersion: 1, checked: 2, valid: 2, missing: 0, corrupt: 0, dimensionMismatch: 0, nearBlank: 0, exportedPath: null, rows: [] } as unknown as VerificationReport;

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

/** A server whose verification ends when the test says, answering progress questions from a script. */
function server(answers: Array<(end: ReturnType<typeof deferred<VerificationReport>>) => unknown>) {
  const end = deferred<VerificationReport>();
  const asked: string[] = [];
  const invoke = ((cmd: string, args: { manifestPath: string }) => {
    asked.push(`${cmd} ${args.manifestPath}`);
    if (cmd === 'verify_output') return end.promise;
    const answer = answers.shift();
    if (!answer) return Promise.resolve({ running: false, checked: 0, total: 0 });
    return Promise.resolve().then(() => answer(end));
  }) as unknown as Invoke;
  return { invoke, asked, end };
}

describe('verification with progress', () => {
  it('reports each answer about the running verification, then settles with the report', async () => {
    const { invoke, asked } = server([
      () => ({ running: true, checked: 0, total: 0 }),
      () => {
        throw new Error('connection reset');
      },
      () => ({ running: true, checked: 120, total: 404 }),
      (end) => {
        end.resolve(REPORT);
        return { running: true, checked: 404, total: 404 }; // arrives after the report: not shown
      },
    ]);
    const seen: VerificationSteps[] = [];
    const report = await verifyWithProgress(invoke, '/o/download_manifest.csv', (steps) => seen.push(steps), 1);
    expect(report).toBe(REPORT);
    expect(seen).toEqual([
      { checked: 0, total: 0 },
      { checked: 120, total: 404 },
    ]);
    expect(new Set(asked)).toEqual(new Set(['verify_output /o/download_manifest.csv', 'get_verification_progress /o/download_manifest.csv']));
  });

  it('a verification that ends before the first question reports nothing; its failure is the answer', async () => {
    const { invoke, asked, end } = server([]);
    const seen: VerificationSteps[] = [];
    const verifying = verifyWithProgress(invoke, 'm.csv', (steps) => seen.push(steps), 60_000);
    end.reject(new Error('failed to read manifest m.csv'));
    await expect(verifying).rejects.toThrow('failed to read manifest m.csv');
    expect(seen).toEqual([]);
    expect(asked).toEqual(['verify_output m.csv']);
  });
});
