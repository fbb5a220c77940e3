// The thread that reads a large job body (see readJobBody): it parses and checks the bytes it is handed and posts
// back the job, its tasks packed, or the refusal that a body read where it arrived would have met.

import { parentPort, workerData } from 'node:worker_threads';
import { checkJobBody } from './distributed-job-body.js';
import { HttpError, parseJson } from './http.js';

try {
  const { tasks, ...job } = checkJobBody(parseJson(workerData.bytes));
  const [packed, moved] = tasks.message();
  parentPort.postMessage({ job, tasks: packed }, moved);
} catch (error) {
  parentPort.postMessage(
    error instanceof HttpError
      ? { refused: { status: error.status, code: error.code, extra: error.extra } }
      : { failed: String(error?.stack ?? error) },
  );
}
