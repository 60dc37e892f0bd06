// The patrol editor of one camera: pick, create, rename, delete a patrol;
// add presets from the camera's own list, remove them, reorder them by drag
// or by keyboard (Alt+ArrowUp / Alt+ArrowDown on a focused preset, or its
// Move buttons); the stay time, and each step's own dwell and speed. Nothing
// is stored before Save.

import { get, request } from './api.js';
import { el, hidden, newId, say } from './dom.js';
import { loadPatrols, patrols } from './store.js';

export function openEditor(editorBox, presetsList, presetsState, camId) {
  // The editor's state and its elements, shared by the functions below.
  const ed = {
    camId, presetsList, presetsState,
    cameraPresets: [],       // as the camera reports them
    current: null,           // the patrol being edited (null: a new one)
    draft: { name: '', stay: 5, presets: [] },
    dirty: false,
    dragFrom: -1,
  };
  buildForm(ed, editorBox);
  wireInputs(ed);

  loadCameraPresets(ed);
  loadPatrols(camId).then((all) => pick(ed, all[0] || null), (e) => say(ed.status, e.message, true));

  return {
    // The list of patrols changed elsewhere (a save of this page included):
    // the patrol shown, when not being edited, is shown as it is now.
    patrolsChanged() {
      const all = patrols.get(ed.camId) || [];
      const now = ed.current && all.find((x) => x.id === ed.current.id);
      if (!ed.dirty && ed.current && JSON.stringify(now) !== JSON.stringify(ed.current)) pick(ed, now || all[0] || null);
      else fillPicker(ed);
    },
    // The camera's presets changed (saved, renamed or deleted on this page).
    presetsChanged() {
      loadCameraPresets(ed);
    },
  };
}

// The picker, the form and the preset list, put into editorBox.
function buildForm(ed, editorBox) {
  ed.picker = el('select', { id: newId('pick') });
  ed.name = el('input', { id: newId('name'), required: true, maxLength: 64, autocomplete: 'off' });
  ed.stay = el('input', { id: newId('stay'), type: 'number', min: '0', max: '2147', required: true, class: 'seconds' });
  const hintId = newId('hint');
  const listTitle = newId('list');
  ed.list = el('ol', { class: 'patrol-presets', 'aria-labelledby': listTitle, 'aria-describedby': hintId });
  ed.empty = el('p', { class: 'muted' }, 'No presets yet: add them from the camera\u2019s list.');
  ed.status = el('p', { class: 'message', role: 'status' });
  ed.announce = el('p', { class: 'visually-hidden', 'aria-live': 'assertive' });
  ed.deleteButton = el('button', { type: 'button', class: 'danger', onclick: () => remove(ed) }, 'Delete patrol');
  // The service judges the values, in its words (the browser's checks would hide them).
  ed.form = el('form', { class: 'editor', novalidate: true, onsubmit: (e) => { e.preventDefault(); save(ed); } },
    el('div', { class: 'field-row' },
      el('div', { class: 'field grow' }, el('label', { for: ed.name.id }, 'Name'), ed.name),
      el('div', { class: 'field' }, el('label', { for: ed.stay.id }, 'Stay (s)'), ed.stay)),
    el('h4', { id: listTitle }, 'Presets, in order'),
    el('p', { id: hintId, class: 'hint' }, 'Drag a preset, or focus it and press Alt+\u2191 or Alt+\u2193 to move it.'),
    ed.list, ed.empty,
    el('div', { class: 'buttons' }, el('button', { type: 'submit', class: 'primary' }, 'Save'), ed.deleteButton),
    ed.status, ed.announce);
  editorBox.replaceChildren(
    el('div', { class: 'control-row' },
      el('label', { for: ed.picker.id }, 'Patrol'), ed.picker,
      el('button', { type: 'button', onclick: () => pick(ed, null) }, 'New patrol')),
    ed.form);
}

function wireInputs(ed) {
  ed.name.addEventListener('input', () => { ed.draft.name = ed.name.value; touch(ed); });
  // Empty (or not a number) is sent as null: the service says what it takes.
  ed.stay.addEventListener('input', () => { ed.draft.stay = ed.stay.value === '' ? null : Number(ed.stay.value); touch(ed); });
  ed.picker.addEventListener('change', () => {
    const id = Number(ed.picker.value);
    const p = (patrols.get(ed.camId) || []).find((x) => x.id === id) || null;
    if (!pick(ed, p)) fillPicker(ed);
  });
}

// Edits not yet saved are said so, apart from a save that failed ("not
// saved: why"), and neither fades while it is true.
function touch(ed) {
  ed.dirty = true;
  tell(ed, 'Unsaved changes');
}

function tell(ed, text, isError = false) {
  clearTimeout(ed.status.sayTimer);
  ed.status.textContent = text;
  ed.status.classList.toggle('error', isError);
  ed.status.classList.toggle('unsaved', !isError && text !== '');
}

// Shows patrol p (null: a new one); false when the person keeps the changes.
function pick(ed, p) {
  if (ed.dirty && !window.confirm('Discard the changes to this patrol?')) return false;
  ed.current = p;
  ed.draft = p ? { name: p.name, stay: p.stay, presets: p.presets.map((x) => ({ ...x })) }
    : { name: '', stay: 5, presets: [] };
  ed.dirty = false;
  tell(ed, '');
  ed.name.value = ed.draft.name;
  ed.stay.value = String(ed.draft.stay);
  ed.deleteButton.disabled = !p;
  fillPicker(ed);
  renderList(ed);
  if (!p) ed.name.focus();
  return true;
}

function fillPicker(ed) {
  const all = patrols.get(ed.camId) || [];
  ed.picker.replaceChildren(...all.map((p) => el('option', { value: String(p.id) }, p.name)),
    el('option', { value: '' }, 'New patrol'));
  ed.picker.value = ed.current ? String(ed.current.id) : '';
}

// ---- the preset list ----

function renderList(ed, focusIndex = -1) {
  const n = ed.draft.presets.length;
  ed.list.replaceChildren(...ed.draft.presets.map((p, i) => presetItem(ed, p, i, n)));
  ed.empty.hidden = n > 0;
  if (focusIndex >= 0 && ed.list.children[focusIndex]) ed.list.children[focusIndex].focus();
}

// The list item of preset p, the i-th of n, with its buttons, keys and drag.
function presetItem(ed, p, i, n) {
  const label = p.name || `position ${p.position}`;
  const item = el('li', {
    tabIndex: 0, draggable: true, class: 'preset-item',
    'aria-label': `${label}, position ${p.position}, ${i + 1} of ${n}`,
    dataset: { index: String(i), position: String(p.position) },
  },
  el('span', { class: 'handle', 'aria-hidden': 'true' }, '\u2630'),
  el('span', { class: 'pos' }, String(p.position)),
  el('span', { class: 'name' }, p.name || ''),
  stepValue(ed, p, 'dwell', `Dwell of ${label} (s)`, { min: '0', max: '2147', step: '1', placeholder: 'stay' }),
  stepValue(ed, p, 'speed', `Speed of ${label}`, { min: '0', max: '1', step: '0.05', placeholder: 'default' }),
  el('span', { class: 'item-buttons' },
    el('button', { type: 'button', disabled: i === 0, onclick: () => move(ed, i, i - 1, true) }, 'Move up', hidden(` ${label}`)),
    el('button', { type: 'button', disabled: i === n - 1, onclick: () => move(ed, i, i + 1, true) }, 'Move down', hidden(` ${label}`)),
    el('button', { type: 'button', onclick: () => drop(ed, i) }, 'Remove', hidden(` ${label}`))));
  item.addEventListener('keydown', (e) => {
    if (e.target !== item) return;
    if (e.altKey && e.key === 'ArrowUp') {
      e.preventDefault();
      move(ed, i, i - 1);
    } else if (e.altKey && e.key === 'ArrowDown') {
      e.preventDefault();
      move(ed, i, i + 1);
    } else if (e.key === 'Delete') {
      e.preventDefault();
      drop(ed, i);
    }
  });
  dragHandlers(ed, item, i);
  return item;
}

// A step's own dwell or speed (empty: the patrol's stay, the camera's speed).
function stepValue(ed, p, key, label, attrs) {
  const input = el('input', { type: 'number', class: 'step-value', 'aria-label': label, title: label, ...attrs });
  input.value = p[key] == null ? '' : String(p[key]);
  input.addEventListener('input', () => {
    p[key] = input.value === '' ? null : Number(input.value);
    touch(ed);
  });
  return input;
}

function move(ed, from, to, viaButton = false) {
  const n = ed.draft.presets.length;
  if (to < 0 || to >= n || from === to) return;
  const [p] = ed.draft.presets.splice(from, 1);
  ed.draft.presets.splice(to, 0, p);
  touch(ed);
  renderList(ed, viaButton ? -1 : to);
  if (viaButton) {  // keep the focus on the button that moves on
    const item = ed.list.children[to];
    const button = item && item.querySelectorAll('button')[to < from ? 0 : 1];
    (button && !button.disabled ? button : item).focus();
  }
  ed.announce.textContent = `${p.name || p.position} moved to ${to + 1} of ${n}`;
}

function drop(ed, i) {
  const [p] = ed.draft.presets.splice(i, 1);
  touch(ed);
  renderList(ed, Math.min(i, ed.draft.presets.length - 1));
  ed.announce.textContent = `${p.name || p.position} removed`;
}

function add(ed, preset) {
  ed.draft.presets.push({ position: preset.position, name: preset.name });
  touch(ed);
  renderList(ed);
  ed.announce.textContent = `${preset.name || preset.position} added as ${ed.draft.presets.length} of ${ed.draft.presets.length}`;
}

function dragHandlers(ed, item, i) {
  item.addEventListener('dragstart', (e) => {
    ed.dragFrom = i;
    e.dataTransfer.effectAllowed = 'move';
    e.dataTransfer.setData('text/plain', String(i));
    item.classList.add('dragging');
  });
  item.addEventListener('dragend', () => {
    ed.dragFrom = -1;
    item.classList.remove('dragging');
    for (const li of ed.list.children) li.classList.remove('drop-before', 'drop-after');
  });
  item.addEventListener('dragover', (e) => {
    if (ed.dragFrom < 0) return;
    e.preventDefault();
    const after = e.offsetY > item.offsetHeight / 2;
    item.classList.toggle('drop-after', after);
    item.classList.toggle('drop-before', !after);
  });
  item.addEventListener('dragleave', () => item.classList.remove('drop-before', 'drop-after'));
  item.addEventListener('drop', (e) => {
    if (ed.dragFrom < 0) return;
    e.preventDefault();
    const after = e.offsetY > item.offsetHeight / 2;
    let to = i + (after ? 1 : 0);
    if (ed.dragFrom < to) to -= 1;
    move(ed, ed.dragFrom, to);
  });
}

// ---- storing ----

// A step as the service takes it: its name, dwell and speed only when it has them.
function stepBody(p) {
  const step = { position: p.position };
  if (p.name) step.name = p.name;
  if (p.dwell != null) step.dwell = p.dwell;
  if (p.speed != null) step.speed = p.speed;
  return step;
}

async function save(ed) {
  const body = {
    name: ed.draft.name.trim(),
    stay: ed.draft.stay,
    presets: ed.draft.presets.map(stepBody),
  };
  tell(ed, 'Saving…');
  try {
    const saved = ed.current
      ? await request('PUT', `/patrols/${ed.current.id}`, body)
      : await request('POST', `/cameras/${ed.camId}/patrols`, body);
    ed.dirty = false;
    await loadPatrols(ed.camId);
    pick(ed, saved);
    say(ed.status, `Saved patrol ${saved.name}`);
  } catch (e) {
    tell(ed, `Not saved: ${e.message}`, true);  // stays until the next edit or save
  }
}

async function remove(ed) {
  if (!ed.current || !window.confirm(`Delete patrol ${ed.current.name}? Its schedule entries go with it.`)) return;
  try {
    await request('DELETE', `/patrols/${ed.current.id}`);
    ed.dirty = false;
    const all = await loadPatrols(ed.camId);
    pick(ed, all[0] || null);
    say(ed.status, 'Deleted');
  } catch (e) {
    say(ed.status, `Not deleted: ${e.message}`, true);
  }
}

// ---- the camera's presets ----

async function loadCameraPresets(ed) {
  ed.presetsState.textContent = 'Asking the camera…';
  try {
    ({ presets: ed.cameraPresets } = await get(`/cameras/${ed.camId}/presets`));
    ed.presetsState.textContent = ed.cameraPresets.length ? '' : 'The camera reports no presets.';
  } catch (e) {
    ed.cameraPresets = [];
    ed.presetsState.replaceChildren(`The camera did not give its presets: ${e.message} `,
      el('button', { type: 'button', onclick: () => loadCameraPresets(ed) }, 'Try again'));
  }
  ed.presetsList.replaceChildren(...ed.cameraPresets.map((p) => el('li', {},
    el('span', { class: 'pos' }, String(p.position)),
    el('span', { class: 'name' }, p.name || ''),
    el('button', { type: 'button', onclick: () => add(ed, p) }, 'Add', hidden(` ${p.name || `position ${p.position}`}`)))));
}
