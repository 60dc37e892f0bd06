// The cameras as cards: a live thumbnail, a badge of what the camera is
// doing, the guard, the run ("preset k of n: position P Name"), the two
// events, the hold with its countdown, the last error, and the buttons Run,
// Stop, Hold and Release. The same card, larger, heads a
// camera's own view.

import { request, snapshot } from './api.js';
import { el, hidden, newId, say } from './dom.js';
import { cameras, patrols, patrolName, loadPatrols } from './store.js';
import { clockText, countdown, doingText, guardText, holderText, outcomeText, progressText } from './words.js';

const REFRESH_MS = 2000;

// ---- thumbnails: refreshed every couple of seconds while on screen ----

const thumbs = new Map();  // img -> {camId, visible, busy, url, onError}

const observer = new IntersectionObserver((entries) => {
  for (const e of entries) {
    const t = thumbs.get(e.target);
    if (!t) continue;
    t.visible = e.isIntersecting;
    if (t.visible) refreshThumb(e.target, t);
  }
});

function refreshThumb(img, t) {
  if (t.busy || document.visibilityState !== 'visible') return;
  t.busy = true;
  snapshot(t.camId).then((blob) => {
    if (!thumbs.has(img)) return;
    const old = t.url;
    t.url = URL.createObjectURL(blob);
    img.src = t.url;
    img.classList.remove('stale');
    t.onError('');
    if (old) URL.revokeObjectURL(old);
  }, (e) => {
    img.classList.add('stale');
    t.onError(`snapshot: ${e.message}`);
  }).finally(() => { t.busy = false; });
}

function refreshVisible() {
  if (document.visibilityState !== 'visible') return;
  for (const [img, t] of thumbs) if (t.visible) refreshThumb(img, t);
}

setInterval(refreshVisible, REFRESH_MS);
document.addEventListener('visibilitychange', refreshVisible);

function watchThumb(img, camId, onError) {
  thumbs.set(img, { camId, visible: false, busy: false, url: '', onError });
  observer.observe(img);
}

function unwatchThumb(img) {
  const t = thumbs.get(img);
  if (!t) return;
  observer.unobserve(img);
  if (t.url) URL.revokeObjectURL(t.url);
  thumbs.delete(img);
}

// The camera's image, kept current while on screen: {element, remove()}.
export function createThumb(camId, className = 'thumb-box') {
  const error = el('p', { class: 'thumb-error' });
  const img = el('img', { class: 'thumb', alt: `Snapshot of camera ${camId}` });
  watchThumb(img, camId, (text) => { error.textContent = text; });
  return { element: el('div', { class: className }, img, error), remove: () => unwatchThumb(img) };
}

// ---- what a card says ----

export const runText = progressText;

function runDetail(cam) {
  const run = cam.run;
  if (!run) return '';
  if (run.running) return `${run.type} run of ${patrolName(cam.id, run.patrol)}`;
  const o = run.outcome;
  return o ? `last: ${o.type} run of ${patrolName(cam.id, o.patrol)} ${outcomeText(o.name)}${o.time ? ` at ${clockText(o.time)}` : ''}` : '';
}

function eventText(events, key) {
  if (!events || events.source === 'none') return 'no event source';
  const e = events[key];
  if (!e || !e.known) return events.subscribed ? 'unknown' : 'not subscribed';
  return `${e.state ? 'on' : 'off'}${e.present ? ' · present' : ''}${e.alarms ? ` · ${e.alarms} alarms` : ''}`;
}

export function holdText(hold, now = Date.now()) {
  if (!hold) return 'not held';
  const left = (new Date(hold.until).getTime() - now) / 1000;
  const who = holderText(hold.by);
  return `held${who ? ` by ${who}` : ''} until ${clockText(hold.until)} (${countdown(left)} left)`;
}

function entryText(cam) {
  const e = cam.entry;
  if (!e) return 'no entry in force';
  return `${e.mode} · ${patrolName(cam.id, e.patrol)} · ${e.from}–${e.to}`;
}

// ---- the card ----

// A control's request (POST /cameras/camId/path, with body() when given),
// its progress and outcome said in `message`.
function cardAction(camId, message, label, path, body) {
  return async () => {
    say(message, `${label}…`);
    try {
      const r = await request('POST', `/cameras/${camId}/${path}`, body ? body() : undefined);
      say(message, `${label}: ${r.state}${r.result ? ` · ${r.result}` : ''}`,
        ['failed', 'refused', 'expired'].includes(r.state));
    } catch (e) {
      say(message, `${label}: ${e.message}`, true);
    }
  };
}

// The card's patrol picker, refilled when the camera's patrols changed.
function fillCardPatrols(camId, patrolSelect, runButton) {
  const list = patrols.get(camId) || [];
  const key = list.map((p) => `${p.id}:${p.name}`).join('|');
  if (patrolSelect.dataset.key === key) return;
  const before = patrolSelect.value;
  patrolSelect.replaceChildren(...list.map((p) => el('option', { value: String(p.id) }, p.name)));
  if (list.some((p) => String(p.id) === before)) patrolSelect.value = before;
  patrolSelect.dataset.key = key;
  runButton.disabled = list.length === 0;
  if (list.length === 0) patrolSelect.append(el('option', { value: '' }, 'no patrols'));
}

// The badge: what the camera is doing, in words and as data-state.
function setBadge(badge, cam) {
  const doing = doingText(cam, (id) => patrolName(cam.id, id));
  badge.textContent = doing.text;
  badge.dataset.state = doing.state;
}

// The card's fields `f` and its element, from the camera's latest state.
function updateCard(camId, f, element, fillPatrols) {
  const cam = cameras.get(camId);
  if (!cam) return;
  fillPatrols();
  f.title.textContent = `${cam.name || `Camera ${camId}`}${f.large ? ' now' : ''}`;
  f.address.textContent = `${cam.host}:${cam.port} · ${cam.vendor}`;
  if (cam.name) f.title.textContent = f.large ? `${cam.name} now` : cam.name;
  setBadge(f.badge, cam);
  f.owner.textContent = cam.owner ? 'the service drives it' : 'offline: no service drives it';
  f.owner.classList.toggle('warn', !cam.owner);
  f.guard.textContent = guardText(cam.guard);
  f.entry.textContent = entryText(cam);
  f.runText.textContent = runText(cam.run);
  f.runDetail.textContent = runDetail(cam);
  f.first.textContent = eventText(cam.events, 'first');
  f.second.textContent = eventText(cam.events, 'second');
  f.hold.textContent = holdText(cam.hold);
  f.error.textContent = cam.lastError ? `${cam.lastError}${cam.lastErrorTime ? ` (${clockText(cam.lastErrorTime)})` : ''}` : 'none';
  f.error.classList.toggle('error', Boolean(cam.lastError));
  element.classList.toggle('held', Boolean(cam.hold));
}

// A card of camera `camId`; large: the head of the camera's own view (whose
// image is beside its presets, and no link to itself). Returns {element, update(), remove()}.
export function createCard(camId, large = false) {
  const titleId = newId('cam-title');
  const f = { large };
  const fact = (key, label) => [el('dt', {}, label), f[key] = el('dd', { dataset: { field: key } })];
  const message = el('p', { class: 'message', role: 'status' });
  f.runText = el('span', { class: 'run-text' });
  f.runDetail = el('span', { class: 'muted' });
  const thumb = large ? null : createThumb(camId);
  const patrolSelect = el('select', { id: newId('patrol') });
  const holdSeconds = el('input', { type: 'number', min: '1', max: '86400', value: '300', id: newId('hold'), class: 'seconds' });

  const act = (label, path, body) => cardAction(camId, message, label, path, body);
  const runButton = el('button', {
    type: 'button',
    onclick: act('Run', 'run', () => ({ patrol: Number(patrolSelect.value) })),
  }, 'Run');

  const element = el('section', { class: large ? 'camera large' : 'camera', 'aria-labelledby': titleId, dataset: { cam: String(camId) } },
    el('header', {},
      f.title = el('h3', { id: titleId }, large ? `Camera ${camId} now` : `Camera ${camId}`),
      f.address = el('span', { class: 'address' }),
      f.badge = el('span', { class: 'badge', dataset: { field: 'doing' } })),
    thumb && thumb.element,
    el('dl', { class: 'facts' },
      fact('owner', 'Service'), fact('guard', 'Guard'), fact('entry', 'Entry'), fact('run', 'Run'),
      fact('first', 'Motion'), fact('second', 'Input'), fact('hold', 'Hold'), fact('error', 'Last error')),
    el('div', { class: 'controls' },
      el('div', { class: 'control-row' },
        el('label', { for: patrolSelect.id }, 'Patrol'), patrolSelect, runButton,
        el('button', { type: 'button', onclick: act('Stop', 'stop') }, 'Stop')),
      el('div', { class: 'control-row' },
        el('label', { for: holdSeconds.id }, 'Hold (s)'), holdSeconds,
        el('button', { type: 'button', onclick: act('Hold', 'hold', () => ({ seconds: Number(holdSeconds.value) })) }, 'Hold'),
        el('button', { type: 'button', onclick: act('Release', 'release') }, 'Release'))),
    message,
    large ? null : el('a', { class: 'details', href: `#/camera/${camId}` }, 'Details', hidden(` of camera ${camId}`)));

  const fillPatrols = () => fillCardPatrols(camId, patrolSelect, runButton);
  const update = () => updateCard(camId, f, element, fillPatrols);

  function tick() {  // the hold's countdown
    const cam = cameras.get(camId);
    if (cam && cam.hold) {
      f.hold.textContent = holdText(cam.hold);
      setBadge(f.badge, cam);
    }
  }

  f.run.append(f.runText, ' ', f.runDetail);
  if (!patrols.has(camId)) loadPatrols(camId).catch(() => {});
  update();
  return { element, update, tick, remove: () => { if (thumb) thumb.remove(); element.remove(); } };
}

// ---- the grid ----

const cards = new Map();  // camera id -> card of the grid

export function renderGrid(container, empty) {
  const ids = [...cameras.keys()].sort((a, b) => a - b);
  for (const [id, card] of cards) {
    if (!cameras.has(id)) {
      card.remove();
      cards.delete(id);
    }
  }
  for (const id of ids) {
    if (!cards.has(id)) cards.set(id, createCard(id));
    container.append(cards.get(id).element);  // in id order
  }
  empty.hidden = ids.length > 0;
}

export function updateGridCard(id) {
  const card = cards.get(id);
  if (card) card.update();
}

export function tickGrid() {
  for (const card of cards.values()) card.tick();
}
