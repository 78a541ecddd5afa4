"""What a parent reads from and passes to a sharecap child, shared by the thread and asyncio forms."""

from __future__ import annotations

import collections
import os
import signal as signals
import struct
from dataclasses import dataclass
from typing import Deque, Dict, List, Mapping, Optional, Sequence, Tuple, Union

# How long stop() waits after closing standard input before it sends SIGTERM: the program ends
# within 2 s of end-of-file by itself, so this is reached only by a child that is stuck.
STOP_GRACE_S = 3.0
# And after SIGTERM, before SIGKILL: a child that ignores SIGTERM is not waited for forever.
TERM_GRACE_S = 2.0
# Standard error carries "STARTED" and, on an internal fault, one line; only its end is kept.
STDERR_LIMIT = 16 * 1024
READ_SIZE = 64 * 1024

_HEADER = struct.Struct(">BI")
_KINDS = {0x56: "picture", 0x41: "audio", 0x45: "error"}
# A failed content query prints "PERMISSION_DENIED" or "ERROR ..." instead of frames. The second
# begins with the byte of an 'E' frame, but its "RROR" would be a length of about 1.4 GB, which no
# error message has: those five bytes at the start mean a text line.
_ERROR_LINE = b"ERROR"
# A text line is one short message; more than this is kept no longer.
_TEXT_LIMIT = 64 * 1024


@dataclass(frozen=True)
class Picture:
    """One picture of the capture: a complete baseline JPEG."""

    jpeg: bytes
    kind = "picture"


@dataclass(frozen=True)
class Audio:
    """One block of sound: interleaved stereo signed 16-bit little-endian PCM at 48 kHz."""

    pcm: bytes
    kind = "audio"


Frame = Union[Picture, Audio]


class SharecapError(Exception):
    """A failure that the program reported, or an end of the child that nobody asked for.

    ``code`` is ``"PERMISSION_DENIED"`` when screen recording was refused, else ``"ERROR"``;
    ``str(error)`` is the program's own text (``PERMISSION_DENIED``, ``ERROR ...`` or an 'E'
    frame's message) or what happened to the child. ``status`` is its exit status and ``signal``
    the signal that ended it, where known.
    """

    def __init__(
        self,
        message: str,
        code: str = "ERROR",
        status: Optional[int] = None,
        signal: Optional[signals.Signals] = None,
    ) -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.status = status
        self.signal = signal


def code_of(text: str) -> str:
    return "PERMISSION_DENIED" if text == "PERMISSION_DENIED" else "ERROR"


def program_path(path: Optional[str]) -> str:
    """The program to run: ``path``, else SHARECAP_PATH, else ``sharecap`` on PATH."""
    return path or os.environ.get("SHARECAP_PATH") or "sharecap"


def child_env(env: Optional[Mapping[str, str]]) -> Optional[Dict[str, str]]:
    return None if env is None else dict(env)


def _check_integer(name: str, value: object, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"sharecap: {name} must be an integer from {low} to {high}")
    return value


def capture_args(
    program: str, kind: str, id: int, fps: int, max_width: int, audio: bool
) -> List[str]:
    """The command line of a capture; ValueError for a value that the program would refuse."""
    if kind not in ("display", "window"):
        raise ValueError("sharecap: kind must be 'display' or 'window'")
    _check_integer("id", id, 0, 0xFFFFFFFF)
    _check_integer("fps", fps, -(2**63), 2**63 - 1)
    _check_integer("max_width", max_width, -(2**63), 2**63 - 1)
    if not isinstance(audio, bool):
        raise ValueError("sharecap: audio must be True or False")
    return [program, "capture", kind, str(id), str(fps), str(max_width), "1" if audio else "0"]


def check_keep_pictures(keep_pictures: Optional[int]) -> Optional[int]:
    if keep_pictures is not None:
        _check_integer("keep_pictures", keep_pictures, 1, 2**31)
    return keep_pictures


def _last_line(text: str) -> str:
    lines = [line for line in text.split("\n") if line]
    return lines[-1] if lines else ""


def end_text(returncode: Optional[int], stderr: str) -> str:
    """What happened to a child that ended without a message of its own."""
    if returncode is not None and returncode < 0:
        try:
            how = f"was ended by {signals.Signals(-returncode).name}"
        except ValueError:
            how = f"was ended by signal {-returncode}"
    else:
        how = f"exited with status {returncode}"
    said = _last_line(stderr)
    return f"sharecap {how}: {said}" if said else f"sharecap {how}"


def split_returncode(returncode: Optional[int]) -> Tuple[Optional[int], Optional[signals.Signals]]:
    """Python's return code (negative for a signal) as an exit status and a signal."""
    if returncode is None or returncode >= 0:
        return returncode, None
    try:
        return None, signals.Signals(-returncode)
    except ValueError:
        return None, None


def list_result(returncode: int, out: bytes, err: str) -> dict:
    """The listing of a ``list`` child that has ended, or the SharecapError it makes."""
    import json

    status, signal = split_returncode(returncode)
    if returncode == 0:
        try:
            listing = json.loads(out)
        except ValueError:
            listing = None
        if (
            isinstance(listing, dict)
            and isinstance(listing.get("displays"), list)
            and isinstance(listing.get("windows"), list)
        ):
            return {"displays": listing["displays"], "windows": listing["windows"]}
        raise SharecapError("sharecap list printed no listing", status=status)
    line = out.decode("utf-8", "replace").split("\n")[0]
    if line and signal is None:
        raise SharecapError(line, code_of(line), status=status)
    raise SharecapError(end_text(returncode, err), status=status, signal=signal)


class FrameReader:
    """Splits a child's standard output into frames, or keeps it as the text line of a failed query.

    Fed with whatever each read returned; a frame cut short at the end is the end of the stream.
    """

    def __init__(self) -> None:
        self._buffer = bytearray()
        self.mode = "start"  # then "frames", "text" or "corrupt"

    def feed(self, data: bytes) -> List[Tuple[str, bytes]]:
        """The whole frames that ``data`` completes, as (kind, payload) with kind "picture",
        "audio" or "error"."""
        if self.mode == "corrupt":
            return []
        if self.mode == "text":
            if len(self._buffer) < _TEXT_LIMIT:
                self._buffer += data
            return []
        self._buffer += data
        frames: List[Tuple[str, bytes]] = []
        at = 0
        buffer = self._buffer
        while len(buffer) - at >= _HEADER.size:
            kind_byte, length = _HEADER.unpack_from(buffer, at)
            if self.mode == "start":
                if kind_byte not in _KINDS or buffer[at : at + 5] == _ERROR_LINE:
                    self.mode = "text"
                    return frames
                self.mode = "frames"
            kind = _KINDS.get(kind_byte)
            if kind is None:
                self.mode = "corrupt"
                self._buffer = bytearray()
                return frames
            end = at + _HEADER.size + length
            if len(buffer) < end:
                break
            frames.append((kind, bytes(buffer[at + _HEADER.size : end])))
            at = end
        del buffer[:at]
        return frames

    def text(self) -> Optional[str]:
        """The text line printed instead of frames, without its line feed; None for frames."""
        if self.mode == "start" and self._buffer:
            head = bytes(self._buffer)
            if head[0] not in _KINDS or _ERROR_LINE.startswith(head):
                self.mode = "text"
        if self.mode != "text":
            return None
        return self._buffer.decode("utf-8", "replace").split("\n")[0]


class FrameQueue:
    """Frames waiting for the consumer. With ``keep_pictures`` only that many of the newest
    pictures wait (older waiting ones are dropped); sound is never dropped. Not locked: the
    caller holds its own lock or runs on one event loop."""

    def __init__(self, keep_pictures: Optional[int]) -> None:
        self._frames: Deque[Frame] = collections.deque()
        self._keep = keep_pictures
        self._pictures = 0

    def __len__(self) -> int:
        return len(self._frames)

    def put(self, kind: str, payload: bytes) -> None:
        if kind == "picture":
            if self._keep is not None and self._pictures >= self._keep:
                for index, frame in enumerate(self._frames):
                    if isinstance(frame, Picture):
                        del self._frames[index]
                        self._pictures -= 1
                        break
            self._frames.append(Picture(payload))
            self._pictures += 1
        else:
            self._frames.append(Audio(payload))

    def get(self) -> Frame:
        frame = self._frames.popleft()
        if isinstance(frame, Picture):
            self._pictures -= 1
        return frame

    def clear(self) -> None:
        self._frames.clear()
        self._pictures = 0


class Outcome:
    """Reads one capture child's output as it comes and decides how it ended. The thread and
    asyncio forms feed it and wait on it in their own ways."""

    def __init__(self, keep_pictures: Optional[int]) -> None:
        self.reader = FrameReader()
        self.queue = FrameQueue(keep_pictures)
        self.error: Optional[SharecapError] = None
        self.error_seen = False  # the consumer has had the error raised
        self.started = False
        self.stderr = ""
        self.ended = False
        self.returncode: Optional[int] = None
        self.our_signal = False

    def stdout(self, data: bytes) -> None:
        for kind, payload in self.reader.feed(data):
            if self.error is not None:
                break  # stragglers from another thread of the child after its 'E'
            if kind == "error":
                text = payload.decode("utf-8", "replace")
                self.error = SharecapError(text, code_of(text))
            else:
                self.queue.put(kind, payload)

    def stderr_text(self, text: str) -> None:
        self.stderr = (self.stderr + text)[-STDERR_LIMIT:]
        if "STARTED\n" in self.stderr:
            self.started = True

    def end(self, returncode: int) -> None:
        """The child has ended and its standard output is read."""
        self.returncode = returncode
        status, signal = split_returncode(returncode)
        if self.error is not None:
            self.error.status = status  # an 'E' frame comes before its exit status
            self.error.signal = signal
        else:
            line = self.reader.text()
            if line:
                self.error = SharecapError(line, code_of(line), status=status)
            elif self.reader.mode == "corrupt":
                self.error = SharecapError(
                    "sharecap wrote a corrupt frame stream", status=status, signal=signal
                )
            elif returncode > 0 or (returncode < 0 and not self.our_signal):
                self.error = SharecapError(
                    end_text(returncode, self.stderr), status=status, signal=signal
                )
        self.ended = True

    def next_frame(self) -> Optional[Frame]:
        """The next frame, or None at the end; raises the error once, after the frames before it.
        Only called when a frame waits or the capture has failed or ended."""
        if len(self.queue):
            return self.queue.get()
        if self.error is not None and not self.error_seen:
            self.error_seen = True
            raise self.error
        return None  # the end, or the error was raised already

    def ready(self) -> bool:
        return bool(len(self.queue)) or self.error is not None or self.ended

