// The controller service with a task source of its own, for worker tests: node task_controller.mjs <service dir>.
// Tasks are added by POST /e2e/tasks {"panoids":[...]}; GET /e2e/tasks tells which were reported. With
// E2E_FAIL_FIRST_RESULT=1 the first task result is refused with 500 (the task goes back to the queue).
// Every distributed job body posted is kept as sent, with its pairing header, for GET /e2e/jobs; the service
// then takes the job as usual.

import path from 'node:path';
import { pathToFileURL } from 'node:url';

const serviceDir = path.resolve(process.argv[2]);
const load = (file) => import(pathToFileURL(path.join(serviceDir, 'lib', file)).href);
const { createApp } = await load('app.js');
const { loadConfig } = await load('config.js');
const { openDatabase } = await load('database.js');

const config = loadConfig();
const db = openDatabase(config.databaseFile);
const service = await createApp({ config, db, log: (line) => process.stderr.write(`controller: ${line}\n`) });
const { app, server } = service;
const workers = app.services.workers;

const queued = [];
const leased = new Map(); // taskId -> nodeId
const tasks = new Map(); // taskId -> task
const reported = [];
const postedJobs = [];
let refuseNextResult = process.env.E2E_FAIL_FIRST_RESULT === '1';
let counter = 0;

workers.addLeaseSource(({ node }) => {
  const task = queued.shift();
  if (!task) return null;
  leased.set(task.taskId, node.nodeId);
  return task;
});
workers.addTaskOwner(({ node, task }) => leased.get(task.taskId) === node.nodeId);

function reply(res, status, value) {
  const body = Buffer.from(JSON.stringify(value), 'utf8');
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': body.length });
  res.end(body);
}

async function body(req) {
  let text = '';
  for await (const chunk of req) text += chunk;
  return text ? JSON.parse(text) : {};
}

// Our routes go first; everything else is the service's own.
const [serve] = server.listeners('request');
server.removeAllListeners('request');
server.on('request', async (req, res) => {
  const result = /^\/v1\/distributed\/workers\/([^/]+)\/tasks\/(t_e2e_[0-9]+)\/result$/.exec(req.url);
  try {
    if (req.method === 'POST' && req.url === '/e2e/tasks') {
      for (const panoid of (await body(req)).panoids) {
        counter += 1;
        const task = { taskId: `t_e2e_${counter}`, jobId: 'job_e2e', type: 'image-download', payload: { panoid } };
        tasks.set(task.taskId, task);
        queued.push(task);
      }
      return reply(res, 200, { queued: queued.length });
    }
    if (req.method === 'GET' && req.url === '/e2e/tasks') return reply(res, 200, { reported, queued: queued.length });
    if (req.method === 'GET' && req.url === '/e2e/jobs') return reply(res, 200, { jobs: postedJobs });
    if (req.method === 'POST' && req.url === '/v1/distributed/jobs') {
      // A tap beside the service's own reader: both listeners are in place before the first chunk arrives.
      const chunks = [];
      req.on('data', (chunk) => chunks.push(chunk));
      req.on('end', () => {
        postedJobs.push({
          body: Buffer.concat(chunks).toString('utf8'),
          contentType: req.headers['content-type'] ?? null,
          pairingCode: req.headers['x-garvik-pairing-code'] ?? null,
        });
      });
    }
    if (req.method === 'POST' && result) {
      workers.authenticate(req, result[1]);
      const report = await body(req);
      const taskId = result[2];
      const task = tasks.get(taskId);
      if (refuseNextResult) {
        refuseNextResult = false;
        leased.delete(taskId);
        queued.unshift(task);
        return reply(res, 500, { error: 'refused_for_test' });
      }
      leased.delete(taskId);
      workers.taskEnded(result[1], taskId);
      reported.push({ taskId, status: report.status, row: report.row });
      return reply(res, 200, { ok: true });
    }
  } catch (error) {
    return reply(res, error.status ?? 500, { error: error.code ?? String(error) });
  }
  return serve(req, res);
});

const address = await service.listen();
process.stdout.write(`listening ${address.port}\n`);
const stop = () => service.close().finally(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
