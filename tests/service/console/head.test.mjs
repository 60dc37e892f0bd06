// The camera page's live view, joystick, presets and head state in headless
// Chromium against ptzpatrold and the camera simulator (console.sh sets it
// up; the same environment as console.test.mjs).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`head.test: ${name} is not set`);
  return v;
};
const url = env('PTZ_URL');
const sim = env('SIM_A');
const cam = Number(env('CAM_A'));
const patrol = Number(env('PATROL_A'));

const head = async () => (await fetch(`http://127.0.0.1:${sim}/control/head`)).json();
const api = async (path) => (await fetch(`${url}/api/v1${path}`)).json();
async function until(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    assert.ok(Date.now() < end, `${typeof what === 'function' ? what() : what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

let browser;
let page;
const problems = [];
before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    timeout: 30000,
  });
  page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  page.on('pageerror', (e) => problems.push(e.message));
  page.setDefaultTimeout(10000);
  await page.goto(`${url}/#/camera/${cam}`);
});
after(async () => {
  if (browser) await browser.close();
  assert.deepEqual(problems, []);
});

// The live image's pixels, summed in a few bands (it changes when the scene does).
const picture = () => page.getByRole('img', { name: `Live view of camera ${cam}` }).evaluate((img) => {
  const c = document.createElement('canvas');
  [c.width, c.height] = [64, 36];
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0, 64, 36);
  const d = g.getImageData(0, 0, 64, 36).data;
  const bands = new Array(8).fill(0);
  for (let i = 0; i < d.length; i += 4) bands[Math.floor((i / 4) % 64 / 8)] += d[i] + d[i + 1] + d[i + 2];
  return { frames: Number(img.dataset.frames || 0), bands: bands.join(',') };
});

test('the joystick moves the head, and the live view shows the swing', async () => {
  await until('first images', async () => (await picture()).frames >= 2);
  const before = await head();
  const still = await picture();
  const button = page.getByRole('button', { name: 'Pan right', exact: true });
  await button.hover();
  await page.mouse.down();
  const moved = await until('the head pans right', async () => {
    const h = await head();
    return h.pan > before.pan + 0.02 ? h : null;
  });
  const swung = await until('a changed image', async () => {
    const p = await picture();
    return p.frames > still.frames && p.bands !== still.bands ? p : null;
  });
  await page.mouse.up();
  assert.ok(swung.frames > still.frames);
  // Released: the head stops (no move left running for its whole second).
  const stopped = await until('the head stops', async () => {
    const h = await head();
    return !h.moving ? h : null;
  }, 3000);
  assert.ok(stopped.pan >= moved.pan);
  // Arrow keys on the live view steer too.
  const keyFrom = await head();
  await page.getByRole('img', { name: `Live view of camera ${cam}` }).locator('..').focus();
  await page.keyboard.down('ArrowUp');
  await until('the head tilts up', async () => (await head()).tilt > keyFrom.tilt + 0.02);
  await page.keyboard.up('ArrowUp');
});

test('"Save as preset" makes a preset the camera reports; Delete removes it', async () => {
  const panel = page.getByRole('region', { name: 'Live view and steering' });
  await panel.getByLabel('Preset name').fill('Porch');
  await panel.getByRole('button', { name: 'Save as preset' }).click();
  const saved = await panel.getByRole('status').filter({ hasText: /^Saved as position \d+ Porch$/ }).textContent();
  const position = Number(/position (\d+)/.exec(saved)[1]);
  const reported = async () => (await api(`/cameras/${cam}/presets`)).presets.find((p) => p.position === position);
  assert.equal((await reported()).name, 'Porch');
  await panel.getByLabel('Preset', { exact: true }).selectOption(String(position));
  page.once('dialog', (d) => d.accept());
  await panel.getByRole('button', { name: 'Delete' }).click();
  await until('deleted', async () => !(await reported()));
});

test('the head state shows "moving", then "at preset"', async () => {
  const seen = [];
  await page.exposeFunction('ptzHead', (text) => seen.push(text));
  const state = page.locator('[data-field="head"]');
  await state.evaluate((e) => {
    new MutationObserver(() => window.ptzHead(e.textContent)).observe(e, { childList: true, characterData: true, subtree: true });
  });
  const card = page.getByRole('region', { name: `Camera ${cam} now`, exact: true });
  await card.getByRole('button', { name: 'Release', exact: true }).click();  // the steering's hold
  await card.locator('[data-field="hold"]').filter({ hasText: 'not held' }).waitFor();
  await card.getByLabel('Patrol').selectOption(String(patrol));
  await card.getByRole('button', { name: 'Run', exact: true }).click();
  await until(() => `"at preset" after "moving" (seen: ${seen.join(' | ')})`, async () => {
    const m = seen.indexOf('moving');
    return m >= 0 && seen.slice(m + 1).some((t) => /^at position \d+ \S/.test(t));
  }, 15000);
  await card.getByRole('button', { name: 'Stop', exact: true }).click();
});
