// Two consoles on one service stay in sync: a patrol, a schedule entry and a
// hold made in one, and a patrol made by the tool, show in the other within
// a second; a reloaded page's log has the events' times. With its service
// stopped a page is dimmed and Run says the service cannot be reached; once
// the service is back the page is read again and no longer dimmed.
//
// The consoles use an instance of the service of their own, started here
// with the default look at the tables every 5 s: what shows within a second
// came through the change events, not that look.
//
// Environment (scripts/checks.d/console.sh): CAM_A, PTZ (the tool), PTZD (the
// service), PG*.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`sync.test: ${name} is not set`);
  return v;
};
const camA = Number(env('CAM_A'));
const SECOND = 1000;

// ptzpatrold on `listen`: {p, address} once it listens.
function startService(listen) {
  const p = spawn(env('PTZD'), ['--listen', listen], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    p.stdout.on('data', (d) => {
      out += d;
      const m = /^listening on (\S+)/m.exec(out);
      if (m) resolve({ p, address: m[1] });
    });
    p.on('exit', (code) => reject(new Error(`ptzpatrold exited ${code}`)));
  });
}
const stopService = async (p) => { p.kill('SIGTERM'); if (p.exitCode === null) await once(p, 'exit'); };

let browser;
let service;
let url;
before(async () => {
  service = await startService('127.0.0.1:0');
  url = `http://${service.address}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    timeout: 30000,
  });
});
after(async () => {
  if (browser) await browser.close();
  if (service) await stopService(service.p);
});

async function openPage(base, hash = '') {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  page.setDefaultTimeout(10000);
  await page.goto(`${base}/${hash}`);
  await page.locator('#connection[data-state="live"]').waitFor();
  return page;
}

const liveCard = (page, cam) => page.locator(`section.camera[data-cam="${cam}"]:visible`);
// Waits at most a second for `locator`.
const withinSecond = (locator, state = 'visible') => locator.waitFor({ state, timeout: SECOND });

test('a patrol, an entry and a hold made in one console, and a patrol of the tool, show in the other within a second', async () => {
  const a = await openPage(url, `#/camera/${camA}`);
  const b = await openPage(url, `#/camera/${camA}`);
  const option = (page, name) => page.getByRole('region', { name: 'Patrols' }).getByRole('option', { name, exact: true });

  // A patrol saved in A.
  const editor = a.getByRole('region', { name: 'Patrols' });
  await editor.getByRole('button', { name: 'New patrol' }).click();
  await editor.getByLabel('Name').fill('Sync tour');
  await a.getByRole('button', { name: 'Add Home' }).click();
  await editor.getByLabel('Stay (s)').fill('1');
  await editor.getByRole('button', { name: 'Save', exact: true }).click();
  await editor.getByRole('status').filter({ hasText: /Sync tour/ }).waitFor();
  await withinSecond(option(b, 'Sync tour'), 'attached');

  // A schedule entry added in A, then removed.
  const entries = (page) => page.getByRole('list', { name: 'Entries' });
  const form = a.getByRole('form', { name: 'Add an entry' });
  await form.getByLabel('Patrol').selectOption({ label: 'Sync tour' });
  await form.getByLabel('Mode').selectOption('off');
  await form.getByRole('button', { name: 'Add entry' }).click();
  await entries(a).getByRole('listitem').filter({ hasText: 'Sync tour' }).waitFor();
  await withinSecond(entries(b).getByRole('listitem').filter({ hasText: 'Sync tour' }));
  await entries(a).getByRole('listitem').filter({ hasText: 'Sync tour' }).getByRole('button').click();
  await entries(a).getByText('No entries').waitFor();
  await withinSecond(entries(b).getByText('No entries'));

  // A hold made in A, then released.
  const holdOf = (page) => liveCard(page, camA).locator('[data-field="hold"]');
  const free = await holdOf(b).textContent();
  await liveCard(a, camA).getByRole('button', { name: 'Hold', exact: true }).click();
  await a.waitForFunction(([e, t]) => e.textContent !== t, [await holdOf(a).elementHandle(), free]);
  await b.waitForFunction(([e, t]) => e.textContent !== t, [await holdOf(b).elementHandle(), free], { timeout: SECOND });
  await liveCard(a, camA).getByRole('button', { name: 'Release', exact: true }).click();
  await holdOf(a).filter({ hasText: free }).waitFor();
  await withinSecond(holdOf(b).filter({ hasText: free }));

  // A patrol made by the tool, straight in the database.
  execFileSync(env('PTZ'), ['patrol', 'create', String(camA), 'Tool tour', '--stay', '1', '1', '2'], { timeout: 10000 });
  await withinSecond(option(b, 'Tool tour'), 'attached');
  await withinSecond(option(a, 'Tool tour'), 'attached');

  // Reloaded, B's log has the times of what it holds, the changes above among them.
  await b.reload();
  const log = b.getByRole('log');
  await log.getByRole('listitem').filter({ hasText: 'patrol Sync tour added' }).locator('time').waitFor();
  assert.equal(await log.getByText('time not known').count(), 0);
  assert.ok(await log.locator('time').count() >= 4, 'the log after a reload has no times');
  await a.context().close();
  await b.context().close();
});

test('with its service stopped the page is dimmed and Run says so; once back it is read again and undimmed', async () => {
  const page = await openPage(url);
  const card = liveCard(page, camA);
  await card.getByRole('option').first().waitFor({ state: 'attached' });
  await stopService(service.p);
  await page.locator('body.stale').waitFor({ timeout: 5000 });
  assert.ok(Number(await page.locator('main').evaluate((e) => getComputedStyle(e).opacity)) < 1, 'not dimmed');
  await card.getByRole('button', { name: 'Run', exact: true }).click();
  const said = card.locator('.message');
  await said.filter({ hasText: 'cannot be reached' }).waitFor({ timeout: 5000 });
  assert.doesNotMatch(await said.textContent(), /Failed to fetch/);

  service = await startService(service.address);
  await page.locator('#connection[data-state="live"]').waitFor({ timeout: 15000 });
  await page.locator('body:not(.stale)').waitFor({ timeout: 5000 });
  assert.equal(await page.locator('main').evaluate((e) => getComputedStyle(e).opacity), '1');
  await page.context().close();
});
