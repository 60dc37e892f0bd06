// A camera's weekly schedule: the entries drawn on a week (Monday to Sunday,
// midnight at the top), the one in force marked, each listed with a Remove
// button, and a form that adds one.

import { get, request } from './api.js';
import { el, hidden, newId, say } from './dom.js';
import { cameras, loadPatrols, patrolName, patrols } from './store.js';
import { zoneName } from './words.js';

const DAYS = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'];
const DAY_NAMES = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const MODES = ['continuous', 'first', 'second', 'any', 'off'];
const MODE_NAMES = {
  continuous: 'continuous', first: 'on motion', second: 'on input', any: 'on either event', off: 'off (pauses guarding)',
};
const DAY = 86400;

const seconds = (hhmm) => {
  const [h, m, s] = String(hhmm).split(':').map(Number);
  return (h || 0) * 3600 + (m || 0) * 60 + (s || 0);
};

// The stretches an entry covers on the week: [{day, from, to}] in seconds of
// the day. An end at or before the start ends the next day; equal times make
// a whole day; Sunday's overflow is Monday's.
export function stretches(entry) {
  const start = seconds(entry.from);
  const end = seconds(entry.to);
  const length = end > start ? end - start : end + DAY - start;
  const out = [];
  for (const d of entry.days) {
    const day = DAYS.indexOf(d);
    if (day < 0) continue;
    out.push({ day, from: start, to: Math.min(start + length, DAY) });
    if (start + length > DAY) out.push({ day: (day + 1) % 7, from: 0, to: start + length - DAY });
  }
  return out;
}

// "Mon–Fri", "Mon, Wed, Sat", "every day".
export function daysText(days) {
  const idx = DAYS.map((d) => days.includes(d));
  if (idx.every(Boolean)) return 'every day';
  const parts = [];
  for (let i = 0; i < 7; i++) {
    if (!idx[i]) continue;
    let j = i;
    while (j + 1 < 7 && idx[j + 1]) j++;
    parts.push(j - i >= 2 ? `${DAY_NAMES[i]}–${DAY_NAMES[j]}` : DAY_NAMES.slice(i, j + 1).join(', '));
    i = j;
  }
  return parts.join(', ');
}

export function openSchedule(box, camId) {
  // The schedule's state and its elements, shared by the functions below.
  const sc = { camId, entries: [], inForce: null };
  buildSchedule(sc, box);
  loadPatrols(camId).then(() => fillPatrols(sc), () => {});
  load(sc);
  return {
    patrolsChanged() {
      fillPatrols(sc);
      render(sc);
    },
    cameraChanged: () => render(sc),
    reload: () => load(sc),
  };
}

// The week, the list of entries and the form that adds one, put into box.
function buildSchedule(sc, box) {
  sc.week = el('div', { class: 'week', role: 'img', 'aria-label': 'The entries on the week' });
  const listTitle = newId('entries');
  sc.list = el('ul', { class: 'entries', 'aria-labelledby': listTitle });
  sc.status = el('p', { class: 'message', role: 'status' });

  const field = (label, input) => el('div', { class: 'field' }, el('label', { for: input.id }, label), input);
  sc.patrol = el('select', { id: newId('s-patrol'), required: true });
  sc.mode = el('select', { id: newId('s-mode') },
    ...MODES.map((m) => el('option', { value: m }, MODE_NAMES[m])));
  // Times of day as 24-hour HH:MM on the service's clock, whatever the
  // browser's locale would show in a time picker.
  const hhmm = (id) => el('input', {
    id: newId(id), type: 'text', value: '00:00', required: true, class: 'hhmm', inputmode: 'numeric',
    pattern: '([01][0-9]|2[0-3]):[0-5][0-9]', placeholder: 'HH:MM', title: '24-hour time, HH:MM', maxlength: '5',
  });
  sc.from = hhmm('s-from');
  sc.to = hhmm('s-to');
  sc.repeat = el('input', { id: newId('s-repeat'), type: 'number', min: '0', value: '1', class: 'seconds' });
  sc.pause = el('input', { id: newId('s-pause'), type: 'number', min: '0', value: '1', class: 'seconds' });
  sc.valid = el('input', { id: newId('s-valid'), type: 'number', min: '0', value: '10', class: 'seconds' });
  sc.dayBoxes = DAYS.map((d, i) => el('label', { class: 'day' },
    el('input', { type: 'checkbox', value: d, checked: true }), DAY_NAMES[i]));
  const formTitle = newId('add-entry');
  const form = el('form', { class: 'schedule-form', 'aria-labelledby': formTitle, onsubmit: (e) => { e.preventDefault(); add(sc); } },
    el('h4', { id: formTitle }, 'Add an entry'),
    el('div', { class: 'field-row' },
      field('Patrol', sc.patrol), field('Mode', sc.mode), field('From (HH:MM)', sc.from), field('To (HH:MM)', sc.to)),
    sc.zone = el('p', { class: 'muted' }, zoneNote()),
    el('fieldset', { class: 'days' }, el('legend', {}, 'Days'), ...sc.dayBoxes),
    el('div', { class: 'field-row' },
      field('Repeat (0: while in force)', sc.repeat), field('Pause (min)', sc.pause), field('Events valid (s)', sc.valid)),
    el('div', { class: 'buttons' }, el('button', { type: 'submit', class: 'primary' }, 'Add entry')),
    sc.status);

  box.replaceChildren(sc.week, el('h4', { id: listTitle }, 'Entries'), sc.list, form);
}

const zoneNote = () => `Times of day on the service's clock (${zoneName()}).`;

function fillPatrols(sc) {
  const all = patrols.get(sc.camId) || [];
  const before = sc.patrol.value;
  sc.patrol.replaceChildren(...all.map((p) => el('option', { value: String(p.id) }, p.name)));
  if (all.some((p) => String(p.id) === before)) sc.patrol.value = before;
}

function render(sc) {
  sc.zone.textContent = zoneNote();
  const cam = cameras.get(sc.camId);
  const active = cam && cam.entry ? cam.entry.id : sc.inForce;
  renderWeek(sc, active);
  renderEntries(sc, active);
}

// The entries drawn on the week, the one in force (id `active`) marked.
function renderWeek(sc, active) {
  const { camId } = sc;
  const columns = DAY_NAMES.map((name) => el('div', { class: 'week-day' },
    el('div', { class: 'week-head' }, name), el('div', { class: 'week-body' })));
  for (const e of sc.entries) {
    const label = `${patrolName(camId, e.patrol)} · ${e.mode} ${e.from}–${e.to}`;
    for (const s of stretches(e)) {
      const block = el('div', {
        class: `week-block mode-${e.mode}${e.id === active ? ' in-force' : ''}`, title: label,
      }, el('span', {}, `${e.from}–${e.to}`), el('span', { class: 'week-name' }, patrolName(camId, e.patrol)));
      block.style.top = `${(s.from / DAY) * 100}%`;
      block.style.height = `${((s.to - s.from) / DAY) * 100}%`;
      columns[s.day].lastChild.append(block);
    }
  }
  const axis = el('div', { class: 'week-axis', 'aria-hidden': 'true' }, el('div', { class: 'week-head' }),
    el('div', { class: 'week-body' }, ...[0, 6, 12, 18].map((h) => {
      const mark = el('span', {}, `${String(h).padStart(2, '0')}:00`);
      mark.style.top = `${(h / 24) * 100}%`;
      return mark;
    })));
  sc.week.replaceChildren(axis, ...columns);
}

// The entries listed, each with its Remove button.
function renderEntries(sc, active) {
  const { camId, entries } = sc;
  sc.list.replaceChildren(...entries.map((e) => el('li', { class: e.id === active ? 'in-force' : '' },
    el('span', {},
      el('strong', {}, patrolName(camId, e.patrol)),
      ` · ${MODE_NAMES[e.mode] || e.mode} · ${daysText(e.days)} ${e.from}–${e.to}` +
      ` · repeat ${e.repeat}, pause ${e.pause} min, events valid ${e.eventValid} s` +
      `${e.id === active ? ' · in force' : ''}`),
    el('button', { type: 'button', onclick: () => removeEntry(sc, e) }, 'Remove', hidden(` entry ${e.id}`)))));
  if (entries.length === 0) sc.list.append(el('li', { class: 'muted' }, 'No entries: the camera is not guarded.'));
}

async function load(sc) {
  try {
    ({ entries: sc.entries, inForce: sc.inForce } = await get(`/cameras/${sc.camId}/schedule`));
    render(sc);
  } catch (e) {
    say(sc.status, `Schedule: ${e.message}`, true);
  }
}

async function add(sc) {
  const days = sc.dayBoxes.map((l) => l.firstChild).filter((c) => c.checked).map((c) => c.value);
  if (days.length === 0) {
    say(sc.status, 'Pick at least one day', true);
    return;
  }
  const body = {
    patrol: Number(sc.patrol.value), mode: sc.mode.value, days, from: sc.from.value, to: sc.to.value,
    repeat: Number(sc.repeat.value), pause: Number(sc.pause.value), eventValid: Number(sc.valid.value),
  };
  try {
    const e = await request('POST', `/cameras/${sc.camId}/schedule`, body);
    say(sc.status, `Entry ${e.id} added`);
    await load(sc);
  } catch (e) {
    say(sc.status, `Not added: ${e.message}`, true);
  }
}

async function removeEntry(sc, e) {
  try {
    await request('DELETE', `/schedule/${e.id}`);
    say(sc.status, `Entry ${e.id} removed`);
    await load(sc);
  } catch (err) {
    say(sc.status, `Not removed: ${err.message}`, true);
  }
}
