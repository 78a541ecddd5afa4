// The viewer in a real headless browser against the simulated program: the listing shows, a
// click on a display starts its capture, and pictures arrive, change and are drawn, with sound.
// Chromium is driven over its DevTools protocol on a pipe (--remote-debugging-pipe), so the test
// needs nothing beyond Node and the browser.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, chmodSync, constants, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { once } from 'node:events';
import { request } from 'node:http';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const sim =
  process.env.SHARECAP_SIM ??
  fileURLToPath(new URL('../../../build/bin/sharecap-sim', import.meta.url));
const serverScript = fileURLToPath(new URL('../server.js', import.meta.url));

// SHARECAP_CHROMIUM, else the first of the usual names on PATH.
function findChromium() {
  if (process.env.SHARECAP_CHROMIUM) return process.env.SHARECAP_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable']) {
    for (const dir of (process.env.PATH ?? '').split(delimiter)) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {
        // not here
      }
    }
  }
  return null;
}

// One DevTools connection: commands are JSON messages ended by a NUL byte, on the browser's
// descriptors 3 (to it) and 4 (from it).
class DevTools {
  #next = 1;
  #pending = new Map();
  #buffer = '';

  constructor(browser) {
    this.toBrowser = browser.stdio[3];
    browser.stdio[4].setEncoding('utf8');
    browser.stdio[4].on('data', (text) => this.#receive(text));
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.#next++;
    this.toBrowser.write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    return new Promise((resolve, reject) => this.#pending.set(id, { resolve, reject, method }));
  }

  #receive(text) {
    this.#buffer += text;
    let end;
    while ((end = this.#buffer.indexOf('\0')) >= 0) {
      const message = JSON.parse(this.#buffer.slice(0, end));
      this.#buffer = this.#buffer.slice(end + 1);
      const waiter = this.#pending.get(message.id);
      if (!waiter) continue; // an event
      this.#pending.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
    }
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The server on the simulated program (or `env`'s SHARECAP_PATH); its address, and the process
// in `started.server` when `started` is given.
async function startServer(t, env = {}, started = {}) {
  const server = spawn(process.execPath, [serverScript, '--port', '0', '--fps', '30'], {
    env: { ...process.env, SHARECAP_PATH: sim, ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  started.server = server;
  t.after(() => server.kill('SIGTERM'));
  server.stdout.setEncoding('utf8');
  let out = '';
  return new Promise((resolve, reject) => {
    // Read to the end, so that the server's later lines have somewhere to go.
    server.stdout.on('data', (text) => {
      out += text;
      const found = out.match(/viewer: (http:\S+)/);
      if (found) resolve(found[1]);
    });
    server.stdout.on('end', () => reject(new Error(`the viewer's server did not start: ${out}`)));
  });
}

// One GET of `path` (any request target, absolute or malformed ones too) with these headers.
function get(url, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: url.hostname, port: url.port, path, headers: { host: url.host, ...headers } },
      (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (text) => (body += text));
        res.on('end', () => resolve({ status: res.statusCode, body }));
      },
    );
    req.on('error', reject);
    req.end();
  });
}

async function startBrowser(t) {
  const chromium = findChromium();
  assert.ok(chromium, 'chromium is not on PATH (scripts/setup.sh test installs it)');
  const profile = mkdtempSync(join(tmpdir(), 'sharecap-viewer-chromium-'));
  const flags = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`, '--remote-debugging-pipe', '--mute-audio',
  ];
  // Chromium's sandbox cannot run as root; users are not root, and keep it.
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  const browser = spawn(chromium, [...flags, 'about:blank'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'],
  });
  const devtools = new DevTools(browser);
  t.after(async () => {
    if (browser.exitCode === null && browser.signalCode === null) {
      const exited = once(browser, 'exit');
      const timer = setTimeout(() => browser.kill('SIGKILL'), 5000);
      devtools.send('Browser.close').catch(() => browser.kill('SIGTERM'));
      await exited;
      clearTimeout(timer);
    }
    // Its helper processes may still be leaving files there for a moment.
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });
  return devtools;
}

// A page of the viewer at `url` in the browser: evaluate(expression), waitFor(expression, what),
// click(selector) as a person's click, and send(method, params) to the page's DevTools session.
async function openPage(devtools, url) {
  const { targetId } = await devtools.send('Target.createTarget', { url });
  const { sessionId } = await devtools.send('Target.attachToTarget', { targetId, flatten: true });
  const send = (method, params) => devtools.send(method, params, sessionId);
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await devtools.send(
      'Runtime.evaluate',
      { expression, returnByValue: true, awaitPromise: true },
      sessionId,
    );
    if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.text}`);
    return result.value;
  };
  const waitFor = async (expression, what) => {
    for (const deadline = Date.now() + 20000; Date.now() < deadline; await sleep(100)) {
      if (await evaluate(expression).catch(() => false)) return;
    }
    throw new Error(`${what} did not happen: ${JSON.stringify(await evaluate('window.viewer'))}`);
  };
  // A person's click (a user gesture, which lets the page start its sound).
  const click = async (selector) => {
    const box = await evaluate(
      `(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();` +
        ' return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()',
    );
    for (const type of ['mousePressed', 'mouseReleased']) {
      await send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
    }
  };
  return { evaluate, waitFor, click, send };
}

test('the viewer shows a display live with its sound', { timeout: 60000 }, async (t) => {
  const url = await startServer(t);
  const devtools = await startBrowser(t);
  const { evaluate, waitFor, click, send } = await openPage(devtools, url);

  await waitFor("document.querySelectorAll('nav button').length === 6", 'the listing');
  const labels = await evaluate("[...document.querySelectorAll('nav div button')].map(b => b.textContent)");
  assert.deepEqual(labels.slice(0, 2), ['Display 1 (1920 × 1080)', 'Display 2 (1280 × 800)']);

  await click('#displays button');

  await waitFor('window.viewer.pictures >= 5 && window.viewer.soundBlocks >= 10', 'pictures and sound');
  // A digest of what the canvas shows now; the simulated screen's square moves with each picture.
  const digest = `(() => {
    const c = document.getElementById('canvas');
    const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let sum = 0, spread = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      sum = (sum * 31 + pixels[i] + pixels[i + 1] * 7 + pixels[i + 2] * 13) >>> 0;
      spread += Math.abs(pixels[i] - pixels[0]);
    }
    return { width: c.width, height: c.height, sum, spread };
  })()`;
  const first = await evaluate(digest);
  assert.deepEqual([first.width, first.height], [1280, 720]);
  assert.ok(first.spread > 0, 'the picture is not one flat colour');
  const shown = await evaluate('window.viewer.pictures');
  await waitFor(`window.viewer.pictures >= ${shown + 5}`, 'more pictures');
  const later = await evaluate(digest);
  assert.notEqual(later.sum, first.sum, 'the picture changed');
  // SHARECAP_VIEWER_SCREENSHOT=file.png keeps what the page looked like, for a person to see.
  if (process.env.SHARECAP_VIEWER_SCREENSHOT) {
    const { data } = await send('Page.captureScreenshot', { format: 'png' });
    writeFileSync(process.env.SHARECAP_VIEWER_SCREENSHOT, Buffer.from(data, 'base64'));
  }
  const state = await evaluate('window.viewer');
  assert.equal(state.error, null);
  assert.equal(state.audioState, 'running');
});

test('the server answers only its own address, and passes on only what it checked', { timeout: 30000 }, async (t) => {
  const url = new URL(await startServer(t));
  assert.equal((await get(url, '/list', { host: 'attacker.example:80' })).status, 421);
  assert.equal((await get(url, '/', { host: `attacker.example:${url.port}` })).status, 421);
  const listing = await get(url, '/list', { host: `localhost:${url.port}` });
  assert.equal(listing.status, 200);
  assert.equal(JSON.parse(listing.body).displays.length, 2);
  for (const query of ['kind=screen&id=1', 'kind=display&id=-1', 'kind=display', 'id=1',
    'kind=display&id=0x10']) {
    const answer = await get(url, `/capture?${query}`);
    assert.equal(answer.status, 400, query);
  }
  // Request targets that are no URL are answered, and the server lives on.
  for (const target of ['http://a:99999/', 'http://[/', 'http://%/']) {
    assert.equal((await get(url, target)).status, 400, target);
  }
  // A capture starts only for a request of the viewer's own page, or of no page.
  const refused = [
    { origin: 'http://attacker.example' },
    { origin: `http://attacker.example:${url.port}` },
    { origin: 'null' },
    { 'sec-fetch-site': 'cross-site' },
    { 'sec-fetch-site': 'same-site' },
  ];
  for (const headers of refused) {
    assert.equal((await get(url, '/capture?kind=display&id=1', headers)).status, 403, JSON.stringify(headers));
  }
  assert.equal((await get(url, '/list')).status, 200);
});

test('pages that go away while the capture fails its stop leave the server running', { timeout: 30000 }, async (t) => {
  // Pictures until 0.2 s after end of input (so that the server's loop, which stops at the first
  // frame after its page went, leaves early while the stop is under way), then an 'E' frame and
  // status 2; a listing for `list`.
  const dir = mkdtempSync(join(tmpdir(), 'sharecap-viewer-test-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const program = join(dir, 'program');
  writeFileSync(program, `#!/bin/sh
if [ "$1" = list ]; then echo '{"displays":[],"windows":[]}'; exit 0; fi
echo STARTED >&2
(while :; do printf 'V\\000\\000\\000\\003abc'; sleep 0.01; done) &
cat >/dev/null; sleep 0.2; kill $!; printf 'E\\000\\000\\000\\004oops'; exit 2
`);
  chmodSync(program, 0o755);
  const started = {};
  const url = new URL(await startServer(t, { SHARECAP_PATH: program }, started));
  for (let i = 0; i < 15; ++i) {
    await new Promise((resolve, reject) => {
      const req = request({ host: url.hostname, port: url.port, path: '/capture?kind=display&id=1' }, (res) => {
        res.once('data', () => {
          req.destroy();
          resolve();
        });
      });
      req.on('error', (error) => (error.code === 'ECONNRESET' ? resolve() : reject(error)));
      req.end();
    });
  }
  await sleep(1500); // the children's stops fail meanwhile
  assert.equal(started.server.exitCode, null, 'the server is still running');
  assert.equal((await get(url, '/list')).status, 200);
});

test('the page shows a failure, a refreshed listing and a server that is gone', { timeout: 60000 }, async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'sharecap-viewer-test-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const scenario = join(dir, 'scenario.json');
  const failure = { domain: 'sim', code: 1, description: 'La capture a échoué.' };
  writeFileSync(scenario, JSON.stringify({ stream: { stopWithError: { afterFrames: 20, error: failure } } }));
  const started = {};
  const url = await startServer(t, { SHARECAP_SIM_SCENARIO: scenario }, started);
  const devtools = await startBrowser(t);
  const { evaluate, waitFor, click } = await openPage(devtools, url);
  const status = "[document.getElementById('status').textContent, document.getElementById('status').className]";
  await waitFor("document.querySelectorAll('nav div button').length === 5", 'the listing');

  await click('#displays button');
  await waitFor('window.viewer.error !== null', 'the failure');
  await sleep(500); // pictures still being decoded do not overwrite it
  assert.deepEqual(await evaluate(status), ['La capture a échoué.', 'failed']);
  assert.ok((await evaluate('window.viewer.pictures')) >= 1);

  // The windows are gone: the listing, refreshed, says so.
  writeFileSync(scenario, JSON.stringify({ windows: [] }));
  const listings = await evaluate('window.viewer.listings');
  await click('#refresh');
  await waitFor(`window.viewer.listings > ${listings}`, 'a new listing');
  assert.equal(await evaluate("document.querySelectorAll('#windows button').length"), 0);
  assert.equal(await evaluate("document.querySelectorAll('#displays button').length"), 2);

  await click('#displays button');
  await waitFor('window.viewer.error === null && window.viewer.pictures >= 25', 'a running capture');
  started.server.kill('SIGKILL');
  await waitFor('window.viewer.error !== null', 'the server gone');
  const [text, className] = await evaluate(status);
  assert.match(text, /^The viewer's server is gone/);
  assert.equal(className, 'failed');
});
