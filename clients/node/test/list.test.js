import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, readFileSync, writeFileSync } from 'node:fs';
import { delimiter, join } from 'node:path';
import { test } from 'node:test';

import { SharecapError, capture, findProgram, list } from '../index.js';
import { declined, failure, posixOnly, programName, scenarioEnv, sim, tempDir } from './support.js';

test('list resolves to the displays and the windows', async () => {
  const env = scenarioEnv({
    displays: [{ id: 7, width: 1024, height: 768 }],
    applications: [{ pid: 4242, name: 'Editor' }],
    windows: [
      { id: 101, title: 'Notes', pid: 4242, width: 800.5, height: 600.0, layer: 0 },
      { id: 102, title: '', pid: 4242, width: 800.0, height: 600.0, layer: 0 },
    ],
  });
  assert.deepEqual(await list({ path: sim, env }), {
    displays: [{ id: 7, name: '1', width: 1024, height: 768 }],
    windows: [{ id: 101, title: 'Notes', app: 'Editor', width: 800, height: 600 }],
  });
});

test('a failed query rejects with the code and the program\'s text', async () => {
  const cases = [
    [declined, 'PERMISSION_DENIED', 'PERMISSION_DENIED', 3],
    [failure, 'ERROR', 'La capture a échoué.', 2],
    [{ ...failure, description: '' }, 'ERROR', '', 2],
  ];
  for (const [error, code, message, status] of cases) {
    const env = scenarioEnv({ query: { error } });
    await assert.rejects(list({ path: sim, env }), (e) => {
      assert.ok(e instanceof SharecapError);
      assert.deepEqual([e.code, e.message, e.status], [code, message, status]);
      return true;
    });
  }
});

test('the program comes from the option, else SHARECAP_PATH, else PATH', async (t) => {
  const dir = tempDir();
  copyFileSync(sim, join(dir, programName));
  const saved = { ...process.env };
  t.after(() => {
    process.env.PATH = saved.PATH;
    if (saved.SHARECAP_PATH === undefined) delete process.env.SHARECAP_PATH;
    else process.env.SHARECAP_PATH = saved.SHARECAP_PATH;
  });
  delete process.env.SHARECAP_PATH;
  process.env.PATH = `${dir}${delimiter}${saved.PATH}`;
  assert.equal((await list()).displays.length, 2);
  process.env.PATH = saved.PATH;
  process.env.SHARECAP_PATH = sim;
  assert.equal((await list()).displays.length, 2);
  process.env.SHARECAP_PATH = join(dir, 'nothing here');
  assert.equal((await list({ path: sim })).displays.length, 2);
  await assert.rejects(list(), { code: 'ENOENT' });
});

// The same table as the Python client's, beside both clients: Windows' paths, its sharecap.exe.
test('the program is found by the same rules on Windows, Linux and macOS', () => {
  const cases = JSON.parse(readFileSync(new URL('../../program-lookup.json', import.meta.url), 'utf8'));
  for (const c of cases) {
    const files = new Set(c.files);
    const env = c.PATH === undefined ? {} : { [c.key ?? 'PATH']: c.PATH };
    const parent = { SHARECAP_PATH: c.SHARECAP_PATH, PATH: c.parentPATH };
    const system = { platform: c.platform, env: parent, isFile: (f) => files.has(f) };
    assert.equal(findProgram({ path: c.path, env }, system), c.found, c.what);
  }
});

test('a program on no absolute folder of PATH is not there, for list and capture', async (t) => {
  const dir = tempDir();
  copyFileSync(sim, join(dir, programName));
  const saved = { cwd: process.cwd(), SHARECAP_PATH: process.env.SHARECAP_PATH };
  t.after(() => {
    process.chdir(saved.cwd);
    if (saved.SHARECAP_PATH !== undefined) process.env.SHARECAP_PATH = saved.SHARECAP_PATH;
  });
  delete process.env.SHARECAP_PATH;
  // The current folder holds the program, and PATH names it only relatively.
  process.chdir(dir);
  const env = { ...process.env, PATH: `.${delimiter}${process.env.PATH}` };
  await assert.rejects(list({ env }), { code: 'ENOENT', message: `spawn ${programName} ENOENT` });
  const cap = capture({ env, kind: 'display', id: 1 });
  const errors = [];
  cap.on('error', (error) => errors.push(error.code));
  await new Promise((resolve) => cap.once('end', resolve));
  assert.deepEqual([errors, cap.pid, await cap.stop()], [['ENOENT'], undefined, { status: null, signal: null }]);
});

test('a listing that never comes is given up after the timeout', async () => {
  const env = scenarioEnv({ query: { hang: true } });
  const start = Date.now();
  await assert.rejects(list({ path: sim, env, timeout: 300 }), {
    code: 'TIMEOUT',
    message: 'sharecap list gave no listing in 300 ms',
  });
  await assert.rejects(list({ path: sim, env, signal: AbortSignal.timeout(300) }), {
    name: 'AbortError',
  });
  assert.ok(Date.now() - start < 3000);
});

test('a child that ends otherwise rejects with what happened to it', { skip: posixOnly }, async () => {
  const dir = tempDir();
  const cases = [
    ['echo "sharecap: disk full" >&2; exit 2', /exited with status 2: sharecap: disk full$/],
    ['kill -KILL $$', /was ended by SIGKILL$/],
    ['echo "{not json"', /printed no listing/],
  ];
  for (const [script, message] of cases) {
    const path = join(dir, 'program');
    writeFileSync(path, `#!/bin/sh\n${script}\n`);
    chmodSync(path, 0o755);
    await assert.rejects(list({ path }), (e) => {
      assert.equal(e.code, 'PROGRAM_FAILED');
      assert.match(e.message, message);
      return true;
    });
  }
});
