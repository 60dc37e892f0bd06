// The patrol editor of one camera: pick, create, rename, delete a patrol;
// add presets from the camera's own list, remove them, reorder them by drag
// or by keyboard (Alt+ArrowUp / Alt+ArrowDown on a focused preset, or its
// Move buttons); the stay time. Nothing is stored before Save.

import { get, request } from './api.js';
import { el, hidden, newId, say } from './dom.js';
import { loadPatrols, patrols } from './store.js';

export function openEditor(editorBox, presetsList, presetsState, camId) {
  let cameraPresets = [];       // as the camera reports them
  let current = null;           // the patrol being edited (null: a new one)
  let draft = { name: '', stay: 5, presets: [] };
  let dirty = false;

  const picker = el('select', { id: newId('pick') });
  const name = el('input', { id: newId('name'), required: true, maxLength: 64, autocomplete: 'off' });
  const stay = el('input', { id: newId('stay'), type: 'number', min: '0', max: '2147', required: true, class: 'seconds' });
  const hintId = newId('hint');
  const listTitle = newId('list');
  const list = el('ol', { class: 'patrol-presets', 'aria-labelledby': listTitle, 'aria-describedby': hintId });
  const empty = el('p', { class: 'muted' }, 'No presets yet: add them from the camera\u2019s list.');
  const status = el('p', { class: 'message', role: 'status' });
  const announce = el('p', { class: 'visually-hidden', 'aria-live': 'assertive' });
  const deleteButton = el('button', { type: 'button', class: 'danger', onclick: remove }, 'Delete patrol');
  const form = el('form', { class: 'editor', onsubmit: (e) => { e.preventDefault(); save(); } },
    el('div', { class: 'field-row' },
      el('div', { class: 'field grow' }, el('label', { for: name.id }, 'Name'), name),
      el('div', { class: 'field' }, el('label', { for: stay.id }, 'Stay (s)'), stay)),
    el('h4', { id: listTitle }, 'Presets, in order'),
    el('p', { id: hintId, class: 'hint' }, 'Drag a preset, or focus it and press Alt+\u2191 or Alt+\u2193 to move it.'),
    list, empty,
    el('div', { class: 'buttons' }, el('button', { type: 'submit', class: 'primary' }, 'Save'), deleteButton),
    status, announce);
  editorBox.replaceChildren(
    el('div', { class: 'control-row' },
      el('label', { for: picker.id }, 'Patrol'), picker,
      el('button', { type: 'button', onclick: () => pick(null) }, 'New patrol')),
    form);

  name.addEventListener('input', () => { draft.name = name.value; touch(); });
  stay.addEventListener('input', () => { draft.stay = Number(stay.value); touch(); });
  picker.addEventListener('change', () => {
    const id = Number(picker.value);
    const p = (patrols.get(camId) || []).find((x) => x.id === id) || null;
    if (!pick(p)) fillPicker();
  });

  function touch() {
    dirty = true;
    status.textContent = 'Not saved';
    status.classList.remove('error');
  }

  // Shows patrol p (null: a new one); false when the person keeps the changes.
  function pick(p) {
    if (dirty && !window.confirm('Discard the changes to this patrol?')) return false;
    current = p;
    draft = p ? { name: p.name, stay: p.stay, presets: p.presets.map((x) => ({ ...x })) }
      : { name: '', stay: 5, presets: [] };
    dirty = false;
    status.textContent = '';
    name.value = draft.name;
    stay.value = String(draft.stay);
    deleteButton.disabled = !p;
    fillPicker();
    renderList();
    if (!p) name.focus();
    return true;
  }

  function fillPicker() {
    const all = patrols.get(camId) || [];
    picker.replaceChildren(...all.map((p) => el('option', { value: String(p.id) }, p.name)),
      el('option', { value: '' }, 'New patrol'));
    picker.value = current ? String(current.id) : '';
  }

  // ---- the preset list ----

  function renderList(focusIndex = -1) {
    const n = draft.presets.length;
    list.replaceChildren(...draft.presets.map((p, i) => {
      const label = p.name || `position ${p.position}`;
      const item = el('li', {
        tabIndex: 0, draggable: true, class: 'preset-item',
        'aria-label': `${label}, position ${p.position}, ${i + 1} of ${n}`,
        dataset: { index: String(i), position: String(p.position) },
      },
      el('span', { class: 'handle', 'aria-hidden': 'true' }, '\u2630'),
      el('span', { class: 'pos' }, String(p.position)),
      el('span', { class: 'name' }, p.name || ''),
      el('span', { class: 'item-buttons' },
        el('button', { type: 'button', disabled: i === 0, onclick: () => move(i, i - 1, true) }, 'Move up', hidden(` ${label}`)),
        el('button', { type: 'button', disabled: i === n - 1, onclick: () => move(i, i + 1, true) }, 'Move down', hidden(` ${label}`)),
        el('button', { type: 'button', onclick: () => drop(i) }, 'Remove', hidden(` ${label}`))));
      item.addEventListener('keydown', (e) => {
        if (e.target !== item) return;
        if (e.altKey && e.key === 'ArrowUp') {
          e.preventDefault();
          move(i, i - 1);
        } else if (e.altKey && e.key === 'ArrowDown') {
          e.preventDefault();
          move(i, i + 1);
        } else if (e.key === 'Delete') {
          e.preventDefault();
          drop(i);
        }
      });
      dragHandlers(item, i);
      return item;
    }));
    empty.hidden = n > 0;
    if (focusIndex >= 0 && list.children[focusIndex]) list.children[focusIndex].focus();
  }

  function move(from, to, viaButton = false) {
    const n = draft.presets.length;
    if (to < 0 || to >= n || from === to) return;
    const [p] = draft.presets.splice(from, 1);
    draft.presets.splice(to, 0, p);
    touch();
    renderList(viaButton ? -1 : to);
    if (viaButton) {  // keep the focus on the button that moves on
      const item = list.children[to];
      const button = item && item.querySelectorAll('button')[to < from ? 0 : 1];
      (button && !button.disabled ? button : item).focus();
    }
    announce.textContent = `${p.name || p.position} moved to ${to + 1} of ${n}`;
  }

  function drop(i) {
    const [p] = draft.presets.splice(i, 1);
    touch();
    renderList(Math.min(i, draft.presets.length - 1));
    announce.textContent = `${p.name || p.position} removed`;
  }

  function add(preset) {
    draft.presets.push({ position: preset.position, name: preset.name });
    touch();
    renderList();
    announce.textContent = `${preset.name || preset.position} added as ${draft.presets.length} of ${draft.presets.length}`;
  }

  let dragFrom = -1;
  function dragHandlers(item, i) {
    item.addEventListener('dragstart', (e) => {
      dragFrom = i;
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/plain', String(i));
      item.classList.add('dragging');
    });
    item.addEventListener('dragend', () => {
      dragFrom = -1;
      item.classList.remove('dragging');
      for (const li of list.children) li.classList.remove('drop-before', 'drop-after');
    });
    item.addEventListener('dragover', (e) => {
      if (dragFrom < 0) return;
      e.preventDefault();
      const after = e.offsetY > item.offsetHeight / 2;
      item.classList.toggle('drop-after', after);
      item.classList.toggle('drop-before', !after);
    });
    item.addEventListener('dragleave', () => item.classList.remove('drop-before', 'drop-after'));
    item.addEventListener('drop', (e) => {
      if (dragFrom < 0) return;
      e.preventDefault();
      const after = e.offsetY > item.offsetHeight / 2;
      let to = i + (after ? 1 : 0);
      if (dragFrom < to) to -= 1;
      move(dragFrom, to);
    });
  }

  // ---- storing ----

  async function save() {
    if (!form.reportValidity()) return;
    const body = {
      name: draft.name.trim(),
      stay: draft.stay,
      presets: draft.presets.map((p) => (p.name ? { position: p.position, name: p.name } : { position: p.position })),
    };
    say(status, 'Saving…');
    try {
      const saved = current
        ? await request('PUT', `/patrols/${current.id}`, body)
        : await request('POST', `/cameras/${camId}/patrols`, body);
      dirty = false;
      await loadPatrols(camId);
      pick(saved);
      say(status, `Saved patrol ${saved.name}`);
    } catch (e) {
      say(status, `Not saved: ${e.message}`, true);
    }
  }

  async function remove() {
    if (!current || !window.confirm(`Delete patrol ${current.name}? Its schedule entries go with it.`)) return;
    try {
      await request('DELETE', `/patrols/${current.id}`);
      dirty = false;
      const all = await loadPatrols(camId);
      pick(all[0] || null);
      say(status, 'Deleted');
    } catch (e) {
      say(status, `Not deleted: ${e.message}`, true);
    }
  }

  // ---- the camera's presets ----

  async function loadCameraPresets() {
    presetsState.textContent = 'Asking the camera…';
    try {
      ({ presets: cameraPresets } = await get(`/cameras/${camId}/presets`));
      presetsState.textContent = cameraPresets.length ? '' : 'The camera reports no presets.';
    } catch (e) {
      cameraPresets = [];
      presetsState.replaceChildren(`The camera did not give its presets: ${e.message} `,
        el('button', { type: 'button', onclick: loadCameraPresets }, 'Try again'));
    }
    presetsList.replaceChildren(...cameraPresets.map((p) => el('li', {},
      el('span', { class: 'pos' }, String(p.position)),
      el('span', { class: 'name' }, p.name || ''),
      el('button', { type: 'button', onclick: () => add(p) }, 'Add', hidden(` ${p.name || `position ${p.position}`}`)))));
  }

  loadCameraPresets();
  loadPatrols(camId).then((all) => pick(all[0] || null), (e) => say(status, e.message, true));

  return {
    // The list of patrols changed elsewhere (a save of this page included).
    patrolsChanged() {
      fillPicker();
    },
  };
}
