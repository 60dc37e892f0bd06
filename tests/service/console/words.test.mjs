// What the console says (words.js): the badge for each thing a camera does,
// a run's progress with the preset's position and name, and times on the
// service's clock with its zone named.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { clockText, doingText, guardText, progressText } from '../../../service/console/words.js';

const berlin = { timeZone: 'Europe/Berlin', utcOffset: '+01:00', abbreviations: { '+01:00': 'CET', '+02:00': 'CEST' } };
const name = (id) => ({ 3: 'Yard' }[id] || `patrol ${id}`);
const run = { running: false, patrol: 3, type: 'direct', count: 3, index: 1, position: 5, presetName: 'Gate', runMoves: 2 };
const cam = { owner: { id: 1 }, guard: 'none', entry: null, hold: null, run };

test('the badge says what the camera is doing', () => {
  const now = Date.parse('2026-12-07T19:49:50Z');
  const cases = [
    [{ ...cam, owner: null }, 'offline', 'offline'],
    [{ ...cam, head: 'stuck' }, 'stuck', 'stuck'],
    [{ ...cam, hold: { until: '2026-12-07T20:51:48+01:00', by: 'local' }, run: { ...run, running: true } }, 'held', 'held by local until 20:51:48 CET (1:58 left)'],
    [{ ...cam, hold: { until: '2026-12-07T19:51:48Z', by: 'api vm:30173' } }, 'held', 'held by the API until 20:51:48 CET (1:58 left)'],
    [{ ...cam, guard: 'none', run: { ...run, running: true } }, 'patrolling', 'patrolling Yard'],
    [{ ...cam, guard: 'running', entry: { id: 1 }, run: { ...run, running: true, type: 'guard' } }, 'patrolling', 'patrolling Yard'],
    [{ ...cam, guard: 'idle', entry: { id: 1 } }, 'guarding', 'guarding'],
    [{ ...cam, guard: 'stopped', entry: { id: 1 } }, 'idle', 'idle at position 5 Gate'],
    [{ ...cam, run: { ...run, index: -1, position: 0 } }, 'idle', 'idle'],
  ];
  for (const [c, state, text] of cases) assert.deepEqual(doingText(c, name, now, berlin), { state, text });
  assert.equal(guardText('none'), 'not guarded (no schedule entries)');  // never a bare "none"
});

test('progress names the preset; the return move goes back to the first', () => {
  const on = { ...run, running: true };
  assert.equal(progressText(on), 'preset 2 of 3: position 5 Gate');
  assert.equal(progressText({ ...on, index: 0, position: 1, presetName: 'Home', runMoves: 4 }),
    'back to the first preset (position 1 Home)');
  assert.equal(progressText({ ...on, index: 0, position: 1, presetName: '', runMoves: 1 }), 'preset 1 of 3: position 1');
  assert.equal(progressText({ ...on, count: 1, index: 0, runMoves: 1 }), 'preset 1 of 1: position 5 Gate');
});

test('times on the service clock, its zone named, in summer too and without a zone name', () => {
  assert.equal(clockText('2026-07-01T10:00:00Z', berlin), '12:00:00 CEST');
  assert.equal(clockText('2026-12-07T20:51:48+01:00', { ...berlin, timeZone: 'not/a zone' }), '20:51:48 CET');
  assert.equal(clockText('2026-12-07T20:51:48Z', { timeZone: '', utcOffset: '+05:30', abbreviations: {} }), '02:21:48 UTC+05:30');
});
