// The console's readers of the event records (records.js) and their use by
// the store: a run record as the service writes it moves the camera's run;
// a broken one, or the old positional progress, changes nothing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { readChange, readHold, readOwner, readRequest, readRun } from '../../../service/console/records.js';
import { applyEvent, cameras } from '../../../service/console/store.js';

const progress = {
  running: true, patrol: 7, type: 'direct', count: 3, index: 1, position: 9, runMoves: 2,
  moves: 4000000000, runs: 5, outcome: { name: 'stopped', patrol: 6, type: 'guard' },
};
const run = { k: 'run', cam: 1, req: 12, progress, name: 'gate' };

test('a run record moves the camera; broken records change nothing', () => {
  cameras.set(1, { id: 1, run: null });
  assert.equal(applyEvent('run', run), true);
  const r = cameras.get(1).run;
  assert.equal(r.position, 9);
  assert.equal(r.presetName, 'gate');
  assert.equal(r.outcome.name, 'stopped');
  assert.equal(typeof r.outcome.time, 'string');
  for (const broken of [
    { ...run, progress: [1, 7, 1, 3, 1, 5, 2, 4, 5, 0, 0, 2] },
    { ...run, progress: { ...progress, position: '5' } },
    { ...run, progress: { ...progress, outcome: { name: 'none', patrol: 0, type: 'none' } } },
    { ...run, name: undefined },
  ]) {
    assert.equal(readRun(broken), null);
    applyEvent('run', broken);
    assert.equal(cameras.get(1).run.position, 9);
  }
  assert.equal(readRequest({ k: 'req', cam: 1, id: 3, state: 'finished', result: '', outcome: '' }), null);
  assert.equal(readHold({ k: 'hold', cam: 1 }), null);
  assert.deepEqual(readOwner({ k: 'owner', cam: 1, inst: null }), { cam: 1, inst: null });
  const change = { k: 'change', kind: 'schedule', cam: 1, id: 4, op: 'remove', time: '2026-12-08T08:01:02+01:00' };
  assert.deepEqual(readChange(change), { cam: 1, kind: 'schedule', id: 4, op: 'remove' });
  for (const broken of [{ ...change, kind: 'patrols' }, { ...change, op: 'delete' }, { ...change, id: '4' }]) assert.equal(readChange(broken), null);
});
