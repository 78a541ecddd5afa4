"""What a parent reads from and passes to a sharecap child, shared by the thread and asyncio forms."""

from __future__ import annotations

import collections
import errno
import json
import ntpath
import os
import posixpath
import re
import signal as signals
import struct
import subprocess
import sys
from dataclasses import dataclass
from typing import Callable, Deque, Dict, List, Mapping, Optional, Sequence, Tuple, Union

# How long stop() waits after closing standard input before it sends SIGTERM: the program ends
# within 2 s of end-of-file by itself, so this is reached only by a child that is stuck.
STOP_GRACE_S = 3.0
# And after SIGTERM, before SIGKILL: a child that ignores SIGTERM is not waited for forever.
TERM_GRACE_S = 2.0
# How long the child's pipes are still read once it has exited: what it wrote is there at once,
# and a descendant that keeps them open is not waited for.
DRAIN_S = 1.0
# Standard error carries "STARTED" and, on an internal fault, one line; only its end is kept.
STDERR_LIMIT = 16 * 1024
# A listing is one line of JSON; far longer than any desktop's is no listing.
LISTING_LIMIT = 16 * 1024 * 1024
READ_SIZE = 64 * 1024

_HEADER = struct.Struct(">BI")
_KINDS = {0x56: "picture", 0x41: "audio", 0x45: "error"}
# A failed content query prints "PERMISSION_DENIED" or "ERROR ..." instead of frames. The second
# begins with the byte of an 'E' frame, but its "RROR" would be a length of about 1.4 GB, which no
# error message has: those five bytes at the start mean a text line.
_ERROR_LINE = b"ERROR"
# A text line is one short message; more than this is kept no longer.
_TEXT_LIMIT = 64 * 1024
_NAMES = {"picture": "a picture", "audio": "a sound", "error": "an error"}
# libjpeg's largest side, which no picture passes.
_JPEG_MAX_SIDE = 65500


def frame_limits(max_width: int) -> Dict[str, int]:
    """The longest payload of each kind that sharecap writes for a capture at most ``max_width``
    wide: a picture is at most ``max_width`` (at least 2) and 65500 pixels wide and 65500 high,
    and its JPEG at most the encoder's worst case for that size (both sides padded to 16, 3 bytes
    a pixel and 2 KiB of headers), which the encoder never lets pass 2^31 - 1 bytes; a sound block
    holds 10 ms on the sound server and about 20 ms from ScreenCaptureKit, far below 4 MiB; an
    error message is a line of text. A header that announces more is no frame of sharecap's."""

    def padded(side: int) -> int:
        return (side + 15) // 16 * 16

    width = min(max(max_width, 2), _JPEG_MAX_SIDE)
    return {
        "picture": min(padded(width) * padded(_JPEG_MAX_SIDE) * 3 + 2048, 2**31 - 1),
        "audio": 4 * 1024 * 1024,
        "error": _TEXT_LIMIT,
    }


# What a parent can act on, from the program's own texts (which stay the message): each code's
# texts, whole or as a prefix ending in a space, quote or colon, from every backend.
_CODES = [
    ("PERMISSION_DENIED", ["PERMISSION_DENIED"]),
    ("WINDOW_GONE", ["La finestra non è più disponibile", "The window is no longer available"]),
    (
        "NO_DISPLAY",
        [
            "Nessuno schermo disponibile",
            "No X display:",
            'Cannot open X display "',
            'X display "',
            'Lost the connection to X display "',
            "cannot connect to the Wayland compositor",
            "the Wayland compositor did not answer",
        ],
    ),
    (
        "SOUND_UNAVAILABLE",
        ["Connection refused", "Connection terminated", "Timeout", "Invalid server", "No such entity"],
    ),
]
# "Display N of X display ... is not there" or "... is no longer available" (on Windows without
# the X display), or Windows' display that no graphics adapter drives any more.
_DISPLAY_GONE = re.compile(
    r'Display [0-9]+( of X display ".*")? is (not there|no longer available)'
    r"|No graphics adapter drives the display",
    re.S,
)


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

    ``code`` is one of ``error_code``'s, or ``PROGRAM_FAILED`` when the child ended in a way the
    program never does by itself (a signal nobody sent, a status without a message, output that
    is no frame stream or listing), or ``TIMEOUT`` for a listing that never came. ``str(error)``
    is the program's own text (an 'E' frame's message, the failed query's line without its
    ``ERROR ``) or what happened to the child. ``status`` is its exit status and ``signal`` the
    signal that ended it, where known.
    """

    def __init__(
        self,
        message: str,
        code: str = "ERROR",
        status: Optional[int] = None,
        signal: Optional[signals.Signals] = None,
    ) -> None:
        Exception.__init__(self, message)  # not super(): a subclass may also be a TimeoutError
        self.message = message
        self.code = code
        self.status = status
        self.signal = signal


class ListTimeoutExpired(SharecapError, subprocess.TimeoutExpired):
    """A listing that did not come in time (code ``TIMEOUT``); also a subprocess.TimeoutExpired."""

    def __init__(self, cmd: List[str], timeout: float) -> None:
        SharecapError.__init__(self, f"sharecap list gave no listing in {timeout} s", "TIMEOUT")
        subprocess.TimeoutExpired.__init__(self, cmd, timeout)

    def __str__(self) -> str:
        return self.message


def error_code(text: str) -> str:
    """The code of a message of the program: PERMISSION_DENIED (screen recording refused),
    WINDOW_GONE (no such window, or it was closed), DISPLAY_GONE (the captured monitor was
    removed), NO_DISPLAY (no display to capture, or its server cannot be reached),
    SOUND_UNAVAILABLE (no sound server, or it went away), else ERROR."""
    if _DISPLAY_GONE.fullmatch(text):
        return "DISPLAY_GONE"
    for code, texts in _CODES:
        for known in texts:
            if text == known or (
                text.startswith(known) and (known[-1] in ' :"' or text[len(known)] == " ")
            ):
                return code
    return "ERROR"


def line_error(line: str, status: Optional[int]) -> Optional[SharecapError]:
    """The error of the line printed instead of frames or a listing; None for a line that is
    neither ``PERMISSION_DENIED`` nor ``ERROR ...``."""
    if line == "PERMISSION_DENIED":
        return SharecapError(line, line, status=status)
    if line == "ERROR" or line.startswith("ERROR "):
        text = line[6:]
        return SharecapError(text, error_code(text), status=status)
    return None


def stray_error(text: str, status: Optional[int], signal: Optional[signals.Signals]) -> SharecapError:
    """What a child wrote that is neither frames nor its error line, shown short and quoted."""
    shown = json.dumps(text[:64], ensure_ascii=False)
    return SharecapError(
        f"sharecap wrote neither frames nor an error line: {shown}",
        "PROGRAM_FAILED",
        status=status,
        signal=signal,
    )


def _is_program_file(file: str) -> bool:
    """Whether ``file`` is a program that can be run: a file, executable where files have that right."""
    return os.path.isfile(file) and (os.name == "nt" or os.access(file, os.X_OK))


# An absolute folder of Windows: a drive's, or one of the network.
_WINDOWS_ABSOLUTE = re.compile(r"[A-Za-z]:[\\/]|[\\/]{2}")


def find_program(
    path: Optional[str] = None,
    env: Optional[Mapping[str, str]] = None,
    *,
    platform: str = sys.platform,
    environ: Mapping[str, str] = os.environ,
    is_file: Callable[[str], bool] = _is_program_file,
) -> Optional[str]:
    """The program to run: ``path``, else SHARECAP_PATH (of this process's environment), else the
    first ``sharecap`` (on Windows ``sharecap.exe``) in a folder of the child's PATH (``env``'s,
    else this process's; where that environment has none, /usr/bin:/bin as the system's own
    search takes them, or on Windows this process's PATH); None when there is none. Only absolute folders are searched: the
    system's own search by a bare name would try the current folder first on Windows (and an empty
    or relative entry of PATH there on POSIX), where anyone may have left a program. ``platform``,
    ``environ`` and ``is_file`` stand for this machine in tests."""
    if path:
        return path
    if environ.get("SHARECAP_PATH"):
        return environ["SHARECAP_PATH"]
    child_environ = environ if env is None else env
    windows = platform == "win32"
    def path_of(variables: Mapping[str, str]) -> Optional[str]:
        # Windows' variable names have no case: Path is the usual spelling there.
        if not windows:
            return variables.get("PATH")
        return next((value for name, value in variables.items() if name.upper() == "PATH"), None)

    search = path_of(child_environ)
    if search is None:
        search = path_of(environ) if windows else "/usr/bin:/bin"
    folders = (search or "").split(";" if windows else ":")
    for entry in folders:
        if windows:
            folder = entry.replace('"', "")  # an entry may be in quotes; a file name never holds one
            if _WINDOWS_ABSOLUTE.match(folder):
                file = ntpath.normpath(ntpath.join(folder, "sharecap.exe"))
                if is_file(file):
                    return file
        elif entry.startswith("/"):
            file = posixpath.normpath(posixpath.join(entry, "sharecap"))
            if is_file(file):
                return file
    return None


def program_path(path: Optional[str], env: Optional[Mapping[str, str]]) -> str:
    """find_program's program; FileNotFoundError, as for a file that is not there, when there is none."""
    program = find_program(path, env)
    if program is None:
        name = "sharecap.exe" if sys.platform == "win32" else "sharecap"
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name)
    return program


def child_env(env: Optional[Mapping[str, str]]) -> Optional[Dict[str, str]]:
    return None if env is None else dict(env)


def _check_integer(name: str, value: object, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"sharecap: {name} must be an integer from {low} to {high}")
    return value


def capture_args(kind: str, id: int, fps: int, max_width: int, audio: bool) -> List[str]:
    """The arguments of a capture; ValueError for a value that the program would refuse."""
    if kind not in ("display", "window"):
        raise ValueError("sharecap: kind must be 'display' or 'window'")
    _check_integer("id", id, 0, 0xFFFFFFFF)
    _check_integer("fps", fps, -(2**63), 2**63 - 1)
    _check_integer("max_width", max_width, -(2**63), 2**63 - 1)
    if not isinstance(audio, bool):
        raise ValueError("sharecap: audio must be True or False")
    return ["capture", kind, str(id), str(fps), str(max_width), "1" if audio else "0"]


def check_keep_pictures(keep_pictures: Optional[int]) -> Optional[int]:
    if keep_pictures is not None:
        _check_integer("keep_pictures", keep_pictures, 1, 2**31)
    return keep_pictures


def _last_line(text: str) -> str:
    lines = [line for line in text.split("\n") if line and line != "STARTED"]
    return lines[-1] if lines else ""


def end_error(returncode: Optional[int], stderr: str) -> SharecapError:
    """What happened to a child that ended without a message of its own, with its last line on
    standard error (not STARTED, which is no last word)."""
    status, signal = split_returncode(returncode)
    return SharecapError(end_text(returncode, stderr), "PROGRAM_FAILED", status=status, signal=signal)


def end_text(returncode: Optional[int], stderr: str) -> str:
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
    status, signal = split_returncode(returncode)
    if len(out) > LISTING_LIMIT:
        raise SharecapError(
            f"sharecap list printed more than {LISTING_LIMIT} bytes", "PROGRAM_FAILED", status=status
        )
    if returncode == 0:
        try:
            listing = json.loads(out)
        except (ValueError, RecursionError):
            listing = None
        if (
            isinstance(listing, dict)
            and isinstance(listing.get("displays"), list)
            and isinstance(listing.get("windows"), list)
        ):
            return {"displays": listing["displays"], "windows": listing["windows"]}
        raise SharecapError("sharecap list printed no listing", "PROGRAM_FAILED", status=status)
    said = None
    if signal is None:
        said = line_error(out[:_TEXT_LIMIT].decode("utf-8", "replace").split("\n")[0], status)
    raise said or end_error(returncode, err)


class FrameReader:
    """Splits a child's standard output into frames, or keeps it as the text line of a failed query.

    Fed with whatever each read returned; a frame cut short at the end is the end of the stream.
    """

    def __init__(self, limits: Optional[Dict[str, int]] = None) -> None:
        self._buffer = bytearray()
        self._limits = limits or frame_limits(_JPEG_MAX_SIDE)
        self.mode = "start"  # then "frames", "text" or "corrupt"
        self.why: Optional[str] = None  # why it is corrupt, for people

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
                return self._corrupt(frames, f"a frame of the unknown kind {kind_byte}")
            if length > self._limits[kind]:
                return self._corrupt(
                    frames, f"{_NAMES[kind]} frame of {length} bytes, more than it ever writes"
                )
            end = at + _HEADER.size + length
            if len(buffer) < end:
                break
            frames.append((kind, bytes(buffer[at + _HEADER.size : end])))
            at = end
        del buffer[:at]
        return frames

    def _corrupt(self, frames: List[Tuple[str, bytes]], why: str) -> List[Tuple[str, bytes]]:
        self.mode = "corrupt"
        self.why = f"sharecap wrote {why}"
        self._buffer = bytearray()
        return frames

    def text(self) -> Optional[str]:
        """The text line printed instead of frames, without its line feed; None for frames."""
        if self.mode == "start" and self._buffer:
            head = bytes(self._buffer)
            if head[0] not in _KINDS or _ERROR_LINE.startswith(head):
                self.mode = "text"
        if self.mode != "text":
            return None
        return self._buffer[:_TEXT_LIMIT].decode("utf-8", "replace").split("\n")[0]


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

    def __init__(self, keep_pictures: Optional[int], max_width: int) -> None:
        self.reader = FrameReader(frame_limits(max_width))
        self.queue = FrameQueue(keep_pictures)
        self.error: Optional[SharecapError] = None
        self.error_seen = False  # the consumer has had the error raised
        self.started = False
        self.stderr = ""
        self.ended = False
        self.returncode: Optional[int] = None
        self.our_signal = False

    def stdout(self, data: bytes) -> bool:
        """Reads ``data``; True when it made the stream corrupt: no frame of sharecap's, so nothing
        more of it is read and the child is to be stopped."""
        for kind, payload in self.reader.feed(data):
            if self.error is not None:
                break  # stragglers from another thread of the child after its 'E'
            if kind == "error":
                text = payload.decode("utf-8", "replace")
                self.error = SharecapError(text, error_code(text))
            else:
                self.queue.put(kind, payload)
        if self.reader.mode == "corrupt" and self.error is None:
            self.error = SharecapError(self.reader.why or "", "PROGRAM_FAILED")
            return True
        return False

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
            if line is not None:
                self.error = line_error(line, status) or stray_error(line, status, signal)
            # An end of ours: a signal, or on Windows the status of TerminateProcess (which
            # terminate() and kill() call there), for no process on Windows ends by a signal.
            elif returncode != 0 and not (
                self.our_signal and (returncode < 0 or os.name == "nt")
            ):
                self.error = end_error(returncode, self.stderr)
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

