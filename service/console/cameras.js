// The cameras of the installation added, changed and removed: a list with
// Edit and Remove for each, and one form that adds a camera or saves the
// changes to the one being edited. A password is only ever sent, never shown:
// the service says only whether one is stored. Loaded as a module of its own
// by index.html; the grid follows through the store.

import { request } from './api.js';
import { el, hidden, newId, say } from './dom.js';
import { cameras, loadCamera, loadCameras, subscribe } from './store.js';

const $ = (id) => document.getElementById(id);

// The form's inputs by field name, and the id of the camera edited (null: adding).
const form = { inputs: {}, editing: null };

function field(label, input, hint) {
  const hintEl = hint ? el('span', { class: 'hint', id: newId('hint') }, hint) : null;
  if (hintEl) input.setAttribute('aria-describedby', hintEl.id);
  return el('div', { class: 'field' }, el('label', { for: input.id }, label), input, hintEl);
}

function build(box) {
  const i = form.inputs;
  i.name = el('input', { id: newId('c-name'), maxlength: '256', autocomplete: 'off' });
  i.host = el('input', { id: newId('c-host'), required: true, maxlength: '255', autocomplete: 'off' });
  i.port = el('input', { id: newId('c-port'), type: 'number', min: '1', max: '65535', value: '80', class: 'seconds' });
  i.user = el('input', { id: newId('c-user'), maxlength: '256', autocomplete: 'off' });
  i.password = el('input', { id: newId('c-password'), type: 'password', maxlength: '256', autocomplete: 'new-password' });
  i.vendor = el('select', { id: newId('c-vendor') },
    el('option', { value: 'onvif' }, 'ONVIF'), el('option', { value: 'userdefined' }, 'other (image at a path)'));
  i.path = el('input', { id: newId('c-path'), maxlength: '1024', autocomplete: 'off' });
  i.https = el('input', { id: newId('c-https'), type: 'checkbox' });
  i.allowBasic = el('input', { id: newId('c-basic'), type: 'checkbox' });
  form.title = el('h3', { id: newId('c-form') }, 'Add a camera');
  form.passwordHint = el('span', { class: 'hint', id: newId('hint') });
  i.password.setAttribute('aria-describedby', form.passwordHint.id);
  form.submit = el('button', { type: 'submit', class: 'primary' }, 'Add camera');
  form.cancel = el('button', { type: 'button', hidden: true, onclick: () => startAdd() }, 'Cancel');
  form.status = el('p', { class: 'message', role: 'status' });
  form.element = el('form', {
    class: 'camera-form', 'aria-labelledby': form.title.id, onsubmit: (e) => { e.preventDefault(); save(); },
  },
  form.title,
  el('div', { class: 'field-row' }, field('Name', i.name), field('Address', i.host), field('Port', i.port)),
  el('div', { class: 'field-row' }, field('User', i.user),
    el('div', { class: 'field' }, el('label', { for: i.password.id }, 'Password'), i.password, form.passwordHint)),
  el('div', { class: 'field-row' }, field('Kind', i.vendor), field('Image path', i.path, 'other cameras only')),
  el('div', { class: 'field-row' },
    el('label', { class: 'check' }, i.https, 'HTTPS'),
    el('label', { class: 'check' }, i.allowBasic, 'Allow HTTP Basic')),
  el('div', { class: 'buttons' }, form.submit, form.cancel),
  form.status);
  form.list = el('ul', { class: 'camera-list', 'aria-label': 'Cameras' });
  box.append(form.list, form.element);
  startAdd();
}

// "Gate · 192.0.2.7:80 · onvif · password stored"
function describe(c) {
  return [c.name || '(no name)', `${c.host}:${c.port}`, c.vendor, c.passwordSet ? 'password stored' : 'no password']
    .join(' · ');
}

let shown = null;  // what the list shows, to redraw it only when that changed

function renderList() {
  const ids = [...cameras.keys()].sort((a, b) => a - b);
  const key = ids.map((id) => `${id} ${describe(cameras.get(id))}`).join('\n');
  if (key === shown) return;
  shown = key;
  form.list.replaceChildren(...ids.map((id) => {
    const c = cameras.get(id);
    return el('li', { dataset: { cam: String(id) } },
      el('span', {}, el('strong', {}, `${id}`), ` ${describe(c)}`),
      el('button', { type: 'button', onclick: () => startEdit(id) }, 'Edit', hidden(` camera ${id}`)),
      el('button', { type: 'button', class: 'danger', onclick: () => remove(id) }, 'Remove', hidden(` camera ${id}`)));
  }));
  if (ids.length === 0) form.list.append(el('li', { class: 'muted' }, 'No cameras yet.'));
  if (form.editing !== null && !cameras.has(form.editing)) startAdd();
}

function startAdd() {
  form.editing = null;
  const i = form.inputs;
  for (const k of ['name', 'host', 'user', 'password', 'path']) i[k].value = '';
  i.port.value = '80';
  i.vendor.value = 'onvif';
  i.https.checked = false;
  i.allowBasic.checked = false;
  form.title.textContent = 'Add a camera';
  form.submit.textContent = 'Add camera';
  form.passwordHint.textContent = 'stored sealed; never shown again';
  form.cancel.hidden = true;
}

function startEdit(id) {
  const c = cameras.get(id);
  if (!c) return;
  form.editing = id;
  const i = form.inputs;
  i.name.value = c.name || '';
  i.host.value = c.host;
  i.port.value = String(c.port);
  i.user.value = c.user || '';
  i.password.value = '';
  i.vendor.value = c.vendor === 'userdefined' ? 'userdefined' : 'onvif';
  i.path.value = c.path || '';
  i.https.checked = Boolean(c.https);
  i.allowBasic.checked = Boolean(c.allowBasic);
  form.title.textContent = `Edit camera ${id}`;
  form.submit.textContent = 'Save changes';
  form.passwordHint.textContent = c.passwordSet ? 'leave empty to keep the stored one' : 'none stored';
  form.cancel.hidden = false;
  i.name.focus();
}

// The form's values as a body: every field to add; to edit, those that differ.
function body() {
  const i = form.inputs;
  const all = {
    name: i.name.value.trim(), host: i.host.value.trim(), port: Number(i.port.value), user: i.user.value,
    vendor: i.vendor.value, https: i.https.checked, allowBasic: i.allowBasic.checked,
  };
  if (i.vendor.value === 'userdefined' || i.path.value) all.path = i.path.value;
  if (i.password.value !== '') all.password = i.password.value;
  if (form.editing === null) return all;
  const c = cameras.get(form.editing) || {};
  const changed = {};
  for (const [k, v] of Object.entries(all)) if (k === 'password' || c[k] !== v) changed[k] = v;
  return changed;
}

async function save() {
  const editing = form.editing;
  const b = body();
  if (editing !== null && Object.keys(b).length === 0) {
    say(form.status, 'Nothing changed');
    return;
  }
  try {
    const c = editing === null
      ? await request('POST', '/cameras', b)
      : await request('PUT', `/cameras/${editing}`, b);
    say(form.status, editing === null ? `Camera ${c.id} added` : `Camera ${c.id} saved`);
    startAdd();
    // A new camera changes the set of cameras; a changed one, its own card.
    await (editing === null ? loadCameras() : loadCamera(editing));
  } catch (e) {
    say(form.status, `Not saved: ${e.message}`, true);
  }
}

async function remove(id) {
  const c = cameras.get(id);
  const what = c && c.name ? `camera ${id} (${c.name})` : `camera ${id}`;
  if (!window.confirm(`Remove ${what} with its patrols and schedule entries?`)) return;
  try {
    await request('DELETE', `/cameras/${id}`);
    say(form.status, `Camera ${id} removed`);
    await loadCameras();
  } catch (e) {
    say(form.status, `Not removed: ${e.message}`, true);
  }
}

const box = $('cameras-admin-body');
if (box) {
  build(box);
  renderList();
  subscribe(() => renderList());
}
