// What the page knows of the installation: the cameras as the API gives them,
// kept current by the event stream, each camera's patrols, and the log of
// recent runs and events. Views subscribe and are told which camera changed;
// a `change` event (something stored changed, wherever) makes the store read
// that part again, and is passed on to subscribeChanges' listeners (a view of
// its own data, such as the schedule, reads it again there).

import { get } from './api.js';
import { readRecord } from './records.js';
import { clockText, outcomeText, progressText } from './words.js';

const LOG_LIMIT = 300;

export const cameras = new Map();  // id -> Camera (the API's shape)
export const patrols = new Map();  // camera id -> [Patrol]
export const log = [];             // newest first: {time (null: not known), cam, text, kind}

const listeners = new Set();
const logListeners = new Set();
const changeListeners = new Set();

// fn({kind, cam, id, op}) for each change made while the page is open.
export function subscribeChanges(fn) {
  changeListeners.add(fn);
  return () => changeListeners.delete(fn);
}

// fn(camId | null): null when the set of cameras changed.
export function subscribe(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function subscribeLog(fn) {
  logListeners.add(fn);
  return () => logListeners.delete(fn);
}

function changed(camId) {
  for (const fn of listeners) fn(camId);
}

// When the event being applied happened: the time the service gives it,
// else now for a live one and null for one it held from before.
let eventTime = null;

export function addLog(cam, text, kind = 'event') {
  const entry = { time: eventTime, cam, text, kind };
  log.unshift(entry);
  if (log.length > LOG_LIMIT) log.length = LOG_LIMIT;
  for (const fn of logListeners) fn(entry);
}

// The log empties: the service sends all it holds again (a resync with "all").
export function clearLog() {
  log.length = 0;
  told.clear();
  for (const fn of logListeners) fn(null);
}

export async function loadCameras() {
  const { cameras: list } = await get('/cameras');
  const seen = new Set();
  for (const c of list) {
    seen.add(c.id);
    cameras.set(c.id, c);
  }
  for (const id of [...cameras.keys()]) if (!seen.has(id)) cameras.delete(id);
  changed(null);
}

// One read of a camera at a time, and one more when asked meanwhile.
const loading = new Map();  // id -> asked again while reading

export async function loadCamera(id) {
  if (loading.has(id)) {
    loading.set(id, true);
    return;
  }
  loading.set(id, false);
  try {
    cameras.set(id, await get(`/cameras/${id}`));
    changed(id);
  } catch (e) {
    if (e.status === 404 && cameras.delete(id)) changed(null);
  } finally {
    const again = loading.get(id);
    loading.delete(id);
    if (again) loadCamera(id);
  }
}

// Reads again what a change names; nothing of a change of another kind.
function readAgain(c) {
  const quiet = (p) => p.catch(() => {});  // a failed read: the next change or resync reads again
  if (c.kind === 'patrol') {
    for (const id of c.cam ? [c.cam] : [...cameras.keys()]) quiet(loadPatrols(id));
  } else if (c.kind === 'camera' && (c.cam === 0 || c.op !== 'set')) {
    quiet(loadCameras());  // added or removed: the set of cameras
  } else if (c.kind === 'camera' || c.kind === 'schedule' || c.kind === 'hold') {
    if (c.cam) loadCamera(c.cam);  // the entry in force, the hold and who holds it
    else quiet(loadCameras());
  }
}

const CHANGE_WORDS = { add: 'added', set: 'changed', remove: 'removed' };

function logChange(c) {
  const word = CHANGE_WORDS[c.op];
  const known = (patrols.get(c.cam) || []).find((x) => x.id === c.id);
  const what = {
    patrol: `patrol ${known ? known.name : c.id || ''}`,
    schedule: `schedule entry ${c.id || ''}`,
    camera: c.cam ? 'camera' : 'cameras',
    settings: 'settings',
  }[c.kind];
  if (what) addLog(c.cam, `${what.trim()} ${word}`, 'change');
}

export async function loadPatrols(camId) {
  const { patrols: list } = await get(`/cameras/${camId}/patrols`);
  patrols.set(camId, list);
  changed(camId);
  return list;
}

export function patrolName(camId, patrolId) {
  const p = (patrols.get(camId) || []).find((x) => x.id === patrolId);
  return p ? p.name : `patrol ${patrolId}`;
}

// The run part of a camera from a `run` record's progress (records.js); the
// outcome's time is the one seen before for the same outcome, else now.
export function runFromProgress(p, name, previous) {
  const run = { ...p, presetName: name || '', outcome: null };
  if (p.outcome) {
    const same = previous && previous.outcome && previous.outcome.name === p.outcome.name &&
      previous.outcome.patrol === p.outcome.patrol;
    run.outcome = {
      ...p.outcome, time: same ? previous.outcome.time : eventTime && eventTime.toISOString(),
    };
  }
  return run;
}

// What the log has told of each camera's runs (from the run events, one at
// each start, move and end): moves and runs counted by its executor, and
// whether a run was going on.
const told = new Map();

function logRun(id, run) {
  const t = told.get(id) || { moves: null, runs: null, running: false };
  const what = `${run.type} run of ${patrolName(id, run.patrol)}`;
  if (run.running && run.runs !== t.runs && run.index < 0) {
    addLog(id, `${what} starts (${run.count} presets)`, 'run');
  }
  if (run.running && run.index >= 0 && run.moves !== t.moves) {
    addLog(id, `${what}: ${progressText(run)}`, 'move');
  }
  if (!run.running && t.running && run.outcome) {
    addLog(id, `${run.outcome.type} run of ${patrolName(id, run.outcome.patrol)} ${outcomeText(run.outcome.name)}`, 'run');
  }
  told.set(id, { moves: run.moves, runs: run.runs, running: run.running });
}

const onOff = (e) => (!e || !e.known ? 'unknown' : e.state ? 'on' : 'off');

// Applies one event of the stream (held: one from before the page was
// opened); returns false when it names a camera the page does not know (the
// caller reads the cameras again). Events of other types, and broken
// records, change nothing.
export function applyEvent(type, payload, held = false) {
  const given = payload && typeof payload.time === 'string' ? new Date(payload.time) : null;
  eventTime = given && !Number.isNaN(given.getTime()) ? given : held ? null : new Date();
  const ev = readRecord(type, payload);
  if (!ev) return true;
  const id = ev.cam;
  const cam = cameras.get(id);
  if (type === 'change') {  // of any camera, a removed one's included
    logChange(ev);
    if (!held) {  // a held one: the page has read everything since
      readAgain(ev);
      for (const fn of changeListeners) fn(ev);
    }
    return true;
  }
  if (type === 'req') {
    if (ev.state !== 'queued' && ev.state !== 'running') {
      addLog(id, `request ${ev.id} ${ev.state}${ev.result ? `: ${ev.result}` : ''}`, 'request');
    }
    return true;
  }
  if (!cam) return false;
  switch (type) {
    case 'run': {
      const run = runFromProgress(ev.progress, ev.name, cam.run);
      cam.run = run;
      logRun(id, run);
      break;
    }
    case 'camera': {
      if (!ev.status) {  // too large for a notification: read it
        loadCamera(id);
        return true;
      }
      const s = ev.status;
      const before = { events: cam.events, errorTime: cam.lastErrorTime, run: cam.run };
      for (const k of ['guard', 'entry', 'run', 'events', 'lastError', 'lastErrorTime', 'hold', 'head']) {
        if (k in s) cam[k] = s[k];
      }
      // A status without the preset's name keeps the one a move brought.
      if (s.run && !('presetName' in s.run) && before.run && before.run.position === s.run.position) {
        cam.run.presetName = before.run.presetName;
      }
      if (before.events && cam.events) {
        for (const [k, label] of [['first', 'motion'], ['second', 'input']]) {
          const was = onOff(before.events[k]);
          const now = onOff(cam.events[k]);
          if (was !== now && now !== 'unknown') addLog(id, `${label} ${now}`, 'event');
        }
      }
      if (cam.lastError && cam.lastErrorTime && cam.lastErrorTime !== before.errorTime) {
        addLog(id, `error: ${cam.lastError}`, 'error');
      }
      break;
    }
    case 'guard':
      if (cam.guard !== ev.state) addLog(id, `guard ${ev.state}`, 'guard');
      cam.guard = ev.state;
      break;
    case 'hold':
      cam.hold = ev.until ? { until: ev.until, by: (cam.hold && cam.hold.by) || '' } : null;
      addLog(id, ev.until ? `held until ${clock(ev.until)}` : 'released', 'hold');
      break;
    case 'head': {  // the position's fields stay as the last status gave them
      const was = cam.head && cam.head.state;
      cam.head = { ...(cam.head || {}), state: ev.state, preset: ev.preset, name: ev.name, since: ev.since };
      if (ev.state === 'stuck' && was !== 'stuck') addLog(id, 'stuck: it did not reach its preset', 'error');
      break;
    }
    case 'owner':
      cam.owner = ev.inst == null ? null : { id: ev.inst, name: (cam.owner && cam.owner.id === ev.inst) ? cam.owner.name : '' };
      addLog(id, ev.inst == null ? 'offline: no service drives it' : 'the service drives it', 'owner');
      loadCamera(id);  // for the owner's name
      break;
    default:
      return true;
  }
  changed(id);
  return true;
}

// "14:03:07 CET": on the service's clock, its zone named (words.js).
export const clock = clockText;
