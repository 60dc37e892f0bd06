// The records of the event stream, one reader each, as the service writes
// them (protocol/events.h; their schemas in the OpenAPI document). A reader
// gives null for a record of another kind, or with a field missing or of the
// wrong type, so no part of a broken record is taken for a zero.

const STATES = ['queued', 'running', 'done', 'stopped', 'failed', 'refused', 'expired'];
const TYPES = ['guard', 'direct', 'none'];
// PatrolOutcomeName's names of an outcome that ended something.
const OUTCOMES = ['ended', 'stopped', 'load-failed', 'camera-login', 'camera-unreachable',
  'camera-refused', 'move-failed'];

const isInt = (v) => Number.isInteger(v);
const isStr = (v) => typeof v === 'string';
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const of = (j, k) => isObj(j) && j.k === k && isInt(j.cam);

// A run's progress by name: running, patrol, type, count, index, position,
// runMoves, moves, runs, outcome (null or {name, patrol, type}).
export function readProgress(p) {
  if (!isObj(p) || typeof p.running !== 'boolean' || !TYPES.includes(p.type)) return null;
  for (const f of ['patrol', 'count', 'index', 'position', 'runMoves', 'moves', 'runs']) {
    if (!isInt(p[f])) return null;
  }
  if (p.moves < 0 || p.runs < 0) return null;
  const o = p.outcome;
  if (o !== null && (!isObj(o) || !OUTCOMES.includes(o.name) || !isInt(o.patrol) ||
      !TYPES.includes(o.type))) return null;
  return {
    running: p.running, patrol: p.patrol, type: p.type, count: p.count, index: p.index,
    position: p.position, runMoves: p.runMoves, moves: p.moves, runs: p.runs,
    outcome: o && { name: o.name, patrol: o.patrol, type: o.type },
  };
}

// req: what became of a request.
export function readRequest(j) {
  if (!of(j, 'req') || !isInt(j.id) || !STATES.includes(j.state) || !isStr(j.result) ||
      !isStr(j.outcome)) return null;
  return { cam: j.cam, id: j.id, state: j.state, result: j.result, outcome: j.outcome };
}

// run: a run's progress; req 0: not a request's run; name: the preset the camera is at.
export function readRun(j) {
  const progress = of(j, 'run') && isInt(j.req) && isStr(j.name) && readProgress(j.progress);
  return progress ? { cam: j.cam, req: j.req, progress, name: j.name } : null;
}

// camera: the camera's status as its owner published it; null: too large to send.
export function readCamera(j) {
  if (!of(j, 'camera') || !(j.status === null || isObj(j.status))) return null;
  return { cam: j.cam, status: j.status };
}

// guard: the guard's state.
export function readGuard(j) {
  return of(j, 'guard') && isStr(j.state) ? { cam: j.cam, state: j.state } : null;
}

// hold: held until (ISO 8601), or released (null).
export function readHold(j) {
  return of(j, 'hold') && (j.until === null || isStr(j.until)) ? { cam: j.cam, until: j.until } : null;
}

// owner: the instance that drives the camera now, null when none does.
export function readOwner(j) {
  return of(j, 'owner') && (j.inst === null || isInt(j.inst)) ? { cam: j.cam, inst: j.inst } : null;
}

const HEAD_STATES = ['moving', 'settled', 'stuck', 'unknown'];

// head: the camera head's state, the preset it is at (or on its way to) and since when.
export function readHead(j) {
  if (!of(j, 'head') || !HEAD_STATES.includes(j.state) || !(j.preset === null || isInt(j.preset)) ||
      !(j.name == null || isStr(j.name)) || !(j.since == null || isStr(j.since))) return null;
  return { cam: j.cam, state: j.state, preset: j.preset, name: j.name || null, since: j.since };
}

const KINDS = ['patrol', 'schedule', 'camera', 'hold', 'settings'];
const OPS = ['add', 'set', 'remove'];

// change: something stored changed (kind, op); cam 0: any camera; id 0: not one thing.
export function readChange(j) {
  return of(j, 'change') && KINDS.includes(j.kind) && OPS.includes(j.op) && isInt(j.id)
    ? { cam: j.cam, kind: j.kind, id: j.id, op: j.op } : null;
}

const readers = {
  req: readRequest, run: readRun, camera: readCamera, guard: readGuard, hold: readHold,
  owner: readOwner, change: readChange, head: readHead,
};

// The record of an event of `type`; null for another type or a broken record.
export function readRecord(type, j) {
  const read = readers[type];
  return read ? read(j) : null;
}
