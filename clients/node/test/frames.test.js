import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FrameReader } from '../frames.js';

function frame(kind, payload) {
  const head = Buffer.alloc(5);
  head.write(kind, 0, 'latin1');
  head.writeUInt32BE(payload.length, 1);
  return Buffer.concat([head, payload]);
}

// Feeds `bytes` in pieces of `step` bytes and returns what the reader made of them.
function read(bytes, step) {
  const frames = [];
  const reader = new FrameReader((kind, payload) => frames.push([kind, payload.toString('latin1')]));
  for (let at = 0; at < bytes.length; at += step) reader.push(bytes.subarray(at, at + step));
  return { frames, text: reader.text(), mode: reader.mode };
}

test('frames come out whole however the reads cut them', () => {
  const stream = Buffer.concat([
    frame('V', Buffer.from('\xff\xd8 picture \xff\xd9', 'latin1')),
    frame('A', Buffer.alloc(0)),
    frame('A', Buffer.from('abcd')),
    frame('E', Buffer.from('La finestra non è più disponibile')),
  ]);
  const expected = [
    ['picture', '\xff\xd8 picture \xff\xd9'],
    ['audio', ''],
    ['audio', 'abcd'],
    ['error', Buffer.from('La finestra non è più disponibile').toString('latin1')],
  ];
  for (let step = 1; step <= stream.length; ++step) {
    assert.deepEqual(read(stream, step), { frames: expected, text: null, mode: 'frames' }, `${step}`);
  }
});

test('a frame cut short at the end is the end of the stream', () => {
  const stream = Buffer.concat([frame('V', Buffer.from('one')), frame('V', Buffer.from('two'))]);
  for (const cut of [1, 4, 5, 7]) {
    const { frames, text } = read(stream.subarray(0, stream.length - cut), 3);
    assert.deepEqual(frames, [['picture', 'one']], `${cut}`);
    assert.equal(text, null);
  }
});

test('a failed query is a text line, not frames', () => {
  const cases = [
    ['PERMISSION_DENIED\n', 'PERMISSION_DENIED'],
    ['ERROR No X display: DISPLAY is not set\n', 'ERROR No X display: DISPLAY is not set'],
    ['ERROR \n', 'ERROR '],
    ['ERROR usage: capture <display|window> <id> <fps> <maxWidth> <audio>\n',
      'ERROR usage: capture <display|window> <id> <fps> <maxWidth> <audio>'],
    ['ERR', 'ERR'],
  ];
  for (const [output, line] of cases) {
    for (const step of [1, 4, 100]) {
      assert.deepEqual(read(Buffer.from(output), step), { frames: [], text: line, mode: 'text' });
    }
  }
});

test('a header of an unknown kind makes the stream corrupt', () => {
  const stream = Buffer.concat([frame('V', Buffer.from('one')), frame('X', Buffer.from('?'))]);
  const { frames, mode } = read(stream, 2);
  assert.deepEqual(frames, [['picture', 'one']]);
  assert.equal(mode, 'corrupt');
});
