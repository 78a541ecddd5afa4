import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { SharecapError, capture } from '../index.js';
import { declined, failure, jpegSize, posixOnly, scenarioEnv, script, sim, sleep, tempDir } from './support.js';

// Everything a capture emits until it ends; `until(seen)` says when to stop it.
function collect(cap, until = () => false) {
  const seen = { started: false, pictures: [], audio: [], error: null, events: [] };
  return new Promise((resolve) => {
    const check = () => {
      if (until(seen)) cap.stop();
    };
    cap.on('started', () => {
      seen.started = true;
      seen.events.push('started');
      check();
    });
    cap.on('picture', (jpeg) => {
      seen.pictures.push(jpeg);
      check();
    });
    cap.on('audio', (pcm) => {
      seen.audio.push(pcm);
      check();
    });
    cap.on('error', (error) => {
      seen.error = error;
      seen.events.push('error');
    });
    cap.on('end', (status, signal) => {
      seen.events.push('end');
      resolve({ ...seen, status, signal });
    });
  });
}

test('pictures and sound come until stop, which ends the child with status 0', async () => {
  const env = scenarioEnv({ stream: { audio: { frames: 2, buffers: [[0.5, -0.5], [1.0, -1.0]] } } });
  const cap = capture({ path: sim, env, kind: 'display', id: 69733890, fps: 30, maxWidth: 640, audio: true });
  const seen = await collect(cap, (s) => s.started && s.pictures.length >= 3 && s.audio.length >= 5);
  assert.equal(seen.error, null);
  assert.deepEqual([seen.status, seen.signal, seen.events], [0, null, ['started', 'end']]);
  for (const jpeg of seen.pictures) {
    assert.deepEqual([jpeg[0], jpeg[1], jpeg.at(-2), jpeg.at(-1)], [0xff, 0xd8, 0xff, 0xd9]);
    assert.deepEqual(jpegSize(jpeg), { width: 640, height: 400 });
  }
  assert.notDeepEqual(seen.pictures[0], seen.pictures[2], 'the test picture moves');
  for (const pcm of seen.audio) assert.equal(pcm.toString('hex'), 'ff3fff7f01c00180');
  assert.deepEqual(await cap.stop(), { status: 0, signal: null });
});

test("an 'E' frame during the capture is its error, and nothing comes after it", async () => {
  for (const [error, code, message] of [
    [failure, 'ERROR', 'La capture a échoué.'],
    [declined, 'PERMISSION_DENIED', 'PERMISSION_DENIED'],
  ]) {
    const env = scenarioEnv({ stream: { stopWithError: { afterFrames: 4, error } } });
    const cap = capture({ path: sim, env, kind: 'display', id: 1, fps: 30, maxWidth: 320 });
    const seen = await collect(cap);
    assert.ok(seen.error instanceof SharecapError);
    assert.deepEqual(
      [seen.error.code, seen.error.message, seen.error.status, seen.status, seen.pictures.length],
      [code, message, 2, 2, 4],
    );
    assert.deepEqual(seen.events, ['started', 'error', 'end']);
  }
});

test('a failed start is an error with the status, and no started', async () => {
  const cases = [
    [{ query: { error: declined } }, 'display', 'PERMISSION_DENIED', 'PERMISSION_DENIED', 3],
    [{ query: { error: failure } }, 'display', 'ERROR', 'La capture a échoué.', 2],
    [{ stream: { startError: failure } }, 'display', 'ERROR', 'La capture a échoué.', 2],
    [{ stream: { addOutputError: { audio: declined } } }, 'display', 'PERMISSION_DENIED',
      'PERMISSION_DENIED', 2],
    [{}, 'window', 'WINDOW_GONE', 'La finestra non è più disponibile', 2],
    [{ displays: [] }, 'display', 'NO_DISPLAY', 'Nessuno schermo disponibile', 2],
  ];
  for (const [scenario, kind, code, message, status] of cases) {
    const env = scenarioEnv(scenario);
    const cap = capture({ path: sim, env, kind, id: 999, fps: 30, maxWidth: 320, audio: true });
    const seen = await collect(cap);
    assert.deepEqual(
      [seen.error?.code, seen.error?.message, seen.error?.status, seen.status, seen.events],
      [code, message, status, status, ['error', 'end']],
      message,
    );
    assert.equal(seen.pictures.length + seen.audio.length, 0);
  }
});

test('a program that cannot be started is an error, then the end', async () => {
  const cap = capture({ path: join(tempDir(), 'missing'), kind: 'display', id: 1 });
  const seen = await collect(cap);
  assert.equal(seen.error.code, 'ENOENT');
  assert.deepEqual([seen.status, seen.signal, seen.events], [null, null, ['error', 'end']]);
  assert.deepEqual(await cap.stop(), { status: null, signal: null });
});

test('values the program would refuse are refused before it starts', () => {
  for (const bad of [
    { kind: 'screen', id: 1 },
    { kind: 'display', id: -1 },
    { kind: 'display', id: 2 ** 32 },
    { kind: 'display', id: 1.5 },
    { kind: 'display', id: 1, fps: '30' },
    { kind: 'display', id: 1, maxWidth: Infinity },
    { kind: 'display', id: 1, audio: 1 },
    { kind: 'display', id: 1, keepPictures: 0 },
  ]) {
    assert.throws(() => capture({ path: sim, ...bad }), TypeError, JSON.stringify(bad));
  }
});

test('stop ends the child within 3 s, even when its own stop hangs', async () => {
  for (const scenario of [{}, { stream: { stopHang: true } }]) {
    const cap = capture({ path: sim, env: scenarioEnv(scenario), kind: 'display', id: 1, maxWidth: 320 });
    await new Promise((resolve) => cap.once('started', resolve));
    const start = Date.now();
    const stopping = cap.stop();
    assert.equal(cap.stop(), stopping);
    assert.deepEqual(await stopping, { status: 0, signal: null });
    assert.ok(Date.now() - start < 3000, `${Date.now() - start} ms`);
  }
});

test('a child that does not stop gets SIGTERM after 3 s, and that is no error', { skip: posixOnly }, async () => {
  const cap = capture({ path: script('exec sleep 30'), kind: 'display', id: 1 });
  const seen = collect(cap);
  await sleep(100);
  const start = Date.now();
  assert.deepEqual(await cap.stop(), { status: null, signal: 'SIGTERM' });
  const took = Date.now() - start;
  assert.ok(took > 2500 && took < 6000, `${took} ms`);
  assert.equal((await seen).error, null);
});

test('a killed child is an error', { skip: posixOnly }, async () => {
  const cap = capture({ path: sim, kind: 'display', id: 1, maxWidth: 320, audio: true });
  const seen = await collect(cap, (s) => {
    if (s.started && s.pictures.length === 1) process.kill(cap.pid, 'SIGKILL');
    return false;
  });
  assert.ok(seen.error instanceof SharecapError);
  assert.equal(seen.error.code, 'PROGRAM_FAILED');
  // Its STARTED line is no last word of the child's.
  assert.equal(seen.error.message, 'sharecap was ended by SIGKILL');
  assert.deepEqual([seen.status, seen.signal], [null, 'SIGKILL']);
});

test('a slow loop gets the newest pictures and every sound block', async () => {
  const cap = capture({ path: sim, kind: 'display', id: 1, fps: 30, maxWidth: 320, audio: true, keepPictures: 1 });
  const emitted = { picture: 0, audio: 0 };
  cap.on('picture', () => ++emitted.picture).on('audio', () => ++emitted.audio);
  setTimeout(() => cap.stop(), 1500);
  const read = { picture: 0, audio: 0 };
  for await (const frame of cap) {
    ++read[frame.kind];
    if (frame.kind === 'picture') await sleep(250); // far slower than 30 pictures a second
  }
  assert.equal(read.audio, emitted.audio);
  assert.ok(emitted.audio > 50, `${emitted.audio} sound blocks`);
  assert.ok(read.picture <= 9, `${read.picture} pictures read`);
  assert.ok(emitted.picture > 2 * read.picture, `${emitted.picture} pictures, ${read.picture} read`);
});

test('leaving a loop early stops the capture', async () => {
  const cap = capture({ path: sim, kind: 'display', id: 1, fps: 30, maxWidth: 320 });
  const ended = new Promise((resolve) => cap.once('end', (status) => resolve(status)));
  for await (const frame of cap) if (frame.kind === 'picture') break;
  assert.equal(await ended, 0);
});

test("a failure ends a loop with the error, after the frames before it", async () => {
  const env = scenarioEnv({ stream: { stopWithError: { afterFrames: 3, error: failure } } });
  const cap = capture({ path: sim, env, kind: 'display', id: 1, fps: 30, maxWidth: 320 });
  let pictures = 0;
  await assert.rejects(async () => {
    for await (const frame of cap) if (frame.kind === 'picture') ++pictures;
  }, { code: 'ERROR', message: 'La capture a échoué.' });
  assert.equal(pictures, 3);
});
