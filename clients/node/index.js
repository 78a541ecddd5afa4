// The parent's side of sharecap: start the program as a child, read its listing or its frames,
// and stop it. Nothing here throws into the parent's event loop: every failure is a rejection, an
// 'error' event to a listener, or an iteration's throw, and every wait ends with the child's end
// or a timeout, whatever descendants of the child do with its pipes.
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { accessSync, constants, statSync } from 'node:fs';
import { posix, win32 } from 'node:path';
import { PassThrough } from 'node:stream';

import { FrameReader, frameLimits } from './frames.js';

// How long stop() waits after closing standard input before it sends SIGTERM: the program ends
// within 2 s of end-of-file by itself, so this is reached only by a child that is stuck.
const STOP_GRACE_MS = 3000;
// And after SIGTERM, before SIGKILL: a child that ignores SIGTERM is not waited for forever.
const TERM_GRACE_MS = 2000;
// How long the child's pipes are still read once it has exited: what it wrote is there at once,
// and a descendant that keeps them open is not waited for.
const DRAIN_MS = 1000;
// Standard error carries "STARTED" and, on an internal fault, one line; only its end is kept.
const STDERR_LIMIT = 16 * 1024;
// A listing is one line of JSON; far longer than any desktop's is no listing.
const LISTING_LIMIT = 16 * 1024 * 1024;
// A failed query's line is one short message; more than this is kept no longer.
const TEXT_LIMIT = 64 * 1024;

// What a parent can act on, from the program's own texts (which stay the message): each code's
// texts, whole or as a prefix ending in a space, quote or colon, from every backend.
const CODES = [
  ['PERMISSION_DENIED', ['PERMISSION_DENIED']],
  ['WINDOW_GONE', ['La finestra non è più disponibile', 'The window is no longer available']],
  ['NO_DISPLAY', ['Nessuno schermo disponibile', 'No X display:', 'Cannot open X display "',
    'X display "', 'Lost the connection to X display "',
    'cannot connect to the Wayland compositor', 'the Wayland compositor did not answer']],
  ['SOUND_UNAVAILABLE', ['Connection refused', 'Connection terminated', 'Timeout',
    'Invalid server', 'No such entity']],
];
// "Display N of X display ... is not there" or "... is no longer available" (on Windows without
// the X display), or Windows' display that no graphics adapter drives any more.
const DISPLAY_GONE = new RegExp(
  '^(Display [0-9]+( of X display ".*")? is (not there|no longer available)' +
    '|No graphics adapter drives the display)$',
  's',
);

// The code of a message of the program: PERMISSION_DENIED (screen recording refused),
// WINDOW_GONE (no such window, or it was closed), DISPLAY_GONE (the captured monitor was
// removed), NO_DISPLAY (no display to capture, or its server cannot be reached),
// SOUND_UNAVAILABLE (no sound server, or it went away), else ERROR.
export function errorCode(text) {
  if (DISPLAY_GONE.test(text)) return 'DISPLAY_GONE';
  for (const [code, texts] of CODES) {
    if (texts.some((known) => text === known || (text.startsWith(known) &&
      (/[ :"]$/.test(known) || text[known.length] === ' ')))) {
      return code;
    }
  }
  return 'ERROR';
}

// A failure of the program or of the child. `code` is one of errorCode's, or PROGRAM_FAILED when
// the child ended in a way it never does by itself (a signal nobody sent, a status without a
// message, output that is no frame stream or listing), or TIMEOUT for a listing that never came;
// the message is the program's own text (an 'E' frame's message, the failed query's line without
// its "ERROR "), or what happened to the child.
export class SharecapError extends Error {
  constructor(message, { code = 'ERROR', status = null, signal = null } = {}) {
    super(message);
    this.name = 'SharecapError';
    this.code = code;
    // The child's exit status or the signal that ended it, where known when this was made.
    this.status = status;
    this.signal = signal;
  }
}

// Whether `file` is a program that can be run: a file, executable where files have that right.
function isProgramFile(file) {
  try {
    if (!statSync(file).isFile()) return false;
    if (process.platform !== 'win32') accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// The program to run: the `path` option, else SHARECAP_PATH (of this process's environment),
// else the first `sharecap` (on Windows `sharecap.exe`) in a folder of the child's PATH
// (options.env's, else this process's; where that environment has none, /usr/bin:/bin as the
// system's own search takes them, or on Windows this process's PATH); null when there is none.
// Only absolute folders are searched: the system's own search by a bare name would try the
// current folder first on Windows (and an empty or relative entry of PATH there on POSIX), where
// anyone may have left a program.
// `system` ({platform, env, isFile}) stands for this machine in tests.
export function findProgram(options = {}, system = {}) {
  const { platform = process.platform, env = process.env, isFile = isProgramFile } = system;
  if (options.path) return options.path;
  if (env.SHARECAP_PATH) return env.SHARECAP_PATH;
  const childEnv = options.env ?? env;
  const windows = platform === 'win32';
  // Windows' variable names have no case: Path is the usual spelling there.
  const pathOf = (vars) =>
    vars[windows ? Object.keys(vars).find((name) => name.toUpperCase() === 'PATH') : 'PATH'];
  const search = pathOf(childEnv) ?? (windows ? pathOf(env) : '/usr/bin:/bin');
  const folders = (search ?? '').split(windows ? ';' : ':');
  for (const entry of folders) {
    // Windows allows an entry in quotes (a file name never holds one).
    const folder = windows ? entry.replaceAll('"', '') : entry;
    const absolute = windows ? /^([A-Za-z]:[\\/]|[\\/]{2})/.test(folder) : folder.startsWith('/');
    if (!absolute) continue;
    const file = windows ? win32.join(folder, 'sharecap.exe') : posix.join(folder, 'sharecap');
    if (isFile(file)) return file;
  }
  return null;
}

// The child that runs the program (found by findProgram, started directly, never through a shell),
// or, when there is no program, one that fails as spawn does for a file that is not there.
function startChild(options, args, stdin) {
  const program = findProgram(options);
  if (program !== null) {
    return spawn(program, args, { env: options.env ?? process.env, stdio: [stdin, 'pipe', 'pipe'] });
  }
  const name = process.platform === 'win32' ? 'sharecap.exe' : 'sharecap';
  const child = new EventEmitter();
  Object.assign(child, {
    pid: undefined,
    exitCode: null,
    signalCode: null,
    stdin: stdin === 'pipe' ? new PassThrough() : null,
    stdout: new PassThrough(),
    stderr: new PassThrough(),
    kill: () => false,
  });
  process.nextTick(() => {
    const error = new Error(`spawn ${name} ENOENT`);
    Object.assign(error, { code: 'ENOENT', syscall: `spawn ${name}`, path: name, spawnargs: args });
    child.emit('error', error);
    child.emit('close', null, null);
  });
  return child;
}

// The error of the line printed instead of frames or a listing; null for a line that is neither
// "PERMISSION_DENIED" nor "ERROR ...".
function lineError(line, status) {
  if (line === 'PERMISSION_DENIED') return new SharecapError(line, { code: line, status });
  if (line === 'ERROR' || line.startsWith('ERROR ')) {
    const text = line.slice(6);
    return new SharecapError(text, { code: errorCode(text), status });
  }
  return null;
}

// What happened to a child that ended without a message of its own, with its last line on
// standard error (not STARTED, which is no last word).
function endError(status, signal, stderr) {
  const how = signal ? `was ended by ${signal}` : `exited with status ${status}`;
  const lines = stderr.split('\n').filter((line) => line.length > 0 && line !== 'STARTED');
  const said = lines.length > 0 ? `: ${lines[lines.length - 1]}` : '';
  return new SharecapError(`sharecap ${how}${said}`, { code: 'PROGRAM_FAILED', status, signal });
}

// What a child wrote that is neither frames nor its error line, shown short and quoted.
function strayError(text, status, signal) {
  const shown = JSON.stringify(text.slice(0, 64));
  return new SharecapError(`sharecap wrote neither frames nor an error line: ${shown}`, {
    code: 'PROGRAM_FAILED', status, signal,
  });
}

function abortError(signal) {
  const error = new Error('The operation was aborted', { cause: signal.reason });
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

// Calls `done(status, signal)` once the child has exited and its pipes are read: when they close,
// or DRAIN_MS after the exit when a descendant holds them. The pipes are let go then.
function whenEnded(child, done) {
  let exit = null;
  let timer = null;
  let finished = false;
  const finish = () => {
    if (finished) return;
    finished = true;
    clearTimeout(timer);
    child.stdout?.destroy();
    child.stderr?.destroy();
    done(exit?.status ?? null, exit?.signal ?? null);
  };
  child.on('exit', (status, signal) => {
    exit = { status, signal };
    timer = setTimeout(finish, DRAIN_MS);
  });
  child.on('close', (status, signal) => {
    exit ??= { status, signal };
    finish();
  });
}

// Keeps the end of a text stream, STDERR_LIMIT characters at most.
function tailOf(stream, onText = () => {}) {
  const tail = { text: '' };
  stream.setEncoding('utf8');
  stream.on('data', (text) => {
    tail.text = (tail.text + text).slice(-STDERR_LIMIT);
    onText(tail.text);
  });
  stream.on('error', () => {});
  return tail;
}

// Lists what can be captured: resolves to {displays, windows}, rejects with a SharecapError when
// the content query fails (or the child ends otherwise), or with the spawn error when the program
// cannot be started. `timeout` (ms) and `signal` (an AbortSignal) end a listing that never comes:
// the child is killed and the promise rejects at once.
export function list(options = {}) {
  return new Promise((resolve, reject) => {
    const out = [];
    let size = 0;
    let timer = null;
    let settled = false;
    let child;
    const settle = (error, listing) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      options.signal?.removeEventListener('abort', onAbort);
      if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      child?.stdout?.destroy();
      child?.stderr?.destroy();
      if (error) reject(error);
      else resolve(listing);
    };
    const onAbort = () => settle(abortError(options.signal));
    if (options.signal?.aborted) return settle(abortError(options.signal));
    try {
      child = startChild(options, ['list'], 'ignore');
    } catch (error) {
      return settle(error);
    }
    options.signal?.addEventListener('abort', onAbort);
    if (options.timeout !== undefined) {
      timer = setTimeout(() => {
        settle(new SharecapError(`sharecap list gave no listing in ${options.timeout} ms`, {
          code: 'TIMEOUT',
        }));
      }, options.timeout);
    }
    child.on('error', (error) => {
      if (child.pid === undefined) settle(error); // it could not be started
    });
    child.stdout.on('data', (chunk) => {
      size += chunk.length;
      if (size <= LISTING_LIMIT) return out.push(chunk);
      settle(new SharecapError(`sharecap list printed more than ${LISTING_LIMIT} bytes`, {
        code: 'PROGRAM_FAILED',
      }));
    });
    const stderr = tailOf(child.stderr);
    whenEnded(child, (status, signal) => {
      if (child.pid === undefined) return;
      const text = Buffer.concat(out).toString('utf8');
      if (status === 0) {
        try {
          const listing = JSON.parse(text);
          if (Array.isArray(listing?.displays) && Array.isArray(listing?.windows)) {
            return settle(null, { displays: listing.displays, windows: listing.windows });
          }
        } catch {
          // reported below
        }
        return settle(new SharecapError('sharecap list printed no listing', {
          code: 'PROGRAM_FAILED', status,
        }));
      }
      const said = signal ? null : lineError(text.slice(0, TEXT_LIMIT).split('\n')[0], status);
      settle(said ?? endError(status, signal, stderr.text));
    });
  });
}

function checkInteger(name, value, min, max) {
  if (!Number.isSafeInteger(value) || value < min || value > max) {
    throw new TypeError(`sharecap: ${name} must be an integer from ${min} to ${max}`);
  }
}

// One capture in a child process. Events, in the order they can come:
// - 'started': the capture runs (the child wrote STARTED; pictures may come before it).
// - 'picture' (Buffer): one JPEG. 'audio' (Buffer): 16-bit little-endian stereo PCM at 48 kHz.
// - 'error' (SharecapError, or the spawn error): the capture failed to start or failed while it
//   ran. At most one; no picture or sound is emitted after it. Emitted only to a listener: with
//   none it is never thrown, only kept in `error` (and thrown by a loop that had not seen it).
// - 'end' (status, signal): the child has ended and its output is read. Always the last event.
// Standard output is read as fast as it comes whatever the listeners do, so the child is never
// held up by this process. The object is also an async iterable of {kind, data} frames.
export class Capture extends EventEmitter {
  #child;
  #reader;
  #keepPictures;
  #stderr;
  #started = false;
  #error = null;
  #errorThrown = false; // a loop has thrown the error
  #stopping = null;
  #ourSignal = false;
  #ended;
  #result = null;

  constructor(options) {
    super();
    const { kind, id, fps = 30, maxWidth = 1920, audio = false, keepPictures } = options;
    if (kind !== 'display' && kind !== 'window') {
      throw new TypeError("sharecap: kind must be 'display' or 'window'");
    }
    checkInteger('id', id, 0, 0xffffffff);
    checkInteger('fps', fps, Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER);
    checkInteger('maxWidth', maxWidth, Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER);
    if (typeof audio !== 'boolean') throw new TypeError('sharecap: audio must be true or false');
    if (keepPictures !== undefined) checkInteger('keepPictures', keepPictures, 1, 2 ** 31);
    this.#keepPictures = keepPictures;

    const args = ['capture', kind, String(id), String(fps), String(maxWidth), audio ? '1' : '0'];
    this.#child = startChild(options, args, 'pipe');
    this.#ended = new Promise((resolve) => {
      whenEnded(this.#child, (status, signal) => resolve(this.#end(status, signal)));
    });
    this.#child.on('error', (error) => {
      // Only a failed spawn or a failed kill come here; a kill of a child that is gone is no news.
      if (this.#child.pid === undefined) this.#fail(error);
    });
    // Writing is never done, but closing a pipe whose reader is gone reports EPIPE.
    this.#child.stdin.on('error', () => {});
    this.#child.stdout.on('error', () => {});
    this.#reader = new FrameReader((frameKind, payload) => this.#frame(frameKind, payload),
      frameLimits(maxWidth));
    this.#child.stdout.on('data', (chunk) => {
      this.#reader.push(chunk);
      if (this.#reader.mode === 'corrupt' && !this.#error) {
        // No frame of sharecap's: nothing more is read from it, and it is stopped.
        this.#fail(new SharecapError(this.#reader.why, { code: 'PROGRAM_FAILED' }));
        this.stop();
      }
    });
    this.#stderr = tailOf(this.#child.stderr, (text) => {
      if (!this.#started && text.includes('STARTED\n')) {
        this.#started = true;
        this.emit('started');
      }
    });
  }

  // The child's process id (undefined when it could not be started).
  get pid() {
    return this.#child.pid;
  }

  // Whether the child has said that the capture runs.
  get started() {
    return this.#started;
  }

  // The capture's failure, once there is one (else null).
  get error() {
    return this.#error;
  }

  // Ends the capture gracefully: closes the child's standard input, which makes it stop within
  // 2 s; a child still there after 3 s gets SIGTERM (and SIGKILL 2 s later). Resolves to
  // {status, signal} once the child has ended, never rejects; every call returns the same promise.
  stop() {
    if (this.#stopping) return this.#stopping;
    this.#child.stdin.end();
    let timer = null;
    if (this.#result === null && this.#child.pid !== undefined) {
      timer = setTimeout(() => {
        this.#ourSignal = true;
        this.#child.kill('SIGTERM');
        timer = setTimeout(() => this.#child.kill('SIGKILL'), TERM_GRACE_MS);
      }, STOP_GRACE_MS);
    }
    this.#stopping = this.#ended.then((result) => {
      clearTimeout(timer);
      return result;
    });
    return this.#stopping;
  }

  // Frames as {kind: 'picture' | 'audio', data: Buffer}, from the moment the iteration begins to
  // the end of the capture; a failure is thrown after the frames that came before it, and by a
  // loop begun after the failure, unless another loop threw it already. With the `keepPictures`
  // option only that many of the newest pictures wait for a slow loop (older ones are dropped,
  // sound never is). Leaving the loop early stops the capture.
  [Symbol.asyncIterator]() {
    const queue = [];
    let waiting = null; // the pending next() of a loop that caught up
    let failed = this.#error !== null;
    let done = this.#result !== null;
    let pictures = 0;
    const wake = () => {
      if (!waiting) return;
      const resolve = waiting;
      waiting = null;
      resolve();
    };
    const onPicture = (data) => {
      if (this.#keepPictures !== undefined && pictures >= this.#keepPictures) {
        queue.splice(
          queue.findIndex((frame) => frame.kind === 'picture'),
          1,
        );
        --pictures;
      }
      queue.push({ kind: 'picture', data });
      ++pictures;
      wake();
    };
    const onAudio = (data) => {
      queue.push({ kind: 'audio', data });
      wake();
    };
    const onError = () => {
      failed = true;
      wake();
    };
    const onEnd = () => {
      done = true;
      wake();
    };
    const detach = () => {
      this.off('picture', onPicture).off('audio', onAudio).off('error', onError).off('end', onEnd);
    };
    this.on('picture', onPicture).on('audio', onAudio).on('error', onError).on('end', onEnd);
    return {
      next: async () => {
        while (queue.length === 0 && !failed && !done) {
          await new Promise((resolve) => {
            waiting = resolve;
          });
        }
        if (queue.length > 0) {
          const frame = queue.shift();
          if (frame.kind === 'picture') --pictures;
          return { value: frame, done: false };
        }
        detach();
        done = true;
        if (failed && !this.#errorThrown) {
          failed = false;
          this.#errorThrown = true;
          throw this.#error;
        }
        return { value: undefined, done: true };
      },
      return: async () => {
        detach();
        queue.length = 0;
        done = true;
        await this.stop();
        return { value: undefined, done: true };
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }

  #frame(kind, payload) {
    if (this.#error) return; // stragglers from another thread of the child after its 'E'
    if (kind === 'error') {
      const text = payload.toString('utf8');
      this.#fail(new SharecapError(text, { code: errorCode(text) }));
    } else {
      this.emit(kind, payload);
    }
  }

  #fail(error) {
    if (this.#error) return;
    this.#error = error;
    if (this.listenerCount('error') > 0) this.emit('error', error);
  }

  #end(status, signal) {
    if (this.#child.pid === undefined) status = null; // never started: no status of its own
    this.#result = { status, signal };
    if (this.#error instanceof SharecapError && this.#error.status === null) {
      this.#error.status = status; // an 'E' frame comes before its exit status
      this.#error.signal ??= signal;
    }
    if (!this.#error && this.#child.pid !== undefined) {
      const line = this.#reader.text();
      if (line !== null) {
        this.#fail(lineError(line, status) ?? strayError(line, status, signal));
      } else if ((status ?? 0) !== 0 || (signal && !this.#ourSignal)) {
        this.#fail(endError(status, signal, this.#stderr.text));
      }
    }
    this.emit('end', status, signal);
    return this.#result;
  }
}

// Starts a capture: {kind: 'display' | 'window', id, fps = 30, maxWidth = 1920, audio = false},
// with the program options `path` and `env`, and `keepPictures` for a slow iterating consumer.
// Throws a TypeError for values the program would refuse.
export function capture(options) {
  return new Capture(options);
}
