// A camera's weekly schedule: the entries drawn on a week (Monday to Sunday,
// midnight at the top), the one in force marked, each listed with a Remove
// button, and a form that adds one.

import { get, request } from './api.js';
import { el, hidden, newId, say } from './dom.js';
import { cameras, loadPatrols, patrolName, patrols } from './store.js';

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
  let entries = [];
  let inForce = null;

  const week = el('div', { class: 'week', role: 'img', 'aria-label': 'The entries on the week' });
  const listTitle = newId('entries');
  const list = el('ul', { class: 'entries', 'aria-labelledby': listTitle });
  const status = el('p', { class: 'message', role: 'status' });

  const field = (label, input) => el('div', { class: 'field' }, el('label', { for: input.id }, label), input);
  const patrol = el('select', { id: newId('s-patrol'), required: true });
  const mode = el('select', { id: newId('s-mode') },
    ...MODES.map((m) => el('option', { value: m }, MODE_NAMES[m])));
  const from = el('input', { id: newId('s-from'), type: 'time', value: '00:00', required: true });
  const to = el('input', { id: newId('s-to'), type: 'time', value: '00:00', required: true });
  const repeat = el('input', { id: newId('s-repeat'), type: 'number', min: '0', value: '1', class: 'seconds' });
  const pause = el('input', { id: newId('s-pause'), type: 'number', min: '0', value: '1', class: 'seconds' });
  const valid = el('input', { id: newId('s-valid'), type: 'number', min: '0', value: '10', class: 'seconds' });
  const dayBoxes = DAYS.map((d, i) => el('label', { class: 'day' },
    el('input', { type: 'checkbox', value: d, checked: true }), DAY_NAMES[i]));
  const formTitle = newId('add-entry');
  const form = el('form', { class: 'schedule-form', 'aria-labelledby': formTitle, onsubmit: (e) => { e.preventDefault(); add(); } },
    el('h4', { id: formTitle }, 'Add an entry'),
    el('div', { class: 'field-row' },
      field('Patrol', patrol), field('Mode', mode), field('From', from), field('To', to)),
    el('fieldset', { class: 'days' }, el('legend', {}, 'Days'), ...dayBoxes),
    el('div', { class: 'field-row' },
      field('Repeat (0: while in force)', repeat), field('Pause (min)', pause), field('Events valid (s)', valid)),
    el('div', { class: 'buttons' }, el('button', { type: 'submit', class: 'primary' }, 'Add entry')),
    status);

  box.replaceChildren(week, el('h4', { id: listTitle }, 'Entries'), list, form);

  function fillPatrols() {
    const all = patrols.get(camId) || [];
    const before = patrol.value;
    patrol.replaceChildren(...all.map((p) => el('option', { value: String(p.id) }, p.name)));
    if (all.some((p) => String(p.id) === before)) patrol.value = before;
  }

  function render() {
    const cam = cameras.get(camId);
    const active = cam && cam.entry ? cam.entry.id : inForce;
    const columns = DAY_NAMES.map((name) => el('div', { class: 'week-day' },
      el('div', { class: 'week-head' }, name), el('div', { class: 'week-body' })));
    for (const e of entries) {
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
    week.replaceChildren(axis, ...columns);

    list.replaceChildren(...entries.map((e) => el('li', { class: e.id === active ? 'in-force' : '' },
      el('span', {},
        el('strong', {}, patrolName(camId, e.patrol)),
        ` · ${MODE_NAMES[e.mode] || e.mode} · ${daysText(e.days)} ${e.from}–${e.to}` +
        ` · repeat ${e.repeat}, pause ${e.pause} min, events valid ${e.eventValid} s` +
        `${e.id === active ? ' · in force' : ''}`),
      el('button', { type: 'button', onclick: () => removeEntry(e) }, 'Remove', hidden(` entry ${e.id}`)))));
    if (entries.length === 0) list.append(el('li', { class: 'muted' }, 'No entries: the camera is not guarded.'));
  }

  async function load() {
    try {
      ({ entries, inForce } = await get(`/cameras/${camId}/schedule`));
      render();
    } catch (e) {
      say(status, `Schedule: ${e.message}`, true);
    }
  }

  async function add() {
    const days = dayBoxes.map((l) => l.firstChild).filter((c) => c.checked).map((c) => c.value);
    if (days.length === 0) {
      say(status, 'Pick at least one day', true);
      return;
    }
    const body = {
      patrol: Number(patrol.value), mode: mode.value, days, from: from.value, to: to.value,
      repeat: Number(repeat.value), pause: Number(pause.value), eventValid: Number(valid.value),
    };
    try {
      const e = await request('POST', `/cameras/${camId}/schedule`, body);
      say(status, `Entry ${e.id} added`);
      await load();
    } catch (e) {
      say(status, `Not added: ${e.message}`, true);
    }
  }

  async function removeEntry(e) {
    try {
      await request('DELETE', `/schedule/${e.id}`);
      say(status, `Entry ${e.id} removed`);
      await load();
    } catch (err) {
      say(status, `Not removed: ${err.message}`, true);
    }
  }

  loadPatrols(camId).then(fillPatrols, () => {});
  load();
  return {
    patrolsChanged() {
      fillPatrols();
      render();
    },
    cameraChanged: render,
    reload: load,
  };
}
