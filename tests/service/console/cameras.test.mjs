// The console's cameras, managed as a person does it in headless Chromium
// (scripts/checks.d/console.sh sets up the service, with a key): a camera
// added with a password shows on the grid under its name, its password
// sealed in the table and in no reply; renamed with the password left empty
// (kept); a change the service refuses shows the service's words; removed
// only once the question is answered yes.
//
// Environment: PTZ_URL, SIM_A (a simulator's port), PG* for psql.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

const url = process.env.PTZ_URL;
const simA = process.env.SIM_A;
const sql = (q) => execFileSync('psql', ['-XAtq', '-v', 'ON_ERROR_STOP=1', '-c', q], { encoding: 'utf8', timeout: 10000 }).trim();
const PASSWORD = 'pw-console-7c1';

let browser;
before(async () => {
  assert.ok(url && simA, 'PTZ_URL and SIM_A must be set');
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    timeout: 30000,
  });
});
after(async () => { if (browser) await browser.close(); });

test('a camera added, renamed and removed from the console', async () => {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  page.setDefaultTimeout(10000);
  const replies = [];
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error' && !/\b409\b/.test(m.text())) problems.push(m.text()); });
  page.on('response', async (r) => { if (r.url().includes('/api/v1/')) replies.push(await r.text().catch(() => '')); });
  await page.goto(`${url}/`);
  const admin = page.getByRole('region', { name: 'Manage cameras' });
  const status = admin.getByRole('status');

  await admin.getByLabel('Name').fill('Porch');
  await admin.getByLabel('Address').fill('127.0.0.1');
  await admin.getByLabel('Port').fill(simA);
  await admin.getByLabel('User').fill('admin');
  await admin.getByLabel('Password').fill(PASSWORD);
  await admin.getByRole('button', { name: 'Add camera' }).click();
  await page.getByRole('region', { name: 'Porch', exact: true }).waitFor();
  const id = Number(sql("SELECT id FROM camera WHERE name = 'Porch'"));
  const sealed = sql(`SELECT password FROM camera WHERE id = ${id}`);
  assert.match(sealed, /^sealed:v2:/);

  await admin.getByRole('button', { name: `Edit camera ${id}` }).click();
  assert.equal(await admin.getByLabel('Password').inputValue(), '');
  await admin.getByText('leave empty to keep the stored one').waitFor();
  await admin.getByLabel('Name').fill('Porch east');
  await admin.getByRole('button', { name: 'Save changes' }).click();
  await page.getByRole('region', { name: 'Porch east', exact: true }).waitFor();
  assert.equal(sql(`SELECT password FROM camera WHERE id = ${id}`), sealed);

  // Refused by the service: its words on the page, nothing written.
  await admin.getByRole('button', { name: `Edit camera ${id}` }).click();
  await admin.getByLabel('User').fill('root');
  await admin.getByRole('button', { name: 'Save changes' }).click();
  await page.waitForFunction((e) => e.textContent.includes('needs the camera\'s password again'), await status.elementHandle());
  assert.equal(sql(`SELECT username FROM camera WHERE id = ${id}`), 'admin');
  await admin.getByRole('button', { name: 'Cancel' }).click();

  // Removed only when the question is answered yes.
  page.once('dialog', (d) => d.dismiss());
  await admin.getByRole('button', { name: `Remove camera ${id}` }).click();
  assert.equal(sql(`SELECT count(*) FROM camera WHERE id = ${id}`), '1');
  page.once('dialog', (d) => { assert.match(d.message(), /Porch east/); d.accept(); });
  await admin.getByRole('button', { name: `Remove camera ${id}` }).click();
  await page.getByRole('region', { name: 'Porch east', exact: true }).waitFor({ state: 'detached' });
  assert.equal(sql(`SELECT count(*) FROM camera WHERE id = ${id}`), '0');
  assert.ok(replies.length >= 4);
  for (const body of replies) assert.ok(!body.includes(PASSWORD), 'a reply carries the password');
  assert.deepEqual(problems, []);
});
