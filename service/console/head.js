// The camera page's head panel: the live view (the service's one stream of
// the camera, read with fetch so the token goes along), the joystick (its
// buttons, a drag on the image, the arrow keys and +/-), the head's state
// (moving, at preset, stuck; held by whom and until when) and the camera's
// presets saved, renamed and deleted.

import { request, stream } from './api.js';
import { el, newId, say } from './dom.js';
import { cameras } from './store.js';
import { clockText, countdown, holderText, presetText } from './words.js';

const REPEAT_MS = 400;   // a held control's move is sent again this often
const MOVE_SECONDS = 1;  // each lasts this long unless sent again (a lost release stops by itself)
const VELOCITY = 0.5;    // of the camera's range of speeds, in the generic space

// ---- multipart images, as the live view sends them ----

const CRLF2 = [13, 10, 13, 10];
const MAX_HEAD = 16384;

function indexOf(bytes, pattern, from = 0) {
  outer: for (let i = from; i + pattern.length <= bytes.length; i++) {
    for (let k = 0; k < pattern.length; k++) if (bytes[i + k] !== pattern[k]) continue outer;
    return i;
  }
  return -1;
}

// Fed the stream in chunks; calls onPart(Uint8Array) for each part whose
// head gives its Content-Length. A head that never ends is dropped.
export class PartReader {
  constructor(onPart) {
    this.onPart = onPart;
    this.buf = new Uint8Array(0);
    this.need = -1;
  }

  push(chunk) {
    const joined = new Uint8Array(this.buf.length + chunk.length);
    joined.set(this.buf);
    joined.set(chunk, this.buf.length);
    this.buf = joined;
    for (;;) {
      if (this.need < 0) {
        const end = indexOf(this.buf, CRLF2);
        if (end < 0) {
          if (this.buf.length > MAX_HEAD) this.buf = this.buf.slice(this.buf.length - 3);
          return;
        }
        const head = new TextDecoder().decode(this.buf.subarray(0, end));
        this.buf = this.buf.slice(end + 4);
        const m = /content-length:\s*(\d+)/i.exec(head);
        if (m) this.need = Number(m[1]);
      } else if (this.buf.length >= this.need) {
        this.onPart(this.buf.slice(0, this.need));
        this.buf = this.buf.slice(this.need);
        this.need = -1;
      } else {
        return;
      }
    }
  }
}

// ---- the live view ----

function openLive(camId, img, state) {
  const live = { frames: 0, url: '', controller: null, closed: false };
  const show = (bytes) => {
    const url = URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' }));
    const old = live.url;
    live.url = url;
    img.src = url;
    if (old) URL.revokeObjectURL(old);
    live.frames += 1;
    img.dataset.frames = String(live.frames);
    state.textContent = '';
  };
  async function loop() {
    while (!live.closed) {
      live.controller = new AbortController();
      try {
        const res = await stream(`/cameras/${camId}/live`, live.controller.signal);
        const reader = res.body.getReader();
        const parts = new PartReader(show);
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          parts.push(value);
        }
      } catch (e) {
        if (live.closed) return;
        state.textContent = `No live view: ${e.message}`;
      }
      if (!live.closed) await new Promise((r) => setTimeout(r, 1000));
    }
  }
  loop();
  return () => {
    live.closed = true;
    if (live.controller) live.controller.abort();
    if (live.url) URL.revokeObjectURL(live.url);
  };
}

// ---- the joystick ----

function mover(camId, message) {
  let timer = null;
  let current = null;
  const send = (body) => request('POST', `/cameras/${camId}/move`, body)
    .catch((e) => say(message, `Move: ${e.message}`, true));
  return {
    // Moves at velocity v ({pan, tilt, zoom}) until stop(), sent again while held.
    start(v) {
      current = v;
      if (timer) return;
      const tick = () => send({ mode: 'continuous', ...current, seconds: MOVE_SECONDS });
      tick();
      timer = setInterval(tick, REPEAT_MS);
    },
    steer(v) { current = v; },
    stop() {
      if (!timer) return;
      clearInterval(timer);
      timer = null;
      send({ mode: 'stop' });
    },
  };
}

const DIRECTIONS = [
  ['Tilt up', { pan: 0, tilt: VELOCITY, zoom: 0 }, 'up'],
  ['Pan left', { pan: -VELOCITY, tilt: 0, zoom: 0 }, 'left'],
  ['Pan right', { pan: VELOCITY, tilt: 0, zoom: 0 }, 'right'],
  ['Tilt down', { pan: 0, tilt: -VELOCITY, zoom: 0 }, 'down'],
  ['Zoom in', { pan: 0, tilt: 0, zoom: VELOCITY }, 'in'],
  ['Zoom out', { pan: 0, tilt: 0, zoom: -VELOCITY }, 'out'],
];
const KEYS = { ArrowUp: 0, ArrowLeft: 1, ArrowRight: 2, ArrowDown: 3, '+': 4, '=': 4, '-': 5 };

function joystick(move) {
  const buttons = DIRECTIONS.map(([label, v, cls]) => {
    const b = el('button', { type: 'button', class: `joy-${cls}` }, label);
    b.addEventListener('pointerdown', (e) => { b.setPointerCapture(e.pointerId); move.start(v); });
    for (const end of ['pointerup', 'pointercancel', 'lostpointercapture']) b.addEventListener(end, () => move.stop());
    // From the keyboard (Enter, Space): one short move.
    b.addEventListener('click', (e) => {
      if (e.detail !== 0) return;
      move.start(v);
      setTimeout(() => move.stop(), REPEAT_MS);
    });
    return b;
  });
  return el('div', { class: 'joystick', role: 'group', 'aria-label': 'Steer the camera' }, ...buttons);
}

// Drag on the image: the farther from where it began, the faster.
function dragSteer(box, move) {
  let from = null;
  const velocity = (e) => {
    const clamp = (d) => Math.max(-1, Math.min(1, d / 120)) * VELOCITY * 2;
    return { pan: clamp(e.clientX - from.x), tilt: clamp(from.y - e.clientY), zoom: 0 };
  };
  box.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    from = { x: e.clientX, y: e.clientY };
    box.setPointerCapture(e.pointerId);
    e.preventDefault();
  });
  box.addEventListener('pointermove', (e) => {
    if (!from) return;
    const v = velocity(e);
    if (Math.abs(v.pan) + Math.abs(v.tilt) < 0.05) return;
    move.start(v);
    move.steer(v);
  });
  for (const end of ['pointerup', 'pointercancel']) {
    box.addEventListener(end, () => { from = null; move.stop(); });
  }
  box.addEventListener('keydown', (e) => {
    const k = KEYS[e.key];
    if (k === undefined) return;
    e.preventDefault();
    if (!e.repeat) move.start(DIRECTIONS[k][1]);
  });
  box.addEventListener('keyup', (e) => { if (KEYS[e.key] !== undefined) move.stop(); });
  box.addEventListener('blur', () => move.stop());
}

// ---- the head's state ----

// "moving", "at preset 5 Gate", "stuck at preset 5", "still", "not known".
export function headText(head) {
  if (!head || typeof head !== 'object') return 'not known';
  const at = head.preset == null ? '' : presetText(head.preset, head.name || '');
  const since = head.since ? ` since ${clockText(head.since)}` : '';
  switch (head.state) {
    case 'moving': return 'moving';
    case 'settled': return at ? `at ${at}${since}` : `still, at no preset${since}`;
    case 'stuck': return `stuck${at ? ` on the way to ${at}` : ''}${since}`;
    default: return 'not known';
  }
}

function heldText(hold, now = Date.now()) {
  if (!hold) return 'not held';
  const who = holderText(hold.by);
  const left = countdown((new Date(hold.until).getTime() - now) / 1000);
  return `held${who ? ` by ${who}` : ''} until ${clockText(hold.until)} (${left} left)`;
}

// ---- presets ----

function presetControls(camId, message, onChange) {
  const picker = el('select', { id: newId('head-preset') });
  const name = el('input', { id: newId('head-name'), maxLength: 64, autocomplete: 'off' });
  let list = [];
  const load = async () => {
    try {
      ({ presets: list } = await request('GET', `/cameras/${camId}/presets`));
    } catch (e) {
      say(message, `Presets: ${e.message}`, true);
    }
    const before = picker.value;
    picker.replaceChildren(...list.map((p) => el('option', { value: String(p.position) }, presetText(p.position, p.name))));
    if (list.some((p) => String(p.position) === before)) picker.value = before;
  };
  const act = (label, fn) => async () => {
    try {
      const text = await fn();
      say(message, text);
      await load();
      onChange();
    } catch (e) {
      say(message, `${label}: ${e.message}`, true);
    }
  };
  const chosen = () => Number(picker.value);
  const save = act('Save as preset', async () => {
    const made = await request('POST', `/cameras/${camId}/presets`, { name: name.value.trim() });
    picker.value = String(made.position);
    return `Saved as ${presetText(made.position, made.name)}`;
  });
  const rename = act('Rename', async () => {
    await request('PUT', `/cameras/${camId}/presets/${chosen()}`, { name: name.value.trim() });
    return `Renamed position ${chosen()}`;
  });
  const remove = act('Delete', async () => {
    const p = chosen();
    await request('DELETE', `/cameras/${camId}/presets/${p}`);
    return `Deleted position ${p}`;
  });
  load();
  return el('div', { class: 'head-presets' },
    el('div', { class: 'control-row' },
      el('label', { for: name.id }, 'Preset name'), name,
      el('button', { type: 'button', onclick: save }, 'Save as preset')),
    el('div', { class: 'control-row' },
      el('label', { for: picker.id }, 'Preset'), picker,
      el('button', { type: 'button', onclick: rename }, 'Rename'),
      el('button', { type: 'button', class: 'danger', onclick: () => { if (window.confirm(`Delete position ${chosen()} from the camera?`)) remove(); } }, 'Delete')));
}

// ---- the panel ----

// The head panel of camera camId in `box`; onPresets() when the camera's
// presets changed. Returns {update(), tick(), close()}.
export function openHead(box, camId, onPresets) {
  const message = el('p', { class: 'message', role: 'status' });
  const img = el('img', { class: 'live', alt: `Live view of camera ${camId}` });
  const liveState = el('p', { class: 'muted' }, 'Starting the live view…');
  const view = el('div', {
    class: 'live-box', tabIndex: 0, 'aria-label': 'Live view: drag, or use the arrow keys and + or -, to steer',
  }, img);
  const headState = el('p', { dataset: { field: 'head' }, role: 'status' });
  const holdState = el('p', { dataset: { field: 'head-hold' } });
  const move = mover(camId, message);
  dragSteer(view, move);
  box.replaceChildren(view, liveState,
    el('dl', { class: 'facts' }, el('dt', {}, 'Head'), el('dd', {}, headState), el('dt', {}, 'Steering'), el('dd', {}, holdState)),
    joystick(move), presetControls(camId, message, onPresets), message);
  const closeLive = openLive(camId, img, liveState);
  const update = () => {
    const cam = cameras.get(camId) || {};
    headState.textContent = headText(cam.head);
    headState.dataset.state = (cam.head && cam.head.state) || 'unknown';
    holdState.textContent = heldText(cam.hold);
  };
  update();
  return {
    update,
    tick: update,
    close() {
      move.stop();
      closeLive();
      box.replaceChildren();
    },
  };
}
