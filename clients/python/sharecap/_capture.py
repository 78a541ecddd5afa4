"""The listing and a capture with threads: for scripts and programs without an event loop."""

from __future__ import annotations

import subprocess
import threading
from typing import Iterator, Mapping, Optional

from ._protocol import (
    READ_SIZE,
    STOP_GRACE_S,
    TERM_GRACE_S,
    Frame,
    Outcome,
    SharecapError,
    capture_args,
    check_keep_pictures,
    child_env,
    list_result,
    program_path,
)


def list_sources(
    *,
    path: Optional[str] = None,
    env: Optional[Mapping[str, str]] = None,
    timeout: Optional[float] = None,
) -> dict:
    """The displays and windows that can be captured: ``{"displays": [...], "windows": [...]}``.

    Raises SharecapError when the content query fails (``code`` ``PERMISSION_DENIED`` or
    ``ERROR``, the program's line as its text) or the child ends otherwise, FileNotFoundError
    when there is no program, and subprocess.TimeoutExpired after ``timeout`` seconds.
    """
    done = subprocess.run(
        [program_path(path), "list"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=child_env(env),
        timeout=timeout,
    )
    return list_result(done.returncode, done.stdout, done.stderr.decode("utf-8", "replace"))


class Capture:
    """One capture in a child process, started at once.

    A context manager (leaving the ``with`` block stops the capture) and an iterator of frames:
    ``Picture`` (``.jpeg``) and ``Audio`` (``.pcm``). A failure (an 'E' frame, a failed start, a
    child that ended otherwise) is raised as a SharecapError after the frames that came before
    it; the iteration ends when the child has ended. Standard output is read on a thread of its
    own as fast as it comes, so the child is never held up; with ``keep_pictures`` only that many
    of the newest pictures wait for a slow consumer (sound is never dropped), else every frame
    waits. ``stop()`` may be called from any thread.
    """

    def __init__(
        self,
        kind: str,
        id: int,
        fps: int = 30,
        max_width: int = 1920,
        audio: bool = False,
        *,
        path: Optional[str] = None,
        env: Optional[Mapping[str, str]] = None,
        keep_pictures: Optional[int] = None,
    ) -> None:
        args = capture_args(program_path(path), kind, id, fps, max_width, audio)
        self._outcome = Outcome(check_keep_pictures(keep_pictures))
        self._changed = threading.Condition()
        self._stop_lock = threading.Lock()
        self._process = subprocess.Popen(
            args,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=child_env(env),
            bufsize=0,
        )
        self._stderr_thread = threading.Thread(
            target=self._read_stderr, name="sharecap-stderr", daemon=True
        )
        self._stdout_thread = threading.Thread(
            target=self._read_stdout, name="sharecap-stdout", daemon=True
        )
        self._stderr_thread.start()
        self._stdout_thread.start()

    @property
    def pid(self) -> int:
        return self._process.pid

    @property
    def started(self) -> bool:
        """Whether the child has said that the capture runs (pictures may come before that)."""
        with self._changed:
            return self._outcome.started

    @property
    def returncode(self) -> Optional[int]:
        """The child's return code once it has ended (negative for a signal), else None."""
        with self._changed:
            return self._outcome.returncode if self._outcome.ended else None

    @property
    def error(self) -> Optional[SharecapError]:
        """The capture's failure, once there is one."""
        with self._changed:
            return self._outcome.error

    def wait_started(self, timeout: Optional[float] = None) -> bool:
        """Waits until the capture runs; False when it ended first or the time ran out."""
        with self._changed:
            self._changed.wait_for(lambda: self._outcome.started or self._outcome.ended, timeout)
            return self._outcome.started

    def stop(self) -> Optional[int]:
        """Ends the capture: closes the child's standard input, which makes it stop within 2 s;
        a child still there after 3 s gets SIGTERM (and SIGKILL 2 s later). Returns the child's
        return code once it has ended and its output is read."""
        with self._stop_lock:
            try:
                self._process.stdin.close()  # type: ignore[union-attr]
            except OSError:
                pass  # the child is gone already
            try:
                self._process.wait(STOP_GRACE_S)
            except subprocess.TimeoutExpired:
                self._signal(self._process.terminate)
                try:
                    self._process.wait(TERM_GRACE_S)
                except subprocess.TimeoutExpired:
                    self._signal(self._process.kill)
                    self._process.wait()
            self._stdout_thread.join()
            return self._process.returncode

    def __enter__(self) -> "Capture":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def __iter__(self) -> Iterator[Frame]:
        return self

    def __next__(self) -> Frame:
        with self._changed:
            self._changed.wait_for(self._outcome.ready)
            frame = self._outcome.next_frame()
        if frame is None:
            raise StopIteration
        return frame

    def _signal(self, send: "object") -> None:
        with self._changed:
            self._outcome.our_signal = True
        try:
            send()  # type: ignore[operator]
        except OSError:
            pass

    def _read_stderr(self) -> None:
        stream = self._process.stderr
        assert stream is not None
        while True:
            data = stream.read(READ_SIZE)
            if not data:
                return
            with self._changed:
                self._outcome.stderr_text(data.decode("utf-8", "replace"))
                self._changed.notify_all()

    def _read_stdout(self) -> None:
        stream = self._process.stdout
        assert stream is not None
        while True:
            data = stream.read(READ_SIZE)
            if not data:
                break
            with self._changed:
                self._outcome.stdout(data)
                self._changed.notify_all()
        returncode = self._process.wait()
        # Standard error ends with the child; its last line may tell why it ended.
        self._stderr_thread.join(1.0)
        stream.close()
        with self._changed:
            self._outcome.end(returncode)
            self._changed.notify_all()
        if self._process.stderr is not None and not self._stderr_thread.is_alive():
            self._process.stderr.close()
