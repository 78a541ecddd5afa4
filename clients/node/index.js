// The parent's side of sharecap: start the program as a child, read its listing or its frames,
// and stop it.
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';

import { FrameReader } from './frames.js';

// How long stop() waits after closing standard input before it sends SIGTERM: the program ends
// within 2 s of end-of-file by itself, so this is reached only by a child that is stuck.
const STOP_GRACE_MS = 3000;
// And after SIGTERM, before SIGKILL: a child that ignores SIGTERM is not waited for forever.
const TERM_GRACE_MS = 2000;
// Standard error carries "STARTED" and, on an internal fault, one line; only its end is kept.
const STDERR_LIMIT = 16 * 1024;

// A failure reported by the program: `code` is 'PERMISSION_DENIED' when screen recording was
// refused, else 'ERROR'; the message is the program's own text ("PERMISSION_DENIED", "ERROR ..."
// or an 'E' frame's message) or, when the child ended without one, what happened to it.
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

// The program to run: the `path` option, else SHARECAP_PATH, else `sharecap` on PATH. It is
// started directly, never through a shell.
function programPath(options) {
  return options.path || process.env.SHARECAP_PATH || 'sharecap';
}

function codeOf(text) {
  return text === 'PERMISSION_DENIED' ? 'PERMISSION_DENIED' : 'ERROR';
}

function lastLine(text) {
  const lines = text.split('\n').filter((line) => line.length > 0);
  return lines.length > 0 ? lines[lines.length - 1] : '';
}

function endText(status, signal, stderr) {
  const how = signal ? `was ended by ${signal}` : `exited with status ${status}`;
  const said = lastLine(stderr);
  return said ? `sharecap ${how}: ${said}` : `sharecap ${how}`;
}

// Lists what can be captured: resolves to {displays, windows}, rejects with a SharecapError when
// the content query fails (or the child ends otherwise), or with the spawn error when the program
// cannot be started. `timeout` (ms) and `signal` (an AbortSignal) end a listing that never comes.
export function list(options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(programPath(options), ['list'], {
      env: options.env ?? process.env,
      stdio: ['ignore', 'pipe', 'pipe'],
      signal: options.signal,
    });
    const out = [];
    let err = '';
    let spawnError = null;
    let timedOut = false;
    const timer =
      options.timeout === undefined
        ? null
        : setTimeout(() => {
            timedOut = true;
            child.kill('SIGKILL');
          }, options.timeout);
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      err = (err + text).slice(-STDERR_LIMIT);
    });
    child.on('error', (error) => {
      spawnError ??= error;
    });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      if (spawnError && child.pid === undefined) return reject(spawnError);
      if (timedOut) {
        return reject(new SharecapError(`sharecap list gave no listing in ${options.timeout} ms`));
      }
      const text = Buffer.concat(out).toString('utf8');
      if (status === 0) {
        try {
          const listing = JSON.parse(text);
          if (Array.isArray(listing?.displays) && Array.isArray(listing?.windows)) {
            return resolve({ displays: listing.displays, windows: listing.windows });
          }
        } catch {
          // reported below
        }
        return reject(new SharecapError('sharecap list printed no listing', { status }));
      }
      if (spawnError) return reject(spawnError); // the abort signal
      const line = text.split('\n')[0];
      if (line && !signal) return reject(new SharecapError(line, { code: codeOf(line), status }));
      reject(new SharecapError(endText(status, signal, err), { status, signal }));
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
//   ran. At most one; no picture or sound is emitted after it.
// - 'end' (status, signal): the child has ended and its output is read. Always the last event.
// Standard output is read as fast as it comes whatever the listeners do, so the child is never
// held up by this process. The object is also an async iterable of {kind, data} frames.
export class Capture extends EventEmitter {
  #child;
  #reader;
  #keepPictures;
  #stderr = '';
  #started = false;
  #failed = false;
  #error = null;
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
    this.#child = spawn(programPath(options), args, {
      env: options.env ?? process.env,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.#ended = new Promise((resolve) => {
      this.#child.on('close', (status, signal) => resolve(this.#end(status, signal)));
    });
    this.#child.on('error', (error) => {
      // Only a failed spawn or a failed kill come here; a kill of a child that is gone is no news.
      if (this.#child.pid === undefined) this.#fail(error);
    });
    // Writing is never done, but closing a pipe whose reader is gone reports EPIPE.
    this.#child.stdin.on('error', () => {});
    this.#reader = new FrameReader((frameKind, payload) => this.#frame(frameKind, payload));
    this.#child.stdout.on('data', (chunk) => this.#reader.push(chunk));
    this.#child.stderr.setEncoding('utf8');
    this.#child.stderr.on('data', (text) => this.#stderrText(text));
  }

  // The child's process id (undefined when it could not be started).
  get pid() {
    return this.#child.pid;
  }

  // Whether the child has said that the capture runs.
  get started() {
    return this.#started;
  }

  // Ends the capture gracefully: closes the child's standard input, which makes it stop within
  // 2 s; a child still there after 3 s gets SIGTERM (and SIGKILL 2 s later). Resolves to
  // {status, signal} once the child has ended; every call returns the same promise.
  stop() {
    if (this.#stopping) return this.#stopping;
    this.#child.stdin.end();
    let timer = null;
    if (this.#result === null) {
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
  // the end of the capture; a failure is thrown after the frames that came before it. With the
  // `keepPictures` option only that many of the newest pictures wait for a slow loop (older ones
  // are dropped, sound never is). Leaving the loop early stops the capture.
  [Symbol.asyncIterator]() {
    const queue = [];
    let waiting = null; // the pending next() of a loop that caught up
    let failure = null;
    let done = false;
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
    const onError = (error) => {
      failure = error;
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
    if (this.#result !== null) done = true;
    return {
      next: async () => {
        while (queue.length === 0 && !failure && !done) {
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
        if (failure) {
          const error = failure;
          failure = null;
          done = true;
          throw error;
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
    if (this.#failed) return; // stragglers from another thread of the child after its 'E'
    if (kind === 'error') {
      const text = payload.toString('utf8');
      this.#fail(new SharecapError(text, { code: codeOf(text) }));
    } else {
      this.emit(kind, payload);
    }
  }

  #stderrText(text) {
    this.#stderr = (this.#stderr + text).slice(-STDERR_LIMIT);
    if (!this.#started && this.#stderr.includes('STARTED\n')) {
      this.#started = true;
      this.emit('started');
    }
  }

  #fail(error) {
    if (this.#failed) return;
    this.#failed = true;
    this.#error = error;
    this.emit('error', error);
  }

  #end(status, signal) {
    if (this.#child.pid === undefined) status = null; // never started: no status of its own
    this.#result = { status, signal };
    if (this.#error instanceof SharecapError && this.#error.status === null) {
      this.#error.status = status; // an 'E' frame comes before its exit status
    }
    if (!this.#failed) {
      const line = this.#reader.text();
      if (line) {
        this.#fail(new SharecapError(line, { code: codeOf(line), status }));
      } else if (this.#reader.mode === 'corrupt') {
        this.#fail(new SharecapError('sharecap wrote a corrupt frame stream', { status, signal }));
      } else if (this.#child.pid !== undefined && (status ?? 0) !== 0) {
        this.#fail(new SharecapError(endText(status, signal, this.#stderr), { status }));
      } else if (signal && !this.#ourSignal) {
        this.#fail(new SharecapError(endText(status, signal, this.#stderr), { signal }));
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
