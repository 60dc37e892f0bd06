// The console's reader of the event stream (api.js SseParser) meets every
// split of the same stream: whole, one character at a time, and cut between
// the CR and LF of a line end.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { SseParser } from '../../../service/console/api.js';

const stream = ': keep-alive\r\n\r\nid: 7\r\nevent: run\r\ndata: {"cam":1,\r\ndata: "progress":{}}\r\n\r\n' +
  'event: hold\ndata:{"cam":2}\n\nid: 9\rdata: x\r\rdata: no end yet\n';
const expected = [
  { id: '7', event: 'run', data: '{"cam":1,\n"progress":{}}' },
  { id: '7', event: 'hold', data: '{"cam":2}' },  // the last id stays
  { id: '9', event: 'message', data: 'x' },
];

const parse = (chunks) => {
  const out = [];
  const p = new SseParser((e) => out.push(e));
  for (const c of chunks) p.push(c);
  return out;
};

test('every split of the stream gives the same events', () => {
  const crlf = stream.indexOf('\r\n') + 1;
  for (const [name, chunks] of [
    ['whole', [stream]],
    ['one character at a time', [...stream]],
    ['CR and LF apart', [stream.slice(0, crlf), stream.slice(crlf)]],
  ]) {
    assert.deepEqual(parse(chunks), expected, name);
  }
});
