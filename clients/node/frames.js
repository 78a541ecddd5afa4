// Reads what a sharecap child writes on standard output: either frames (a kind byte, a 32-bit
// big-endian payload length, the payload) or, when its content query failed, one text line.

const HEADER_BYTES = 5;
const KINDS = new Map([
  [0x56, 'picture'], // 'V': one JPEG
  [0x41, 'audio'], // 'A': 16-bit stereo PCM at 48 kHz
  [0x45, 'error'], // 'E': a UTF-8 message, the last frame the child means to write
]);
// A failed content query prints "PERMISSION_DENIED" or "ERROR ..." instead of frames. The second
// begins with the byte of an 'E' frame, but its "RROR" would be a length of about 1.4 GB, which no
// error message has: those five bytes at the start mean a text line.
const ERROR_LINE = Buffer.from('ERROR');
// A text line is one short message; more than this is kept no longer.
const TEXT_LIMIT = 64 * 1024;
const NAMES = { picture: 'a picture', audio: 'a sound', error: 'an error' };
// libjpeg's largest side, which no picture passes.
const JPEG_MAX_SIDE = 65500;

// The longest payload of each kind that sharecap writes for a capture at most `maxWidth` wide:
// - a picture is at most `maxWidth` (at least 2) and 65500 pixels wide and 65500 high, and its
//   JPEG at most the encoder's worst case for that size (both sides padded to 16, 3 bytes a pixel
//   and 2 KiB of headers), which the encoder never lets pass 2^31 - 1 bytes;
// - a sound block holds 10 ms on the sound server and about 20 ms from ScreenCaptureKit; 4 MiB
//   (over 20 s of sound) is far above either;
// - an error message is a line of text: the service's description, the text limit above.
// A header that announces more than its kind's limit is no frame of sharecap's.
export function frameLimits(maxWidth) {
  const padded = (side) => Math.ceil(side / 16) * 16;
  const width = Math.min(Math.max(maxWidth, 2), JPEG_MAX_SIDE);
  return {
    picture: Math.min(padded(width) * padded(JPEG_MAX_SIDE) * 3 + 2048, 2 ** 31 - 1),
    audio: 4 * 1024 * 1024,
    error: TEXT_LIMIT,
  };
}

export class FrameReader {
  #chunks = [];
  #size = 0;
  #mode = 'start'; // 'start', 'frames', 'text' or 'corrupt'
  #why = null;
  #kind = null; // the kind of the frame whose payload is awaited
  #need = HEADER_BYTES;
  #limits;

  // `onFrame(kind, payload)` is called for each whole frame, in order; `kind` is 'picture',
  // 'audio' or 'error', and `payload` a Buffer that may share memory with the chunks pushed.
  // `limits` ({picture, audio, error}, bytes) are the longest payloads taken (see frameLimits).
  constructor(onFrame, limits = frameLimits(JPEG_MAX_SIDE)) {
    this.onFrame = onFrame;
    this.#limits = limits;
  }

  // 'frames' once a frame header was read, 'text' for a text line, 'corrupt' after a header of an
  // unknown kind or too long a payload (nothing more is kept then), 'start' before five bytes came.
  get mode() {
    return this.#mode;
  }

  // Why the stream is corrupt, for people; null while it is not.
  get why() {
    return this.#why;
  }

  push(chunk) {
    if (this.#mode === 'corrupt') return;
    if (this.#mode === 'text') {
      if (this.#size < TEXT_LIMIT) this.#append(chunk);
      return;
    }
    this.#append(chunk);
    while (this.#size >= this.#need) {
      const bytes = this.#take(this.#need);
      if (this.#kind === null) {
        if (this.#mode === 'start') {
          this.#mode = 'frames';
          if (!KINDS.has(bytes[0]) || bytes.equals(ERROR_LINE)) {
            this.#mode = 'text';
            this.#chunks.unshift(bytes);
            this.#size += bytes.length;
            return;
          }
        }
        const kind = KINDS.get(bytes[0]);
        const length = bytes.readUInt32BE(1);
        if (kind === undefined) return this.#corrupt(`a frame of the unknown kind ${bytes[0]}`);
        if (length > this.#limits[kind]) {
          return this.#corrupt(`${NAMES[kind]} frame of ${length} bytes, more than it ever writes`);
        }
        this.#kind = kind;
        this.#need = length;
        if (this.#need > 0) continue;
        this.#deliver(Buffer.alloc(0));
      } else {
        this.#deliver(bytes);
      }
    }
  }

  // The text line that the child printed instead of frames, without its line feed; null when it
  // wrote frames or nothing. A frame cut short at the end is left out, as the end of the stream.
  text() {
    if (this.#mode === 'start' && this.#size > 0) {
      // Fewer bytes than a frame header: a text line unless they begin one.
      const head = Buffer.concat(this.#chunks);
      if (!KINDS.has(head[0]) || ERROR_LINE.subarray(0, head.length).equals(head)) {
        this.#mode = 'text';
      }
    }
    if (this.#mode !== 'text') return null;
    const text = Buffer.concat(this.#chunks).subarray(0, TEXT_LIMIT).toString('utf8');
    const end = text.indexOf('\n');
    return end < 0 ? text : text.slice(0, end);
  }

  #corrupt(why) {
    this.#mode = 'corrupt';
    this.#why = `sharecap wrote ${why}`;
    this.#chunks = [];
    this.#size = 0;
  }

  #deliver(payload) {
    const kind = this.#kind;
    this.#kind = null;
    this.#need = HEADER_BYTES;
    this.onFrame(kind, payload);
  }

  #append(chunk) {
    if (chunk.length === 0) return;
    this.#chunks.push(chunk);
    this.#size += chunk.length;
  }

  // The next `n` bytes (n <= #size): a view into the first chunk when it holds them all, else
  // one copy of the pieces, so that a large picture is joined once however many reads it took.
  #take(n) {
    this.#size -= n;
    const first = this.#chunks[0];
    if (first.length >= n) {
      if (first.length === n) this.#chunks.shift();
      else this.#chunks[0] = first.subarray(n);
      return first.subarray(0, n);
    }
    const out = Buffer.allocUnsafe(n);
    let filled = 0;
    while (filled < n) {
      const chunk = this.#chunks[0];
      const part = Math.min(chunk.length, n - filled);
      chunk.copy(out, filled, 0, part);
      filled += part;
      if (part === chunk.length) this.#chunks.shift();
      else this.#chunks[0] = chunk.subarray(part);
    }
    return out;
  }
}
