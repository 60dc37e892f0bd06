// The History view (#/history): who did what, newest first, as the service
// keeps it (GET /api/v1/history), with a camera filter and "Older" paging.
// A module of its own: it shows itself on its route and hides the others'
// sections, after the console's own routing has run.

import { get } from './api.js';
import { el, say } from './dom.js';

const $ = (id) => document.getElementById(id);
const PAGE = 50;

// What each action reads as.
const WORDS = {
  run: 'run',
  stop: 'stop',
  hold: 'hold',
  release: 'release',
  'patrol-create': 'patrol created',
  'patrol-change': 'patrol changed',
  'patrol-delete': 'patrol deleted',
  'schedule-add': 'schedule entry added',
  'schedule-remove': 'schedule entry removed',
  'camera-add': 'camera added',
  'camera-change': 'camera changed',
  'camera-remove': 'camera removed',
};

let older = null;  // the id to ask before for the next page; null: none
let camera = '';   // the filter: '' every camera

// "2026-12-08T09:30:00+01:00" as "2026-12-08 09:30:00 +01:00".
const when = (iso) => iso.replace('T', ' ').replace(/([+-]\d\d:\d\d|Z)$/, ' $1');

function row(e) {
  const outcome = e.outcome === 'accepted' ? 'accepted' : `${e.outcome}: ${e.reason}`;
  return el('tr', { class: `history-${e.outcome}` },
    el('td', {}, e.actor),
    el('td', {}, WORDS[e.action] || e.action, e.detail ? ` · ${e.detail}` : ''),
    el('td', {}, e.camera === null ? '—' : String(e.camera)),
    el('td', {}, el('time', { datetime: e.at }, when(e.at))),
    el('td', {}, outcome));
}

async function load(fresh) {
  const query = new URLSearchParams({ limit: String(PAGE) });
  if (camera) query.set('camera', camera);
  if (!fresh && older !== null) query.set('before', String(older));
  try {
    const page = await get(`/history?${query}`);
    const rows = page.entries.map(row);
    if (fresh) $('history-rows').replaceChildren(...rows);
    else $('history-rows').append(...rows);
    older = page.older;
    $('history-older').hidden = older === null;
    $('history-empty').hidden = $('history-rows').children.length > 0;
    say($('history-state'), '');
  } catch (err) {
    say($('history-state'), `The history cannot be read: ${err.message}`, true);
  }
}

// The console's other views stay hidden while this one is shown, also when
// its own routing runs later (a page opened at #/history).
function hideOthers() {
  if (location.hash !== '#/history') return;
  for (const id of ['grid-view', 'camera-view']) if (!$(id).hidden) $(id).hidden = true;
}

function route() {
  const shown = location.hash === '#/history';
  $('history-view').hidden = !shown;
  if (!shown) return;
  hideOthers();
  load(true);
}

const watch = new MutationObserver(hideOthers);
for (const id of ['grid-view', 'camera-view']) watch.observe($(id), { attributes: true, attributeFilter: ['hidden'] });

$('history-filter').addEventListener('submit', (e) => {
  e.preventDefault();
  camera = $('history-camera').value.trim();
  load(true);
});
$('history-older').addEventListener('click', () => load(false));
window.addEventListener('hashchange', route);
route();
