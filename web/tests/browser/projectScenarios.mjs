// The Project view against garvik and the real metadata program: a region drawn on the map is fetched from the
// fake Graph API into a project and downloaded; a CSV is imported with its columns mapped without help, a step
// previewed on the map and processed into a named result.

import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { GRAPH_IMAGES, GRAPH_TOKEN } from './graphFixture.mjs';
import { createAreaProject, goTo, shown } from './steps.mjs';

const ACTION_TIMEOUT_MS = 30_000;

function openProjectView(harness) {
  return harness.openView('metadata', 'Projects');
}

/**
 * Waits for the open project to hold `count` records (a number, or a pattern of the shown text); a timeout names
 * the error and the progress the view shows, if any.
 */
async function recordCount(page, count) {
  const text = typeof count === 'number' ? new RegExp(`^${count}$`) : count;
  await shown(page, page.getByTestId('record-count').filter({ hasText: text }));
}

/** Every file below `folder` whose name ends with `suffix`. */
function filesEndingIn(folder, suffix) {
  return readdirSync(folder, { recursive: true }).filter((name) => String(name).endsWith(suffix));
}

export const projectScenarios = [
  {
    name: 'a rectangle drawn on the map is fetched into a new project, filtered by latitude, processed and downloaded; a shape filter outlines its buffer; the data is described for an assistant',
    async run(harness) {
      if (!harness.hasGraphApi) throw new Error('this scenario needs --fake-streetview and --fake-graph-api');
      const page = await openProjectView(harness);
      await page.locator('nav a[data-view="download"]').click();
      await page.getByLabel('Image source').selectOption('mapillary');
      await page.getByLabel('Mapillary access token').fill(GRAPH_TOKEN);
      await page.locator('nav a[data-view="metadata"]').click();
      await page.getByRole('heading', { level: 1, name: 'Projects' }).waitFor();

      // The first view is centred on latitude 30, longitude 10, where the fake's images lie; a rectangle over
      // nearly the whole map holds them whatever the exact layout.
      const map = page.locator('.pm-map');
      const box = await map.boundingBox();
      await map.click({ position: { x: 80, y: 40 } });
      await map.click({ position: { x: box.width - 80, y: box.height - 40 } });
      await page.getByTestId('region-area').filter({ hasText: /^Area: [0-9]+\.[0-9]{2} km²$/ }).waitFor();

      const folder = path.join(harness.home, 'projects', 'fetched');
      mkdirSync(path.dirname(folder), { recursive: true });
      await page.locator('input[name="project-folder"]').fill(folder);
      await page.getByRole('button', { name: 'Create area project' }).click();
      await recordCount(page, 0);
      await page.getByRole('button', { name: 'Fetch metadata of the region' }).click();
      await recordCount(page, GRAPH_IMAGES.length);
      await page.waitForFunction((count) => document.querySelector('.pm-map')?.getAttribute('data-points') === String(count), GRAPH_IMAGES.length);
      const fetched = harness.invokeRequests.find((body) => body.args?.request?.action === 'session_fetch');
      assert.equal(fetched.args.request.boundsCoordinates.length, 4);
      assert.equal(fetched.args.request.accessToken, GRAPH_TOKEN);

      // Latitude above 30.25 keeps the three northern images.
      await page.getByRole('button', { name: 'Add step' }).click();
      await page.getByRole('button', { name: 'Add condition' }).click();
      await page.getByLabel('Conditions value').fill('30.25');
      await page.getByTestId('preview-count').filter({ hasText: '3 records' }).waitFor({ timeout: ACTION_TIMEOUT_MS });
      await page.waitForFunction(() => document.querySelector('.pm-map')?.getAttribute('data-points') === '3');
      await page.getByLabel('Result name').fill('north');
      await page.getByRole('button', { name: 'Process', exact: true }).click();
      await recordCount(page, 3);

      await page.getByLabel('Download name').fill('north run');
      await page.getByRole('button', { name: 'Prepare and start' }).click();
      await page.locator('[data-testid="download-state"][data-state="completed"]').waitFor({ timeout: ACTION_TIMEOUT_MS });
      await page.locator('[data-testid="download-runs"] tr[data-state="completed"]').waitFor();
      const session = JSON.parse(readFileSync(path.join(folder, 'session.json'), 'utf8'));
      assert.deepEqual(
        session.downloads.map((entry) => [entry.name, entry.revision, entry.state]),
        [['north run', session.revisions[0].id, 'completed']],
      );
      const northern = GRAPH_IMAGES.filter((image) => image.lat > 30.25).map((image) => image.id);
      const written = filesEndingIn(path.join(folder, 'images'), '.jpg');
      // Named by the form's default template, "{panoid}_z{zoom}".
      assert.deepEqual(written.map((name) => path.basename(String(name)).split('_')[0]).sort(), northern.sort());
      assert.equal(JSON.stringify(session).includes(GRAPH_TOKEN), false);

      // A shape filter with a buffer keeps the two images inside the square and outlines the buffer on the map.
      const square = path.join(harness.home, 'square.geojson');
      writeFileSync(square, JSON.stringify({ type: 'Polygon', coordinates: [[[10.35, 30.35], [10.6, 30.35], [10.6, 30.6], [10.35, 30.6], [10.35, 30.35]]] }));
      await page.getByRole('button', { name: 'Add step' }).click();
      await page.getByLabel('step 2').selectOption('filter_by_shape');
      await page.locator('.pv-step').nth(1).getByRole('button', { name: 'Choose…' }).click();
      await page.locator('.path-prompt input').fill(square);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('input[aria-label="Shape file"]')?.value.includes('/metadata/shapes/'));
      await page.getByLabel('Buffer (m)').fill('1000');
      await page.getByTestId('preview-count').filter({ hasText: '2 records' }).waitFor({ timeout: ACTION_TIMEOUT_MS });
      await page.waitForFunction(() => document.querySelector('.pm-map')?.getAttribute('data-outline') === 'yes');

      // The description for an assistant names the revision and the plan format.
      await page.getByRole('button', { name: 'Copy for an assistant' }).click();
      const brief = await page.getByTestId('assistant-text').inputValue();
      assert.match(brief, /Records: 3;/);
      assert.match(brief, /"format": "garvik-flow"/);
      await harness.screenshot(page, 'project-fetched');
    },
  },
  {
    name: 'a project imports a CSV, previews a latitude filter on the map and stores the processed result',
    async run(harness) {
      const folder = path.join(harness.home, 'projects', 'town');
      mkdirSync(path.dirname(folder), { recursive: true });
      const csv = path.join(harness.home, 'points.csv');
      const rows = ['Panoid,Lat,Lng,captured_at'];
      for (let i = 0; i < 6; i += 1) rows.push(`PANO${String(i).padStart(18, '0')},${40 + i * 0.01},${-3 + i * 0.01},2021-0${i + 1}-01`);
      writeFileSync(csv, `${rows.join('\n')}\n`);

      const page = await openProjectView(harness);
      // Small tiles keep the project's download short.
      await page.locator('nav a[data-view="download"]').click();
      await page.locator('input[name="zoom"]').fill('1');
      await page.locator('nav a[data-view="metadata"]').click();
      await page.getByRole('heading', { level: 1, name: 'Projects' }).waitFor();
      await page.locator('input[name="project-folder"]').fill(folder);
      await page.getByRole('button', { name: 'Create', exact: true }).click();
      await recordCount(page, 0);

      await page.getByLabel('File (json, jsonl, csv, geojson, txt)').fill(csv);
      await page.getByRole('button', { name: 'Read columns' }).click();
      await page.locator('select[name="column-latitude"]').waitFor();
      assert.equal(await page.locator('select[name="column-latitude"]').inputValue(), 'Lat');
      assert.equal(await page.locator('select[name="column-longitude"]').inputValue(), 'Lng');
      assert.equal(await page.locator('select[name="column-id"]').inputValue(), 'Panoid');
      await page.getByRole('button', { name: 'Import', exact: true }).click();
      await recordCount(page, 6);
      assert.equal(await page.locator('.pv-rows tbody tr').count(), 6);

      await page.getByRole('button', { name: 'Add step' }).click();
      await page.getByRole('button', { name: 'Add condition' }).click();
      await page.getByLabel('Conditions value').fill('40.025');
      await page.getByTestId('preview-count').filter({ hasText: '3 records' }).waitFor({ timeout: ACTION_TIMEOUT_MS });
      await page.waitForFunction(() => document.querySelector('.pm-map')?.getAttribute('data-points') === '3');
      assert.equal(await page.locator('.pm-map path.pm-point, .pm-map canvas').count() > 0, true);

      await page.getByLabel('Flow name').fill(' north/part  x ');
      await page.getByRole('button', { name: 'Save flow…' }).click();
      const prompt = page.locator('.path-prompt');
      await prompt.waitFor();
      // Proposed in the project's folder, named after the flow.
      assert.equal(await prompt.locator('input').inputValue(), path.join(folder, 'north-part-x.garvik-flow.json'));
      const flowFile = path.join(harness.home, 'north.garvik-flow.json');
      await prompt.locator('input').fill(flowFile);
      await page.keyboard.press('Enter');
      await page.locator('.pv-notice').filter({ hasText: flowFile }).waitFor();
      const flow = JSON.parse(readFileSync(flowFile, 'utf8'));
      assert.deepEqual(
        { format: flow.format, name: flow.name, steps: flow.steps },
        { format: 'garvik-flow', name: 'north/part  x', steps: [{ name: 'filter_by_conditions', conditions: [{ key: 'latitude', op: '>', value: '40.025', logic: 'and' }] }] },
      );

      await page.getByLabel('Result name').fill('north part');
      await page.getByRole('button', { name: 'Process', exact: true }).click();
      await recordCount(page, 3);
      assert.match(await page.locator('select[name="revision"] option:checked').textContent(), /north part/);

      await page.getByLabel('Rename result').fill('northern');
      await page.getByRole('button', { name: 'Rename result' }).click();
      await page.waitForFunction(() => document.querySelector('select[name="revision"] option:checked')?.textContent?.startsWith('northern'));
      await page.locator('select[name="revision"]').selectOption('raw');
      await recordCount(page, 6);

      // An operation module adds its operation; removing the module drops the steps that used it.
      const module = path.join(harness.home, 'keep_two.py');
      writeFileSync(module, 'OPERATIONS = [{"name": "keep_two", "label": ["两条", "Keep two", "Dos", "2 件"],\n' +
        '               "apply": lambda records, params, ctx: records[:2]}]\n');
      await page.getByRole('button', { name: 'Add module…' }).click();
      await prompt.waitFor();
      await prompt.locator('input').fill(module);
      await page.keyboard.press('Enter');
      await page.locator('.pv-modules code').filter({ hasText: module }).waitFor();
      await page.getByRole('button', { name: 'Add step' }).click();
      await page.getByLabel('step 2').selectOption('keep_two');
      await page.getByTestId('preview-count').filter({ hasText: '2 records' }).waitFor({ timeout: ACTION_TIMEOUT_MS });
      await page.locator('.pv-modules').getByRole('button', { name: 'Remove' }).click();
      await page.getByTestId('preview-count').filter({ hasText: '3 records' }).waitFor({ timeout: ACTION_TIMEOUT_MS });
      assert.equal(await page.locator('.pv-step').count(), 1);

      // A flow file naming a module runs it only once the user agrees: refused, nothing changes.
      const moduleFlow = path.join(harness.home, 'two.garvik-flow.json');
      writeFileSync(moduleFlow, JSON.stringify({ schemaVersion: 1, format: 'garvik-flow', name: 'two', provider: 'mapillary',
        operationModules: [module], steps: [{ name: 'keep_two' }] }));
      const loadModuleFlow = async (answer) => {
        // The listener stays until the dialog is answered: with none left, the browser driver dismisses it itself.
        let answered;
        const shown = new Promise((resolve) => {
          answered = (dialog) => resolve({ message: dialog.message(), done: answer ? dialog.accept() : dialog.dismiss() });
        });
        page.on('dialog', answered);
        try {
          await page.getByRole('button', { name: 'Load flow…' }).click();
          await prompt.waitFor();
          await prompt.locator('input').fill(moduleFlow);
          await page.keyboard.press('Enter');
          const { message, done } = await shown;
          await done;
          assert.ok(message.endsWith(module), message);
        } finally {
          page.off('dialog', answered);
        }
      };
      await loadModuleFlow(false);
      assert.equal(await page.locator('.pv-modules code').count(), 0);
      assert.equal(await page.getByLabel('Flow name').inputValue(), ' north/part  x ');
      await loadModuleFlow(true);
      await page.locator('.pv-modules code').filter({ hasText: module }).waitFor();
      await page.getByTestId('preview-count').filter({ hasText: '2 records' }).waitFor({ timeout: ACTION_TIMEOUT_MS });

      // The open revision (raw, six ids) downloads from the fake Street View server into the project.
      await page.getByLabel('Download name').fill('all six');
      await page.getByRole('button', { name: 'Prepare and start' }).click();
      await page.locator('[data-testid="download-state"][data-state="completed"]').waitFor({ timeout: 60_000 });
      const session = JSON.parse(readFileSync(path.join(folder, 'session.json'), 'utf8'));
      assert.deepEqual(session.downloads.map((entry) => [entry.name, entry.state]), [['all six', 'completed']]);
      await harness.screenshot(page, 'project');
    },
  },
  {
    name: 'a failing project action shows its error and keeps the open project',
    async run(harness) {
      const page = await openProjectView(harness);
      await page.locator('input[name="project-folder"]').fill(path.join(harness.home, 'no-such-project'));
      await page.getByRole('button', { name: 'Open', exact: true }).click();
      await page.locator('.pv-error').waitFor({ timeout: ACTION_TIMEOUT_MS });
      assert.equal(await page.getByTestId('record-count').count(), 0);
    },
  },
  {
    name: 'a region drawn on the map, typed or loaded from a file shows its area and becomes an area project',
    async run(harness) {
      const page = await openProjectView(harness);
      const map = page.locator('.pm-map');
      await map.click({ position: { x: 200, y: 150 } });
      await map.click({ position: { x: 320, y: 260 } });
      assert.match(await page.getByTestId('region-area').textContent(), /^Area: [0-9]+\.[0-9]{2} km²$/);

      await page.locator('select[name="region-mode"]').selectOption('bounds');
      // Switching modes re-renders the map holder; Leaflet's own classes (and so its clipping) must survive it.
      assert.equal(await map.evaluate((element) => element.classList.contains('leaflet-container')), true);
      // Typed bounds are the region as they are typed: four that make no box say so, and leave no region.
      for (const [side, value] of [['west', '10'], ['south', '0'], ['east', '10'], ['north', '1']]) {
        await page.locator(`input[name="bound-${side}"]`).fill(value);
      }
      assert.equal(await page.getByTestId('region-error').textContent(), 'Enter valid west, south, east and north bounds.');
      assert.equal(await page.getByTestId('region-area').count(), 0);

      await page.locator('select[name="region-mode"]').selectOption('polygon-coordinates');
      await page.locator('textarea[name="region-coordinates"]').fill('[[0,0],[1,1]]');
      await page.getByRole('button', { name: 'Apply' }).click();
      assert.equal(await page.getByTestId('region-error').textContent(), '范围需要至少三个有效的 [longitude, latitude] 坐标，使用 WGS84。');

      const regionFile = path.join(harness.home, 'cell.geojson');
      writeFileSync(regionFile, JSON.stringify({ type: 'Polygon', coordinates: [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]] }));
      await page.getByLabel('Region file on the server').fill(regionFile);
      await page.getByRole('button', { name: 'Load region' }).click();
      await page.getByTestId('region-area').filter({ hasText: 'Area: 12363.' }).waitFor();
      assert.equal(await page.getByTestId('region-error').count(), 0);

      const folder = path.join(harness.home, 'projects', 'cell');
      mkdirSync(path.dirname(folder), { recursive: true });
      await page.locator('input[name="project-folder"]').fill(folder);
      await page.getByRole('button', { name: 'Create area project' }).click();
      await recordCount(page, 0);
      await harness.screenshot(page, 'project-region');
    },
  },
  {
    name: 'the Area view processes a metadata file and hands the result to the download form',
    async run(harness) {
      const csv = path.join(harness.home, 'quick.csv');
      const rows = ['Panoid,Lat,Lng'];
      for (let i = 0; i < 4; i += 1) rows.push(`QUICK${String(i).padStart(17, '0')},${50 + i},${8 + i}`);
      writeFileSync(csv, `${rows.join('\n')}\n`);
      const page = await harness.openView('area', 'Area');

      await page.locator('textarea[name="quick-inputs"]').fill(csv);
      await page.getByRole('button', { name: 'Read columns' }).click();
      await page.locator('select[name="column-id"]').waitFor();
      assert.equal(await page.locator('select[name="column-id"]').inputValue(), 'Panoid');
      await page.getByRole('button', { name: 'Add step' }).click();
      await page.getByRole('button', { name: 'Add condition' }).click();
      await page.getByLabel('Conditions value').fill('51.5');
      await page.getByRole('button', { name: 'Process files' }).click();
      const prompt = page.locator('.path-prompt');
      await prompt.waitFor();
      const output = path.join(harness.home, 'quick-processed.json');
      assert.equal(await prompt.locator('input').inputValue(), output);
      await page.keyboard.press('Enter');
      await page.getByTestId('quick-result').filter({ hasText: `2 records written to ${output}` }).waitFor({ timeout: ACTION_TIMEOUT_MS });
      assert.equal(JSON.parse(readFileSync(output, 'utf8')).length, 2);

      await page.getByRole('link', { name: 'Open the download form' }).click();
      await page.getByRole('heading', { level: 1, name: 'Download' }).waitFor();
      await page.getByText(output, { exact: true }).waitFor();
    },
  },
  {
    name: 'the Area view collects the metadata of a drawn rectangle into a file and reads its columns',
    async run(harness) {
      if (!harness.hasGraphApi) throw new Error('this scenario needs --fake-streetview and --fake-graph-api');
      const context = await harness.enteredContext();
      const page = await context.newPage();
      await page.goto(`${harness.base}/#/download`);
      await page.getByLabel('Image source').selectOption('mapillary');
      await page.getByLabel('Mapillary access token').fill(GRAPH_TOKEN);
      await page.locator('nav a[data-view="area"]').click();
      await page.getByRole('heading', { level: 1, name: 'Area' }).waitFor();
      assert.equal(await page.locator('input[name="crawling-distance"]').inputValue(), '30');

      const map = page.locator('.pm-map');
      const box = await map.boundingBox();
      await map.click({ position: { x: 80, y: 40 } });
      await map.click({ position: { x: box.width - 80, y: box.height - 40 } });
      await page.getByRole('button', { name: 'Collect…' }).click();
      const prompt = page.locator('.path-prompt');
      await prompt.waitFor();
      assert.match(await prompt.locator('input').inputValue(), /garvik-metadata-\d{4}-\d{2}-\d{2}\.json$/);
      const output = path.join(harness.home, 'collected.json');
      await prompt.locator('input').fill(output);
      await page.keyboard.press('Enter');
      await page.getByTestId('quick-result').filter({ hasText: `${GRAPH_IMAGES.length} records written to ${output}` }).waitFor({ timeout: ACTION_TIMEOUT_MS });
      assert.deepEqual(JSON.parse(readFileSync(output, 'utf8')).map((record) => record.id).sort(), GRAPH_IMAGES.map((image) => image.id).sort());
      assert.equal(await page.locator('textarea[name="quick-inputs"]').inputValue(), output);
      await page.locator('select[name="column-id"]').waitFor();
    },
  },
  {
    name: 'a Street View fetch of typed bounds starts the local controller first and fills the project from its area job; a long one shows its progress and cancels the job; the project downloads through an integrated worker',
    async run(harness) {
      assert.ok(harness.proxyPort, 'the integrated worker needs --fake-proxy');
      const page = await harness.openView('workers', 'Workers');
      const port = await harness.freePort();
      await page.locator('input[name="controllerPort"]').fill(String(port));
      await page.locator('input[name="pairingCode"]').fill('BROWSER-TEST-2');
      try {
        await goTo(page, 'metadata', 'Projects');
        const folder = path.join(harness.home, 'projects', 'street');
        // About 150 m by 220 m of the fake's panorama cells.
        await createAreaProject(page, folder, [['west', '8.5'], ['south', '47.1'], ['east', '8.502'], ['north', '47.102']]);
        await recordCount(page, 0);
        const mark = harness.invokeRequests.length;
        await page.getByRole('button', { name: 'Fetch metadata of the region' }).click();
        await recordCount(page, /^[1-9][0-9]*$/);

        const sent = harness.invokeRequests.slice(mark);
        const commands = sent.map((body) => body.args?.request?.action ?? body.cmd);
        const started = commands.indexOf('start_controller_node');
        assert.ok(started >= 0 && started < commands.indexOf('session_fetch'), commands.join(' '));
        const fetched = sent.find((body) => body.args?.request?.action === 'session_fetch').args.request;
        assert.equal(fetched.serviceUrl, `http://127.0.0.1:${port}`);
        assert.equal(fetched.crawlingDistanceMeters, 40);
        const session = JSON.parse(readFileSync(path.join(folder, 'session.json'), 'utf8'));
        assert.equal(session.provider, 'google');
        assert.match(session.source.jobId, /^[A-Za-z0-9_-]+$/);

        // A larger region runs long enough to watch its progress and cancel it: the controller's job stops too.
        const large = path.join(harness.home, 'projects', 'street-large');
        for (const [side, value] of [['west', '8.4'], ['south', '47.0'], ['east', '8.46'], ['north', '47.06']]) {
          await page.locator(`input[name="bound-${side}"]`).fill(value);
        }
        await page.locator('input[name="project-folder"]').fill(large);
        await page.getByRole('button', { name: 'Create area project' }).click();
        await page.waitForFunction(() => document.querySelector('input[aria-label="Project name"]')?.value === 'street-large');
        await recordCount(page, 0);
        await page.getByRole('button', { name: 'Fetch metadata of the region' }).click();
        await page.locator('.pv-progress').filter({ hasText: /Stage: area-job · [1-9][0-9]* \/ [1-9][0-9]* · [0-9]+ records/ }).waitFor({ timeout: ACTION_TIMEOUT_MS });
        await page.getByRole('button', { name: 'Cancel operation' }).click();
        await page.locator('.pv-error').filter({ hasText: '元信息任务已取消；重新获取相同区域时继续读取缓存' }).waitFor({ timeout: ACTION_TIMEOUT_MS });
        const jobId = JSON.parse(readFileSync(path.join(large, 'session.json'), 'utf8')).source.jobId;
        const job = await (await fetch(`http://127.0.0.1:${port}/v1/area/jobs/${jobId}`)).json();
        assert.equal(job.state, 'cancelled');

        // The first project's panoramas are downloaded by the local controller's integrated worker.
        await page.locator('nav a[data-view="workers"]').click();
        await page.locator('input[name="proxyPort"]').fill(String(harness.proxyPort));
        await page.locator('input[name="nodeName"]').fill('Project Worker');
        await page.locator('button[data-action="start-local-worker"]').click();
        await page.locator('[data-testid="workers"] tr[data-node-id]').filter({ hasText: 'Project Worker' }).waitFor({ timeout: ACTION_TIMEOUT_MS });
        await page.locator('nav a[data-view="download"]').click();
        await page.locator('input[name="zoom"]').fill('1');
        await page.locator('input[name="runTarget"][value="controller"]').check();
        await page.locator('nav a[data-view="metadata"]').click();
        await page.locator('input[name="project-folder"]').fill(folder);
        await page.getByRole('button', { name: 'Open', exact: true }).click();
        await page.waitForFunction(() => document.querySelector('input[aria-label="Project name"]')?.value === 'street');
        await page.getByTestId('download-target').filter({ hasText: `Runs on the workers of http://127.0.0.1:${port}.` }).waitFor();
        await page.getByLabel('Download name').fill('spread');
        await page.getByRole('button', { name: 'Prepare and start' }).click();
        await page.locator('[data-testid="download-state"][data-state="completed"]').waitFor({ timeout: ACTION_TIMEOUT_MS });
        const recorded = JSON.parse(readFileSync(path.join(folder, 'session.json'), 'utf8')).downloads;
        assert.deepEqual(recorded.map((entry) => [entry.name, entry.mode, entry.serverUrl, entry.state]), [
          ['spread', 'distributed', `http://127.0.0.1:${port}`, 'completed'],
        ]);
        const count = Number(await page.getByTestId('record-count').textContent());
        assert.equal(filesEndingIn(path.join(folder, 'images'), '.jpg').length, count);
      } finally {
        // Whatever garvik started outlives the page: stop it here.
        await harness.invoke('stop_local_service').catch(() => undefined);
      }
    },
  },
];
