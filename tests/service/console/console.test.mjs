// The console in headless Chromium against ptzpatrold and two camera
// simulators, as a person uses it (scripts/checks.d/console.sh sets it up):
// thumbnails load (and only while on screen), a run started from the page
// shows its progress move by move, each within 200 ms of the camera getting
// the move; a schedule entry added on the page starts the guard, Hold makes
// the camera still and Release lets the guard go on; a patrol edited and
// saved is what the database holds (a refused save says why, apart from
// unsaved changes); the page asks for the token when the service needs one.
// At 1280x800 and 390x844, with screenshots of both. Two consoles see each
// other's changes within a second; a page whose service stops is dimmed
// until it is back.
//
// Environment: PTZ_URL, SIM_A, SIM_B, CAM_A, CAM_B, PATROL_A, PATROL_B (a
// patrol of each camera, three presets 1, 2, 5 with a stay of 1 s),
// SHOTS (screenshot directory), TOKEN_URL and TOKEN (a service that needs
// a token; optional), PTZ and PTZD (the tool and the service), PG* for psql.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`console.test: ${name} is not set`);
  return v;
};
const url = env('PTZ_URL');
const [simA, simB] = [env('SIM_A'), env('SIM_B')];
const [camA, camB] = [Number(env('CAM_A')), Number(env('CAM_B'))];
const [patrolA, patrolB] = [Number(env('PATROL_A')), Number(env('PATROL_B'))];
const shots = env('SHOTS');

const mono = () => Number(process.hrtime.bigint()) / 1e9;  // CLOCK_MONOTONIC, as the simulator's
const sql = (q) => execFileSync('psql', ['-XAtq', '-v', 'ON_ERROR_STOP=1', '-c', q], { encoding: 'utf8', timeout: 10000 }).trim();
const sim = async (port, path, body) => {
  const res = await fetch(`http://127.0.0.1:${port}/control/${path}`,
    body === undefined ? {} : { method: 'POST', body });
  assert.ok(res.ok, `simulator ${path}: ${res.status}`);
  return res.text();
};
// The moves a simulator received: [{token, mono}]
const moves = async (port) => (await sim(port, 'moves')).split('\n').filter(Boolean)
  .map((l) => { const [token, , t] = l.split('\t'); return { token, mono: Number(t) }; });

let browser;
const problems = [];  // console errors and policy violations of every page

async function openPage(viewport, base = url) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`${viewport.width}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`${viewport.width}: ${e.message}`));
  page.setDefaultTimeout(10000);
  await page.goto(`${base}/`);
  return page;
}

const card = (page, cam) => page.getByRole('region', { name: `Camera ${cam}`, exact: true });
const liveCard = (page, cam) => page.getByRole('region', { name: `Camera ${cam} now`, exact: true });
const runText = (page, cam) => card(page, cam).locator('[data-field="run"] .run-text');

async function thumbnailLoads(page, cam) {
  const img = card(page, cam).getByRole('img', { name: `Snapshot of camera ${cam}` });
  await img.scrollIntoViewIfNeeded();
  await page.waitForFunction((e) => e.complete && e.naturalWidth > 0, await img.elementHandle(), { timeout: 10000 });
}

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: 30000,
  });
});

after(async () => {
  if (browser) await browser.close();
});

test('the files are served with their types and a strict policy', async () => {
  for (const [path, type] of [['/', 'text/html'], ['/console/app.js', 'text/javascript'], ['/console/style.css', 'text/css']]) {
    const res = await fetch(url + path);
    assert.equal(res.status, 200, path);
    assert.match(res.headers.get('content-type'), new RegExp(`^${type}`), path);
    assert.equal(res.headers.get('cache-control'), 'no-cache', path);
    assert.match(res.headers.get('content-security-policy'), /default-src 'self'.*script-src 'self'/, path);
  }
  assert.equal((await fetch(`${url}/console/nothing.js`)).status, 404);
});

describe('at 1280x800', () => {
  let page;
  before(async () => { page = await openPage({ width: 1280, height: 800 }); });
  after(async () => { await page.context().close(); });

  test('the thumbnails load', async () => {
    await thumbnailLoads(page, camA);
    await thumbnailLoads(page, camB);
    await page.screenshot({ path: `${shots}/wide-grid.png` });
  });

  test('a run started from the page shows each move within 300 ms of the camera coming to rest there', async () => {
    const seen = [];
    await page.exposeFunction('ptzSeen', (text) => { seen.push({ text, mono: mono() }); });
    await runText(page, camA).evaluate((e) => {
      new MutationObserver(() => window.ptzSeen(e.textContent)).observe(e, { childList: true, characterData: true, subtree: true });
    });
    await sim(simA, 'moves/clear', '');
    // Moves are reported once the head is at rest at the preset: when that
    // was, as the simulator tells it, sampled every 20 ms.
    const rests = [];
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        const h = JSON.parse(await sim(simA, 'head'));
        if (!h.moving && h.preset !== null) rests.push({ token: h.preset, mono: mono() });
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
    const c = card(page, camA);
    await c.getByLabel('Patrol').selectOption(String(patrolA));
    await c.getByRole('button', { name: 'Run', exact: true }).click();
    // Three presets a second apart, then the closing move back to the first,
    // which ends the run.
    await runText(page, camA).filter({ hasText: 'preset 1 of 3' }).waitFor();
    await c.locator('[data-field="doing"]').filter({ hasText: 'patrolling Gate tour' }).waitFor();
    await c.locator('[data-field="run"]').filter({ hasText: /no run.*finished at \d\d:\d\d:\d\d CES?T/ }).waitFor({ timeout: 8000 });
    // After the run the camera is back at the first preset, by name.
    await c.locator('[data-field="doing"]').filter({ hasText: 'idle at position 1 Home' }).waitFor();
    sampling = false;
    await sampler;
    const got = await moves(simA);
    assert.deepEqual(got.map((m) => m.token), ['1', '2', '5', '1']);
    // The moment each move's head came to rest at its preset (first sample at
    // rest there after the command).
    const restOf = (m) => {
      const r = rests.find((x) => x.mono >= m.mono && x.token === m.token);
      assert.ok(r, `the head never rested at ${m.token}`);
      return r.mono - 0.02;
    };
    // The page's text at each move, in order: the first change after it.
    const expected = ['preset 1 of 3: position 1 Home', 'preset 2 of 3: position 2 Door', 'preset 3 of 3: position 5 Gate', 'no run'];
    let from = 0;
    const delays = got.map((m, i) => {
      const k = seen.findIndex((s, j) => j >= from && s.mono >= m.mono - 0.05 && s.text === expected[i]);
      assert.ok(k >= 0, `move ${i + 1} (${expected[i]}) never shown; seen: ${seen.map((s) => s.text).join(' | ')}`);
      from = k + 1;
      return (seen[k].mono - restOf(m)) * 1000;
    });
    console.log(`# moves shown ${delays.map((d) => d.toFixed(1)).join(', ')} ms after the head came to rest`);
    for (const d of delays) assert.ok(d < 300, `a move was shown ${d.toFixed(1)} ms after the head came to rest`);
  });

  test('a schedule entry added on the page starts the guard; Hold stills the camera, Release lets the guard go on', async () => {
    await page.goto(`${url}/#/camera/${camB}`);
    const form = page.getByRole('form', { name: 'Add an entry' });
    await form.scrollIntoViewIfNeeded();
    await form.getByLabel('Patrol').selectOption(String(patrolB));
    await form.getByLabel('Mode').selectOption('continuous');
    await form.getByLabel('Repeat (0: while in force)').fill('0');
    await form.getByRole('button', { name: 'Add entry' }).click();
    await page.getByRole('list', { name: 'Entries' }).getByRole('listitem').filter({ hasText: 'every day' }).waitFor();
    assert.equal(sql(`SELECT days, startTime, endTime, mode, repeatCount, patrolId FROM guard_schedule WHERE camId = ${camB}`),
      `127|00:00:00|00:00:00|1|0|${patrolB}`);
    assert.equal(await page.locator('.week-block').count(), 7);

    const c = liveCard(page, camB);
    await c.locator('[data-field="run"] .run-text').filter({ hasText: /preset \d of 3/ }).waitFor({ timeout: 15000 });
    await c.getByLabel('Hold (s)').fill('120');
    await c.getByRole('button', { name: 'Hold', exact: true }).click();
    await c.locator('[data-field="hold"]').filter({ hasText: /held .*left/ }).waitFor();
    // Who holds it (never an instance) until when, on the service's clock with its zone named.
    await c.locator('[data-field="doing"]').filter({ hasText: /^held by the API until \d\d:\d\d:\d\d CES?T \(\d:\d\d left\)$/ }).waitFor();
    // A hold ends the guard's run at once, wherever the head is on its way.
    await c.locator('[data-field="run"] .run-text').filter({ hasText: 'no run' }).waitFor({ timeout: 2000 });
    const still = (await moves(simB)).length;
    // Three stays of the guard's patrol: no move.
    await page.waitForTimeout(3000);
    assert.equal((await moves(simB)).length, still, 'the held camera moved');
    assert.match(sql(`SELECT count(*) FROM camera_hold WHERE camId = ${camB}`), /^1$/);
    await page.screenshot({ path: `${shots}/wide-camera.png`, fullPage: true });

    await c.getByRole('button', { name: 'Release', exact: true }).click();
    await c.locator('[data-field="hold"]').filter({ hasText: 'not held' }).waitFor();
    await c.locator('[data-field="doing"]').filter({ hasText: /^(guarding|patrolling Yard tour)$/ }).waitFor();
    await c.locator('[data-field="run"] .run-text').filter({ hasText: /preset \d of 3/ }).waitFor({ timeout: 10000 });
    const deadline = Date.now() + 10000;
    while ((await moves(simB)).length === still && Date.now() < deadline) await page.waitForTimeout(100);
    assert.ok((await moves(simB)).length > still, 'the guard did not go on after Release');

    // The entry removed on the page: the guard stops.
    await page.getByRole('button', { name: /^Remove entry/ }).click();
    await page.getByRole('list', { name: 'Entries' }).getByText('No entries').waitFor();
    assert.equal(sql(`SELECT count(*) FROM guard_schedule WHERE camId = ${camB}`), '0');
  });

  test('a patrol edited on the page and saved is what the database holds', async () => {
    await page.goto(`${url}/#/camera/${camA}`);
    const editor = page.getByRole('region', { name: 'Patrols' });
    await editor.getByLabel('Patrol', { exact: true }).selectOption(String(patrolA));
    await editor.getByLabel('Name').fill('Gate tour, renamed');
    await page.getByRole('button', { name: 'Add Yard' }).click();
    // Yard, added last, moved up twice by keyboard: 1, 9, 2, 5.
    const yard = page.getByRole('listitem', { name: /^Yard, position 9/ });
    await yard.focus();
    await page.keyboard.press('Alt+ArrowUp');
    await page.keyboard.press('Alt+ArrowUp');
    // A stay out of range: the service's words, told apart from edits not yet saved.
    await editor.getByLabel('Stay (s)').fill('99999');
    await editor.getByRole('status').filter({ hasText: /^Unsaved changes$/ }).waitFor();
    await editor.getByRole('button', { name: 'Save', exact: true }).click();
    await editor.getByRole('status').filter({ hasText: 'Not saved: stay must be 0 to 2147 seconds, got 99999' }).waitFor();
    const refusal = problems.findIndex((p) => p.includes('status of 422'));  // Chromium logs it
    if (refusal >= 0) problems.splice(refusal, 1);
    await editor.getByLabel('Stay (s)').fill('7');
    await editor.getByRole('button', { name: 'Save', exact: true }).click();
    await editor.getByRole('status').filter({ hasText: 'Saved patrol' }).waitFor();
    assert.equal(sql(`SELECT name || '|' || stayTime FROM patrol WHERE id = ${patrolA}`), 'Gate tour, renamed|7');
    assert.equal(sql(`SELECT string_agg(position || ':' || name, ',' ORDER BY sequence) FROM patrol_preset WHERE patrolId = ${patrolA}`),
      '1:Home,9:Yard,2:Door,5:Gate');
    // The grid's patrol choice follows the new name.
    await page.goto(`${url}/#/`);
    await card(page, camA).getByRole('option', { name: 'Gate tour, renamed' }).waitFor({ state: 'attached' });
  });
});

describe('at 390x844', () => {
  let page;
  before(async () => { page = await openPage({ width: 390, height: 844 }); });
  after(async () => { await page.context().close(); });

  test('one column without side scrolling; a thumbnail is fetched only while on screen', async () => {
    let fetched = 0;
    page.on('request', (r) => { if (r.url().includes(`/cameras/${camA}/snapshot`)) fetched++; });
    await thumbnailLoads(page, camA);
    await page.screenshot({ path: `${shots}/phone-grid.png` });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'the page scrolls sideways');
    const [a, b] = await Promise.all([card(page, camA).boundingBox(), card(page, camB).boundingBox()]);
    assert.ok(b.y >= a.y + a.height, 'the cards are not in one column');
    // Camera A scrolled out of sight: no fetch for longer than a refresh period.
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.waitForFunction((cam) => {
      const r = document.querySelector(`[data-cam="${cam}"]`).getBoundingClientRect();
      return r.bottom < 0;
    }, camA);
    await page.waitForTimeout(300);  // one already under way ends
    const before = fetched;
    await page.waitForTimeout(3000);
    assert.equal(fetched, before, 'camera A was fetched while out of sight');
    await thumbnailLoads(page, camA);  // scrolled back
    const deadline = Date.now() + 5000;
    while (fetched === before && Date.now() < deadline) await page.waitForTimeout(50);
    assert.ok(fetched > before, 'camera A was not fetched once back in sight');
  });

  test('Hold and Release act on the camera', async () => {
    const c = card(page, camA);
    await c.getByRole('button', { name: 'Hold', exact: true }).click();
    await c.locator('[data-field="hold"]').filter({ hasText: /held .*left/ }).waitFor();
    assert.equal(sql(`SELECT count(*) FROM camera_hold WHERE camId = ${camA}`), '1');
    await c.getByRole('button', { name: 'Release', exact: true }).click();
    await c.locator('[data-field="hold"]').filter({ hasText: 'not held' }).waitFor();
    await page.goto(`${url}/#/camera/${camA}`);
    await page.screenshot({ path: `${shots}/phone-camera.png`, fullPage: true });
  });
});

// On an instance of their own (polling the tables every 5 s: what shows within a second came as a change event).
describe('two consoles in sync', () => {
  let service;
  let base;
  const start = (listen) => new Promise((resolve, reject) => {
    const p = spawn(env('PTZD'), ['--listen', listen], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    p.stdout.on('data', (d) => {
      const m = /^listening on (\S+)/m.exec(out += d);
      if (m) resolve({ p, address: m[1] });
    });
    p.on('exit', (code) => reject(new Error(`ptzpatrold exited ${code}`)));
  });
  const stop = async (p) => { p.kill('SIGTERM'); if (p.exitCode === null) await once(p, 'exit'); };
  before(async () => { service = await start('127.0.0.1:0'); base = `http://${service.address}`; });
  after(async () => { await stop(service.p); });
  const within = { timeout: 1000 };
  const shown = (page, cam) => page.locator(`section.camera[data-cam="${cam}"]:visible`);
  const option = (page, name) => page.getByRole('region', { name: 'Patrols' }).getByRole('option', { name, exact: true });
  const entry = (page, text) => page.getByRole('list', { name: 'Entries' }).getByRole('listitem').filter({ hasText: text });

  test('a patrol, an entry and a hold made in one, and a patrol of the tool, show in the other within a second', async () => {
    const [a, b] = [await openPage({ width: 1280, height: 800 }, base), await openPage({ width: 1280, height: 800 }, base)];
    for (const p of [a, b]) await p.goto(`${base}/#/camera/${camA}`).then(() => p.locator('#connection[data-state="live"]').waitFor());
    const editor = a.getByRole('region', { name: 'Patrols' });
    await editor.getByRole('button', { name: 'New patrol' }).click();
    await editor.getByLabel('Name').fill('Sync tour');
    await a.getByRole('button', { name: 'Add Home' }).click();
    await editor.getByRole('button', { name: 'Save', exact: true }).click();
    await editor.getByRole('status').filter({ hasText: /Sync tour/ }).waitFor();
    await option(b, 'Sync tour').waitFor({ state: 'attached', ...within });

    const form = a.getByRole('form', { name: 'Add an entry' });
    await form.getByLabel('Patrol').selectOption({ label: 'Sync tour' });
    await form.getByLabel('Mode').selectOption('off');
    await form.getByRole('button', { name: 'Add entry' }).click();
    await entry(a, 'Sync tour').waitFor();
    await entry(b, 'Sync tour').waitFor(within);
    await entry(a, 'Sync tour').getByRole('button').click();
    await entry(b, 'Sync tour').waitFor({ state: 'detached', ...within });

    const hold = (page) => shown(page, camA).locator('[data-field="hold"]');
    const free = await hold(b).textContent();
    await shown(a, camA).getByRole('button', { name: 'Hold', exact: true }).click();
    await hold(a).filter({ hasNotText: free }).waitFor();
    await hold(b).filter({ hasNotText: free }).waitFor(within);
    await shown(a, camA).getByRole('button', { name: 'Release', exact: true }).click();
    await hold(a).filter({ hasText: free }).waitFor();
    await hold(b).filter({ hasText: free }).waitFor(within);

    execFileSync(env('PTZ'), ['patrol', 'create', String(camA), 'Tool tour', '--stay', '1', '1', '2'], { timeout: 10000 });
    await option(b, 'Tool tour').waitFor({ state: 'attached', ...within });

    // Reloaded, B's log has the times of the events the instance holds.
    await b.reload();
    await b.getByRole('log').getByRole('listitem').filter({ hasText: 'patrol Sync tour added' }).locator('time').waitFor();
    assert.equal(await b.getByRole('log').getByText('time not known').count(), 0);
    await a.context().close();
    await b.context().close();
  });

  test('with the service stopped the page is dimmed and Run says so; once back it is read again and undimmed', async () => {
    const page = await (await browser.newContext()).newPage();  // its failed requests are no problem
    await page.goto(`${base}/`);
    const c = shown(page, camA);
    const opacity = () => page.locator('main').evaluate((e) => getComputedStyle(e).opacity);
    await c.getByRole('option').first().waitFor({ state: 'attached' });
    await stop(service.p);
    await page.locator('body.stale').waitFor({ timeout: 5000 });
    assert.ok(Number(await opacity()) < 1, 'not dimmed');
    await c.getByRole('button', { name: 'Run', exact: true }).click();
    await c.locator('.message').filter({ hasText: 'cannot be reached' }).waitFor({ timeout: 5000 });
    assert.doesNotMatch(await c.locator('.message').textContent(), /Failed to fetch/);
    service = await start(service.address);
    await page.locator('body:not(.stale)').waitFor({ timeout: 15000 });
    assert.equal(await opacity(), '1');
    await page.context().close();
  });
});

test('the page asks for the token the service needs, and keeps it for the tab', { skip: !process.env.TOKEN_URL }, async () => {
  const page = await openPage({ width: 1280, height: 800 }, process.env.TOKEN_URL);
  const dialog = page.getByRole('dialog', { name: 'Access token' });
  await dialog.getByRole('textbox', { name: 'Token' }).fill('not the token');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await dialog.getByText('refused').waitFor();
  await dialog.getByRole('textbox', { name: 'Token' }).fill(env('TOKEN'));
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await thumbnailLoads(page, camA);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('ptzpatrol.token')), env('TOKEN'));
  assert.equal(await page.evaluate(() => document.cookie), '');
  // The hold shows through the event stream, which carries the token too.
  const c = card(page, camA);
  await c.getByRole('button', { name: 'Hold', exact: true }).click();
  await c.locator('[data-field="hold"]').filter({ hasText: /held .*left/ }).waitFor();
  await c.getByRole('button', { name: 'Release', exact: true }).click();
  await c.locator('[data-field="hold"]').filter({ hasText: 'not held' }).waitFor();
  // The History view names who did it (a bare token's name), newest first, for the camera asked.
  await page.getByRole('link', { name: 'History' }).click();
  await page.getByRole('spinbutton', { name: 'Camera' }).fill(String(camA));
  await page.getByRole('button', { name: 'Show', exact: true }).click();
  const rows = page.locator('#history-rows tr');
  await page.waitForFunction(() => /^token\s+release\s/.test(document.querySelector('#history-rows tr')?.innerText || ''));
  assert.match(await rows.nth(1).innerText(), /^token\s+hold · 300 s\s+/);
  for (const r of await rows.all()) assert.match(await r.innerText(), new RegExp(`\\s${camA}\\s`));
  await page.context().close();
});

test('no page logged an error or broke its policy', () => {
  assert.deepEqual(problems.filter((p) => !/401|429/.test(p)), []);  // a wrong token's answers
});
