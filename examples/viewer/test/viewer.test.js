// The viewer in a real headless browser against the simulated program: the listing shows, a
// click on a display starts its capture, and pictures arrive, change and are drawn, with sound.
// Chromium is driven over its DevTools protocol on a pipe (--remote-debugging-pipe), so the test
// needs nothing beyond Node and the browser.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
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

async function startServer(t) {
  const server = spawn(process.execPath, [serverScript, '--port', '0', '--fps', '30'], {
    env: { ...process.env, SHARECAP_PATH: sim },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => server.kill('SIGTERM'));
  server.stdout.setEncoding('utf8');
  let out = '';
  for await (const text of server.stdout) {
    out += text;
    const found = out.match(/viewer: (http:\S+)/);
    if (found) return found[1];
  }
  throw new Error(`the viewer's server did not start: ${out}`);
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

test('the viewer shows a display live with its sound', { timeout: 60000 }, async (t) => {
  const url = await startServer(t);
  const devtools = await startBrowser(t);
  const { targetId } = await devtools.send('Target.createTarget', { url });
  const { sessionId } = await devtools.send('Target.attachToTarget', { targetId, flatten: true });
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

  await waitFor("document.querySelectorAll('nav button').length === 5", 'the listing');
  const labels = await evaluate("[...document.querySelectorAll('nav button')].map(b => b.textContent)");
  assert.deepEqual(labels.slice(0, 2), ['Display 1 (1920 × 1080)', 'Display 2 (1280 × 800)']);

  // A person's click on the first display (a user gesture, which lets the page start its sound).
  const box = await evaluate(
    "(() => { const r = document.querySelector('nav button').getBoundingClientRect();" +
      ' return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()',
  );
  for (const type of ['mousePressed', 'mouseReleased']) {
    await devtools.send(
      'Input.dispatchMouseEvent',
      { type, x: box.x, y: box.y, button: 'left', clickCount: 1 },
      sessionId,
    );
  }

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
    const { data } = await devtools.send('Page.captureScreenshot', { format: 'png' }, sessionId);
    writeFileSync(process.env.SHARECAP_VIEWER_SCREENSHOT, Buffer.from(data, 'base64'));
  }
  const state = await evaluate('window.viewer');
  assert.equal(state.error, null);
  assert.equal(state.audioState, 'running');
});

test('the server answers only its own address, and passes on only what it checked', { timeout: 30000 }, async (t) => {
  const url = new URL(await startServer(t));
  const get = async (path, host = url.host) => {
    return new Promise((resolve, reject) => {
      const req = request({ host: url.hostname, port: url.port, path, headers: { host } }, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (text) => (body += text));
        res.on('end', () => resolve({ status: res.statusCode, body }));
      });
      req.on('error', reject);
      req.end();
    });
  };
  assert.equal((await get('/list', 'attacker.example:80')).status, 421);
  assert.equal((await get('/', `attacker.example:${url.port}`)).status, 421);
  const listing = await get('/list', `localhost:${url.port}`);
  assert.equal(listing.status, 200);
  assert.equal(JSON.parse(listing.body).displays.length, 2);
  for (const query of ['kind=screen&id=1', 'kind=display&id=-1', 'kind=display', 'id=1',
    'kind=display&id=0x10']) {
    const answer = await get(`/capture?${query}`);
    assert.equal(answer.status, 400, query);
  }
});
