// The client under a child that misbehaves: stand-in programs of the tests' own that write what
// sharecap never would, fail their stop, or leave descendants holding their pipes.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { capture, errorCode, list } from '../index.js';
import { descendant, posixOnly, script } from './support.js';

// A picture, then on end of input an 'E' frame and status 2: a stop that fails.
const FAILING_STOP = "printf 'V\\000\\000\\000\\003abc'; cat >/dev/null; printf 'E\\000\\000\\000\\004oops'; exit 2";

function ended(cap) {
  return new Promise((resolve) => cap.once('end', (status, signal) => resolve({ status, signal })));
}

test('leaving a loop early is safe when the stop then fails, and the failure is kept', { skip: posixOnly }, async () => {
  const cap = capture({ path: script(FAILING_STOP), kind: 'display', id: 1 });
  const end = ended(cap);
  let pictures = 0;
  for await (const frame of cap) {
    if (frame.kind === 'picture' && ++pictures === 1) break;
  }
  assert.deepEqual(await end, { status: 2, signal: null });
  assert.deepEqual([cap.error.code, cap.error.message, cap.error.status], ['ERROR', 'oops', 2]);
  // A loop begun afterwards has nothing to read, and the failure was not thrown yet: it is now.
  await assert.rejects(async () => {
    for await (const frame of cap) assert.fail(`${frame.kind} after the end`);
  }, { message: 'oops' });
  for await (const frame of cap) assert.fail(`${frame.kind} after the end`);
});

// What two loops begun after the end give: [frames, the error's message or null] each.
async function laterLoops(cap) {
  const results = [];
  for (let i = 0; i < 2; ++i) {
    const frames = [];
    try {
      for await (const frame of cap) frames.push(frame);
      results.push([frames, null]);
    } catch (error) {
      results.push([frames, error.message]);
    }
  }
  return results;
}

test('an error with no listener is kept, never thrown, and raised once by a later loop', { skip: posixOnly }, async () => {
  const cap = capture({ path: script("printf 'E\\000\\000\\000\\004oops'; exit 2"), kind: 'display', id: 1 });
  assert.deepEqual(await cap.stop(), { status: 2, signal: null });
  assert.equal(cap.error.message, 'oops');
  // As in Python: the first loop begun after the failed end throws it, the next ends quietly.
  assert.deepEqual(await laterLoops(cap), [[[], 'oops'], [[], null]]);
});

test('a frame longer than sharecap ever writes ends the capture at once with an error', { skip: posixOnly }, async () => {
  // maxWidth 320: a picture is at most 320 x 65500, whose worst JPEG is 62,885,888 bytes.
  const cases = [
    ['V\\377\\377\\377\\377', 'a picture frame of 4294967295 bytes, more than it ever writes'],
    ['V\\003\\300\\000\\000', 'a picture frame of 62914560 bytes, more than it ever writes'],
    ['A\\000\\120\\000\\000', 'a sound frame of 5242880 bytes, more than it ever writes'],
    ['E\\043\\303\\106\\000', 'an error frame of 600000000 bytes, more than it ever writes'],
    ['V\\000\\000\\000\\001xZ\\000\\000\\000\\000', 'a frame of the unknown kind 90'],
  ];
  for (const [head, what] of cases) {
    // The child keeps writing until its input ends: the client stops it itself.
    const path = script(`printf '${head}'; (while :; do printf 'xxxxxxxxxxxxxxxx'; done) & cat >/dev/null; kill $!`);
    const cap = capture({ path, kind: 'display', id: 1, maxWidth: 320 });
    const errors = [];
    cap.on('error', (error) => errors.push([error.code, error.message]));
    assert.deepEqual(await ended(cap), { status: 0, signal: null }, what);
    assert.deepEqual(errors, [['PROGRAM_FAILED', `sharecap wrote ${what}`]]);
  }
});

test('the largest picture for a width is taken', { skip: posixOnly }, async () => {
  // 62,885,888 bytes announced, of which only a part comes: the end of the stream, no error.
  const path = script("printf 'V\\003\\277\\217\\000'; head -c 100000 /dev/zero");
  const cap = capture({ path, kind: 'display', id: 1, maxWidth: 320 });
  await cap.stop();
  assert.equal(cap.error, null);
});

test('what is neither frames nor an error line is said short', { skip: posixOnly }, async () => {
  const path = script('printf Z; head -c 2000 /dev/urandom; exit 1');
  const cap = capture({ path, kind: 'display', id: 1 });
  await cap.stop();
  assert.equal(cap.error.code, 'PROGRAM_FAILED');
  assert.match(cap.error.message, /^sharecap wrote neither frames nor an error line: "Z/);
  assert.ok(cap.error.message.length < 500, `${cap.error.message.length} characters`);
});

test('a listing or a message too long for any desktop is refused, not kept', { skip: posixOnly }, async () => {
  await assert.rejects(list({ path: script('head -c 40000000 /dev/zero') }), {
    code: 'PROGRAM_FAILED', message: 'sharecap list printed more than 16777216 bytes',
  });
  // A failed query's line is kept to 64 KiB, and so is standard error's end.
  const long = script("printf 'ERROR '; head -c 3000000 /dev/zero | tr '\\000' a; head -c 3000000 /dev/zero >&2; exit 2");
  await assert.rejects(list({ path: long }), (e) => e.code === 'ERROR' && e.message.length < 70000);
});

test("a child's descendant holding its pipes does not hold up list, stop or the end", { skip: posixOnly }, async (t) => {
  const held = descendant();
  t.after(held.end);
  const start = Date.now();
  const listing = script(`${held.command}\necho '{"displays":[],"windows":[]}'`);
  assert.deepEqual(await list({ path: listing, timeout: 10000 }), { displays: [], windows: [] });
  assert.deepEqual(await list({ path: listing }), { displays: [], windows: [] });
  const cap = capture({
    path: script(`${held.command}\nprintf 'V\\000\\000\\000\\003abc'; cat >/dev/null`),
    kind: 'display',
    id: 1,
  });
  await new Promise((resolve) => cap.once('picture', resolve));
  assert.deepEqual(await cap.stop(), { status: 0, signal: null });
  assert.equal(cap.error, null);
  // A child that ends by itself: the end comes all the same.
  const failed = capture({ path: script(`${held.command}\nprintf 'ERROR no\\n'; exit 2`), kind: 'display', id: 1 });
  assert.deepEqual(await ended(failed), { status: 2, signal: null });
  assert.equal(failed.error.message, 'no');
  assert.ok(Date.now() - start < 8000, `${Date.now() - start} ms`);
});

// The same table as the Python client's, beside both clients.
test("the codes a parent acts on, from the program's texts of every backend", () => {
  const cases = JSON.parse(readFileSync(new URL('../../error-codes.json', import.meta.url), 'utf8'));
  for (const [text, code] of cases) assert.equal(errorCode(text), code, text);
});
