// A live viewer of a display or a window, on the Node client: serves a page with the listing to
// choose from, and streams the chosen capture to it with its sound.
//
//   node examples/viewer/server.js [--port 8080] [--host 127.0.0.1] [--fps 30] [--max-width 1280]
//
// The program is found as the client finds it (SHARECAP_PATH, else `sharecap` or `sharecap.exe`
// in a folder of PATH). The server answers only on the loopback address by default, and only
// requests whose Host is the address it listens on: a page from elsewhere that the browser sends
// here under another name (DNS rebinding) cannot read the screen. A capture starts only for a request of its own page
// (or of no page at all, such as curl's): another site's page cannot turn the capture on either.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { parseArgs } from 'node:util';

// An installed package would say `from 'sharecap'`; the example uses the client beside it.
import { capture, list } from '../../clients/node/index.js';

const { values: options } = parseArgs({
  options: {
    port: { type: 'string', default: '8080' },
    host: { type: 'string', default: '127.0.0.1' },
    fps: { type: 'string', default: '30' },
    'max-width': { type: 'string', default: '1280' },
  },
});
// Its lines are for a person; a standard output that went away is no reason to stop serving.
process.stdout.on('error', () => {});
const page = readFileSync(new URL('./index.html', import.meta.url));
const fps = Number(options.fps);
const maxWidth = Number(options['max-width']);
// A browser that reads slower than the pictures come gets the newest ones; sound is never dropped.
const KEEP_PICTURES = 2;

function header(kind, length) {
  const head = Buffer.alloc(5);
  head.write(kind, 0, 'latin1');
  head.writeUInt32BE(length, 1);
  return head;
}

function json(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8' });
  res.end(JSON.stringify(value));
}

function writeFrame(res, kind, payload) {
  res.write(header(kind, payload.length));
  return res.write(payload);
}

// Streams one capture to one browser in the program's own framing ('V' JPEG, 'A' PCM, 'E' the
// error text), so the page parses what a parent parses. The capture stops when the browser goes.
async function streamCapture(res, query) {
  const id = query.get('id') ?? '';
  let cap;
  try {
    cap = capture({
      kind: query.get('kind'),
      // Only decimal digits: Number() would take '' as 0 and '0x10' as 16.
      id: /^[0-9]{1,10}$/.test(id) ? Number(id) : NaN,
      fps,
      maxWidth,
      audio: query.get('audio') === '1',
      keepPictures: KEEP_PICTURES,
    });
  } catch (error) {
    return json(res, 400, { code: 'ERROR', message: error.message });
  }
  res.writeHead(200, { 'content-type': 'application/octet-stream', 'cache-control': 'no-store' });
  res.flushHeaders();
  res.on('close', () => cap.stop());
  console.log(`viewer: capture ${query.get('kind')} ${query.get('id')} started (pid ${cap.pid})`);
  try {
    for await (const frame of cap) {
      if (res.destroyed) break;
      if (!writeFrame(res, frame.kind === 'picture' ? 'V' : 'A', frame.data)) {
        // The browser is behind: wait until it has taken what is on its way; meanwhile the
        // client keeps only the newest pictures and every sound block.
        await new Promise((resolve) => {
          const done = () => {
            res.off('drain', done).off('close', done);
            resolve();
          };
          res.on('drain', done).on('close', done);
        });
      }
    }
  } catch (error) {
    if (!res.destroyed) writeFrame(res, 'E', Buffer.from(error.message));
  }
  const { status, signal } = await cap.stop();
  console.log(`viewer: capture ended (${signal ?? `status ${status}`})`);
  res.end();
}

// Whether a request comes from this server's own page, or from no page: a browser names the page's
// origin (Origin) or at least whether it is another site's (Sec-Fetch-Site) on every request
// that a page makes, a link or an image of another site included.
function fromOwnPage(req, origins) {
  const origin = req.headers.origin;
  if (origin !== undefined && !origins.has(origin)) return false;
  const site = req.headers['sec-fetch-site'];
  return site === undefined || site === 'same-origin' || site === 'none';
}

async function answer(req, res) {
  const { port } = server.address();
  const host = options.host.includes(':') ? `[${options.host}]` : options.host;
  const allowed = new Set([`${host}:${port}`, `localhost:${port}`]);
  if (!allowed.has(req.headers.host ?? '')) return json(res, 421, { message: 'unknown host' });
  if (req.method !== 'GET') return json(res, 405, { message: 'GET only' });
  let url;
  try {
    url = new URL(req.url, `http://${req.headers.host}`);
  } catch {
    return json(res, 400, { message: 'malformed request' });
  }
  if (url.pathname === '/') {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    return res.end(page);
  }
  if (url.pathname === '/list') {
    try {
      return json(res, 200, await list({ timeout: 10000 }));
    } catch (error) {
      return json(res, 502, { code: error.code ?? 'ERROR', message: error.message });
    }
  }
  if (url.pathname === '/capture') {
    const origins = new Set([...allowed].map((name) => `http://${name}`));
    if (!fromOwnPage(req, origins)) return json(res, 403, { message: 'not from this page' });
    return streamCapture(res, url.searchParams);
  }
  json(res, 404, { message: 'not found' });
}

// One request's failure is that request's alone: it is answered (or its stream ended), and the
// server, with every other stream, lives on.
const server = createServer((req, res) => {
  answer(req, res).catch((error) => {
    console.error(`viewer: ${req.method} ${JSON.stringify(req.url)}: ${error.message}`);
    if (!res.headersSent) json(res, 500, { message: 'internal error' });
    else res.destroy();
  });
});

server.listen(Number(options.port), options.host, () => {
  const { port } = server.address();
  const host = options.host.includes(':') ? `[${options.host}]` : options.host;
  console.log(`viewer: http://${host}:${port}/`);
});

// Ending the server closes every stream, which stops every capture, before it exits.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    server.closeAllConnections?.();
    server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 4000).unref();
  });
}
