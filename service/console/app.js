// The console's start: the token prompt, the event stream, the views (all
// cameras at #/, one camera at #/camera/ID) and the log.

import { EventStream, get, setTokenPrompt } from './api.js';
import { openEditor } from './editor.js';
import { openHead } from './head.js';
import { createCard, createThumb, renderGrid, tickGrid, updateGridCard } from './grid.js';
import { openLog } from './log.js';
import { openSchedule } from './schedule.js';
import {
  applyEvent, cameras, clearLog, loadCameras, loadPatrols, patrols, subscribe, subscribeChanges,
} from './store.js';
import { setZone } from './words.js';

const $ = (id) => document.getElementById(id);

// ---- the token, asked for when the service wants one ----

setTokenPrompt((refused) => new Promise((resolve) => {
  const dialog = $('token-dialog');
  const input = $('token-input');
  $('token-error').textContent = refused ? 'The service refused that token.' : '';
  input.value = '';
  dialog.addEventListener('close', () => resolve(input.value.trim()), { once: true });
  if (!dialog.open) dialog.showModal();
  input.focus();
}));
$('token-dialog').addEventListener('cancel', (e) => e.preventDefault());  // nothing works without it

// ---- views ----

const log = openLog($('log'), $('log-title'));
let view = null;  // the open camera's view: {camId, card, editor, schedule, thumb, key}

function patrolKey(camId) {
  return JSON.stringify(patrols.get(camId) || []);
}

function closeCameraView() {
  if (!view) return;
  view.card.remove();
  view.thumb.remove();
  view.head.close();
  view = null;
}

function openCameraView(camId) {
  closeCameraView();
  $('grid-view').hidden = true;
  $('camera-view').hidden = false;
  const cam = cameras.get(camId);
  $('camera-view-title').textContent = cam ? `Camera ${camId} · ${cam.host}:${cam.port}` : `Camera ${camId}`;
  const card = createCard(camId, true);
  $('camera-card').replaceChildren(card.element);
  const thumb = createThumb(camId, 'thumb-box current');
  $('presets-title').after(thumb.element);
  view = {
    camId, card, thumb,
    editor: openEditor($('editor'), $('camera-presets'), $('presets-state'), camId),
    schedule: openSchedule($('schedule'), camId),
    key: '',
  };
  view.head = openHead($('head'), camId, () => view && view.editor.presetsChanged());
  log.show(camId);
}

function route() {
  const m = /^#\/camera\/(\d+)$/.exec(location.hash);
  if (m) {
    openCameraView(Number(m[1]));
  } else {
    closeCameraView();
    $('camera-view').hidden = true;
    $('grid-view').hidden = false;
    log.show(null);
  }
}

subscribe((camId) => {
  if (camId === null) {
    renderGrid($('grid'), $('grid-empty'));
    if (view && !cameras.has(view.camId)) location.hash = '#/';
    return;
  }
  updateGridCard(camId);
  if (view && view.camId === camId) {
    view.card.update();
    view.head.update();
    const key = `${patrolKey(camId)}#${(cameras.get(camId) || {}).entry?.id ?? ''}`;
    if (key !== view.key) {  // not at every move: the lists keep their focus
      view.key = key;
      view.editor.patrolsChanged();
      view.schedule.patrolsChanged();
    }
  }
});

// A change of the open camera's patrols or schedule, made anywhere: its
// week is read again (the entry names patrols).
subscribeChanges((c) => {
  if (!view || (c.cam !== view.camId && c.cam !== 0)) return;
  if (c.kind === 'schedule' || c.kind === 'patrol') view.schedule.reload();
});

setInterval(() => {  // the holds' countdowns
  tickGrid();
  if (view) {
    view.card.tick();
    view.head.tick();
  }
}, 1000);

// ---- the data: the cameras once, then every change as it happens ----

let reloading = null;
function reload() {
  if (!reloading) {
    reloading = loadCameras().then(() => {
      for (const id of cameras.keys()) unknown.delete(id);
    }, (e) => {
      $('grid-empty').hidden = false;
      $('grid-empty').textContent = `The cameras cannot be read: ${e.message}`;
    }).finally(() => { reloading = null; });
  }
  return reloading;
}

// Everything again: the cameras, their patrols, the open camera's schedule.
function reloadAll() {
  return reload().then(() => Promise.allSettled([...cameras.keys()].map(loadPatrols))).then(() => {
    if (view) view.schedule.reload();
  });
}

// Events that arrive before the cameras were read (the first connection
// brings everything the service still holds) wait for them. Those the
// service sends again (up to the id its "resync" with "all" names) are
// applied as held: from before, part of what was read; they fill the log.
let early = [];
let replayUpTo = 0;  // the last id of the events a "resync" with "all" says are sent again
const unknown = new Set();  // cameras events named that a reload did not find
function handle(type, payload, held) {
  if (type === 'resync') {  // the service lost reports, or does not hold our last: read again
    if (payload.all) {  // all it holds follows: the log is made of that
      clearLog();
      replayUpTo = Number.isInteger(payload.upTo) ? payload.upTo : 0;
    }
    if (!held) reloadAll();
  } else if (!applyEvent(type, payload, held) && !unknown.has(payload.cam)) {
    unknown.add(payload.cam);  // a camera this page does not know yet
    reload();
  }
}

// While the stream is down the facts on the page are stale: dimmed (style.css,
// body.stale) until everything was read again after the reconnect.
function stale(on) {
  document.body.classList.toggle('stale', on);
  $('main').setAttribute('aria-busy', String(on));
}

let wasDown = false;
// An event of the stream: held when it is one sent again (the first
// connection's resync too: the page is reading everything anyway).
function dispatch(type, payload, id, first) {
  handle(type, payload, type === 'resync' ? first : Number(id) <= replayUpTo);
}

const stream = new EventStream((type, payload, id) => {
  if (early) early.push([type, payload, id]);
  else dispatch(type, payload, id, false);
}, (state) => {
  const text = {
    connecting: 'connecting…', live: 'live',
    reconnecting: 'reconnecting… the service cannot be reached: what is shown may be out of date',
  }[state];
  $('connection').textContent = text;
  $('connection').dataset.state = state;
  if (state === 'reconnecting') stale(true);
  if (state === 'live' && wasDown) reloadAll().then(() => stale(false));  // what the stream could not bring
  wasDown = state === 'reconnecting';
});

window.addEventListener('hashchange', route);
stream.start();
// The service's clock (every time is shown on it) and the patrols' names
// first, for the log.
const zone = get('/clock').then(setZone, () => {});
Promise.all([reload(), zone]).then(() => Promise.allSettled([...cameras.keys()].map(loadPatrols))).then(() => {
  const waiting = early;
  early = null;
  for (const [type, payload, id] of waiting) dispatch(type, payload, id, true);
  route();
});
