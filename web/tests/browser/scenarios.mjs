// What a visitor does in the browser, each scenario in a fresh browser context (no cookies, empty storage).

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { activityScenarios, datasetScenarios } from './activityScenarios.mjs';
import { areaFailureScenarios } from './areaFailureScenarios.mjs';
import { areaToolScenarios } from './areaToolScenarios.mjs';
import { checkPanelScenarios } from './checkPanelScenarios.mjs';
import { deviceViewScenarios } from './deviceViewScenarios.mjs';
import { downloadScenarios } from './downloadScenarios.mjs';
import { newcomerScenarios } from './newcomerScenarios.mjs';
import { offlineRouteScenarios } from './offlineRouteScenarios.mjs';
import { pageFitScenarios } from './pageFitScenarios.mjs';
import { pairingScenarios } from './pairingScenarios.mjs';
import { projectScenarios } from './projectScenarios.mjs';
import { reloadScenarios } from './reloadScenarios.mjs';
import { runNumbersScenarios } from './runNumbersScenarios.mjs';
import { VIEWS } from './steps.mjs';
import { verifyScenarios } from './verifyScenarios.mjs';
import { walkScenarios } from './walkScenarios.mjs';
import { workerLifecycleScenarios } from './workerLifecycleScenarios.mjs';
import { distributedScenarios, workerScenarios } from './workerScenarios.mjs';

async function cookieNamed(context, name) {
  return (await context.cookies()).find((cookie) => cookie.name === name);
}

async function promptDialog(page) {
  const dialog = page.locator('.path-prompt');
  await dialog.waitFor({ state: 'visible' });
  return dialog;
}

export const scenarios = [
  {
    name: 'a first visit lands on the start page, served in web mode',
    async run(harness) {
      const context = await harness.newContext();
      const page = await context.newPage();
      const response = await page.goto(`${harness.base}/`);
      assert.equal(new URL(page.url()).search, '?window=start');
      assert.equal(response.status(), 200);
      await page.getByRole('button', { name: /Quick Start/ }).waitFor();
      assert.equal(await page.title(), 'Garvike');
      assert.equal(await page.evaluate(() => window.__GARVIK_WEB__), true);
      assert.equal(await page.evaluate(() => typeof window.__GARVIK_SHELL__?.invoke), 'function');
      assert.equal(await cookieNamed(context, 'garvik_web_entered'), undefined);
      await harness.screenshot(page, 'start-page');
    },
  },

  {
    name: 'Quick Start sets the entry cookie and opens the app; Home returns to the start page',
    async run(harness) {
      const context = await harness.newContext();
      const page = await context.newPage();
      await page.goto(`${harness.base}/`);
      await page.getByRole('button', { name: /Quick Start/ }).click();
      await page.waitForURL(`${harness.base}/`);
      assert.equal((await cookieNamed(context, 'garvik_web_entered'))?.value, '1');
      assert.equal(await page.evaluate(() => localStorage.getItem('garvik.launchMode')), 'quick');
      assert.equal(await page.evaluate(() => localStorage.getItem('garvik.pendingProject')), null);
      // Quick Start opens the area tools.
      await page.getByRole('heading', { level: 1, name: 'Area' }).waitFor();
      await harness.screenshot(page, 'main-after-quick-start');

      // With the cookie, "/" is the application from now on.
      await page.reload();
      assert.equal(new URL(page.url()).search, '');
      await page.getByRole('navigation').waitFor();

      await page.getByRole('button', { name: 'Home' }).click();
      await page.waitForURL(`${harness.base}/?window=start`);
      await page.getByRole('button', { name: /Quick Start/ }).waitFor();
    },
  },

  {
    name: 'each of the seven views is a page of its own with its title',
    async run(harness) {
      const context = await harness.enteredContext();
      const page = await context.newPage();
      await page.goto(`${harness.base}/`);
      for (const [id, title] of VIEWS) {
        await page.locator(`nav a[data-view="${id}"]`).click();
        await page.getByRole('heading', { level: 1, name: title }).waitFor();
        assert.equal(new URL(page.url()).hash, `#/${id}`);
        if (id === 'about') await page.getByText('Garvike 0.4.2').waitFor();
        await harness.screenshot(page, `view-${id}`);
      }
      // An address of a view opens that view directly; back returns to the previous one.
      await page.goto(`${harness.base}/#/workers`);
      await page.getByRole('heading', { level: 1, name: 'Workers' }).waitFor();
      await page.goBack();
      await page.getByRole('heading', { level: 1, name: 'About' }).waitFor();

      // The desktop host's compact progress window has a page of its own, without the navigation.
      await page.goto(`${harness.base}/?window=progress`);
      await page.getByRole('heading', { level: 1, name: 'Download progress' }).waitFor();
      assert.equal(await page.getByRole('navigation').count(), 0);
    },
  },

  {
    name: "a command's error is shown with its wording and leaves after 10 s",
    async run(harness) {
      const context = await harness.enteredContext();
      const page = await context.newPage();
      await page.clock.install();
      await page.goto(`${harness.base}/#/download`);
      await page.getByRole('heading', { level: 1, name: 'Download' }).waitFor();
      // The page's time stands still from here, so a slow screenshot on a busy machine cannot use up the 10 s.
      await page.clock.pauseAt(Date.now() + 1_000);

      const failure = page.waitForResponse((r) => r.url().endsWith('/api/invoke') && r.status() === 400);
      await page.getByRole('button', { name: 'Open workspace folder' }).click();
      const reply = await (await failure).json();
      assert.equal(typeof reply.error, 'string');
      assert.notEqual(reply.error, '');

      // Texts without a catalogue message are shown as the server wrote them.
      const toast = page.getByRole('alert').filter({ hasText: reply.error });
      await toast.waitFor();
      await harness.screenshot(page, 'error-toast');
      await page.clock.fastForward(9_000);
      assert.equal(await toast.count(), 1);
      await page.clock.fastForward(1_100);
      await toast.waitFor({ state: 'detached' });
    },
  },

  {
    name: 'a stored language "ja" renders Japanese, an unknown code English, and a choice is stored as JSON text',
    async run(harness) {
      const japanese = await harness.enteredContext({ 'garvik.language.v1': '"ja"' });
      let page = await japanese.newPage();
      await page.goto(`${harness.base}/#/download`);
      await page.getByRole('heading', { level: 1, name: 'ダウンロード' }).waitFor();
      assert.equal(await page.locator('nav a[data-view="preferences"]').textContent(), '設定');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'ja');
      await harness.screenshot(page, 'view-download-ja');

      const unknown = await harness.enteredContext({ 'garvik.language.v1': '"tlh"' });
      page = await unknown.newPage();
      await page.goto(`${harness.base}/#/preferences`);
      await page.getByRole('heading', { level: 1, name: 'Preferences' }).waitFor();

      await page.locator('#pref-language').selectOption('zh');
      await page.getByRole('heading', { level: 1, name: '偏好设置' }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('garvik.language.v1')), '"zh"');
      await page.reload();
      await page.getByRole('heading', { level: 1, name: '偏好设置' }).waitFor();
    },
  },

  {
    name: 'the path prompt answers null on Escape, a press outside or blanks, and the typed path on Enter',
    async run(harness) {
      const context = await harness.newContext();
      const page = await context.newPage();
      await page.goto(`${harness.base}/?window=start`);
      const invokesBefore = harness.invokeRequests.length;

      await page.getByRole('button', { name: /Open project/ }).click();
      let dialog = await promptDialog(page);
      assert.equal(await dialog.locator('h2').textContent(), '选择目录');
      await dialog.getByText('输入服务器上的绝对路径').waitFor();
      await dialog.getByRole('button', { name: '取消' }).waitFor();
      await dialog.getByRole('button', { name: '确定' }).waitFor();
      await harness.screenshot(page, 'path-prompt');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(new URL(page.url()).search, '?window=start');
      assert.equal(await page.evaluate(() => localStorage.getItem('garvik.launchMode')), null);
      assert.equal(harness.invokeRequests.length, invokesBefore, 'a cancelled prompt sends nothing');

      // The bridge's own answers, as the views receive them.
      const ask = (options) => page.evaluate((o) => window.__GARVIK_SHELL__.invoke('plugin:dialog|open', { options: o }), options);
      let answer = ask({ multiple: true });
      await (await promptDialog(page)).locator('input').fill('  /srv/ids.txt  ');
      await page.keyboard.press('Enter');
      assert.deepEqual(await answer, ['/srv/ids.txt']);

      answer = ask({ multiple: true });
      await promptDialog(page);
      await page.keyboard.press('Escape');
      assert.deepEqual(await answer, []);

      answer = ask({});
      await (await promptDialog(page)).locator('input').fill('   ');
      await page.getByRole('button', { name: '确定' }).click();
      assert.equal(await answer, null);

      answer = ask({ defaultPath: '/srv/default' });
      dialog = await promptDialog(page);
      assert.equal(await dialog.locator('input').inputValue(), '/srv/default');
      await page.mouse.click(5, 5);
      assert.equal(await answer, null);

      // A folder that is not there is refused with the server's words and is not remembered.
      const missing = path.join(harness.home, 'projects', 'nowhere');
      await page.getByRole('button', { name: /Open project/ }).click();
      await (await promptDialog(page)).locator('input').fill(missing);
      await page.getByRole('button', { name: '确定' }).click();
      await page.locator('.toast').filter({ hasText: `Directory does not exist: ${missing}` }).waitFor();
      assert.equal(new URL(page.url()).search, '?window=start');
      assert.equal(await page.evaluate(() => localStorage.getItem('garvik.recent-projects.v1')), null);

      // A project file chosen in the prompt opens its folder as the project.
      const tokyo = path.join(harness.home, 'projects', 'tokyo');
      mkdirSync(tokyo, { recursive: true });
      await page.getByRole('button', { name: /Open project/ }).click();
      await (await promptDialog(page)).locator('input').fill(path.join(tokyo, 'session.json'));
      await page.getByRole('button', { name: '确定' }).click();
      await page.waitForURL(`${harness.base}/`);
      assert.equal(await page.evaluate(() => localStorage.getItem('garvik.launchMode')), 'project');
      assert.equal(await page.evaluate(() => localStorage.getItem('garvik.pendingProject')), tokyo);
      const recent = await page.evaluate(() => JSON.parse(localStorage.getItem('garvik.recent-projects.v1')));
      assert.deepEqual(recent.map((p) => [p.path, p.name]), [[tokyo, 'tokyo']]);
      await page.getByRole('heading', { level: 1, name: 'Projects' }).waitFor();
    },
  },

  {
    name: 'profiles and theme: a built-in profile applies to the stored job form, the theme is stored',
    async run(harness) {
      const context = await harness.enteredContext();
      const page = await context.newPage();
      await page.goto(`${harness.base}/#/preferences`);
      const balanced = page.locator('.profile').filter({ hasText: 'Balanced' });
      await balanced.getByRole('button', { name: 'Use' }).click();
      await balanced.getByText('Active').waitFor();
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('garvik.config.v1')));
      assert.equal(stored.workers, 16);
      assert.equal(stored.jpegQuality, 95);
      assert.equal('inputPaths' in stored || 'inlinePanoids' in stored, false);
      assert.equal(JSON.stringify(stored).includes('accessToken'), false);

      await page.locator('#pref-theme').selectOption('dark');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      assert.equal(await page.evaluate(() => localStorage.getItem('garvik.theme.v1')), 'dark');
      await harness.screenshot(page, 'view-preferences-dark');
    },
  },

  ...downloadScenarios,
  ...checkPanelScenarios,
  ...activityScenarios,
  ...datasetScenarios,
  ...verifyScenarios,
  ...projectScenarios,
  ...areaFailureScenarios,
  ...workerScenarios,
  ...distributedScenarios,
  ...workerLifecycleScenarios,
  ...reloadScenarios,
  ...pairingScenarios,
  ...deviceViewScenarios,
  ...walkScenarios,
  ...newcomerScenarios,
  ...pageFitScenarios,
  ...runNumbersScenarios,
  ...offlineRouteScenarios,
  ...areaToolScenarios,

  {
    name: 'every request to /api/invoke carried {"cmd","args"} as JSON',
    async run(harness) {
      assert.deepEqual(harness.invokeViolations, []);
      const commands = new Set(harness.invokeRequests.map((body) => body.cmd));
      for (const cmd of ['default_workspace_root', 'get_app_version', 'ensure_workspace']) {
        assert.ok(commands.has(cmd), `expected a ${cmd} request among ${[...commands].join(', ')}`);
      }
    },
  },
];
