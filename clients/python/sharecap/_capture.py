"""The listing and a capture with threads: for scripts and programs without an event loop."""

from __future__ import annotations

import os
import queue
import selectors
import subprocess
import threading
import time
from typing import Callable, Iterator, List, Mapping, Optional

from ._protocol import (
    DRAIN_S,
    LISTING_LIMIT,
    READ_SIZE,
    STDERR_LIMIT,
    STOP_GRACE_S,
    TERM_GRACE_S,
    Frame,
    ListTimeoutExpired,
    Outcome,
    SharecapError,
    capture_args,
    check_keep_pictures,
    child_env,
    list_result,
    program_path,
)


# Windows' select() takes sockets only: there each pipe is read by a thread of its own.
_SELECT_PIPES = os.name != "nt"


class _Watch:
    """A child started with its standard output and error on pipes, and a thread that waits for
    its exit. With select(), the exit closes the write end of ``wake``, so that one select() sees
    output and the end alike; else the pipes' threads and the exit's hand what came over through
    one queue."""

    def __init__(self, args: List[str], env: Optional[Mapping[str, str]], stdin: int) -> None:
        self.exited = threading.Event()
        self.process = subprocess.Popen(
            args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env(env),
            bufsize=0,
        )
        self._select = _SELECT_PIPES
        self._events: "queue.Queue[tuple]" = queue.Queue()
        wake: Optional[int] = None
        if self._select:
            self._wake, wake = os.pipe()
        self._waiter = threading.Thread(
            target=self._wait, args=(wake,), name="sharecap-wait", daemon=True
        )
        self._waiter.start()

    def _wait(self, wake: Optional[int]) -> None:
        self.process.wait()
        self.exited.set()
        if wake is not None:
            os.close(wake)
        self._events.put(("exit", b""))

    def read(
        self,
        on_stdout: Callable[[bytes], bool],
        on_stderr: Callable[[bytes], None],
        deadline: Optional[float] = None,
    ) -> str:
        """Reads standard output and error as they come, until both end or ``DRAIN_S`` after the
        child's exit (a descendant may hold them open): "ended"; or until ``deadline``
        (time.monotonic()): "late"; or until ``on_stdout`` returns True: "refused". The pipes are
        let go then, and the wait for the exit is all that remains."""
        if not self._select:
            return self._read_by_threads(on_stdout, on_stderr, deadline)
        process = self.process
        assert process.stdout is not None and process.stderr is not None
        handlers = {process.stdout.fileno(): on_stdout, process.stderr.fileno(): on_stderr}
        how = "ended"
        pipes = set(handlers)
        drained: Optional[float] = None
        with selectors.DefaultSelector() as selector:
            for fd in (*handlers, self._wake):
                selector.register(fd, selectors.EVENT_READ)
            while pipes and how == "ended":
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    how = "late"
                    break
                if drained is not None and now >= drained:
                    break
                ends = [end for end in (deadline, drained) if end is not None]
                for key, _ in selector.select(min(ends) - now if ends else None):
                    if key.fd == self._wake:
                        selector.unregister(key.fd)
                        drained = time.monotonic() + DRAIN_S
                        continue
                    data = os.read(key.fd, READ_SIZE)
                    if not data:
                        selector.unregister(key.fd)
                        pipes.discard(key.fd)
                    elif handlers[key.fd] is not on_stdout:
                        on_stderr(data)
                    elif on_stdout(data):
                        how = "refused"
                        break
        os.close(self._wake)
        process.stdout.close()
        process.stderr.close()
        return how

    def _read_by_threads(
        self,
        on_stdout: Callable[[bytes], bool],
        on_stderr: Callable[[bytes], None],
        deadline: Optional[float],
    ) -> str:
        """read() with a thread for each pipe. A thread closes its pipe itself when the pipe ends
        (a descendant may hold it long after the child): closing it under a thread's blocked read
        could let that thread read a file opened later under the same number. What comes once
        the pipes are let go is read and dropped, so that no writer is held up."""
        let_go = threading.Event()

        def pump(name: str, pipe: "object") -> None:
            try:
                while True:
                    data = pipe.read(READ_SIZE)  # type: ignore[attr-defined]
                    if not let_go.is_set():
                        self._events.put((name, data))
                    if not data:
                        return
            except (OSError, ValueError):
                self._events.put((name, b""))
            finally:
                pipe.close()  # type: ignore[attr-defined]

        for name, pipe in (("out", self.process.stdout), ("err", self.process.stderr)):
            threading.Thread(target=pump, args=(name, pipe), name=f"sharecap-{name}", daemon=True).start()
        pipes = {"out", "err"}
        drained: Optional[float] = None
        try:
            while pipes:
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    return "late"
                if drained is not None and now >= drained:
                    return "ended"
                ends = [end for end in (deadline, drained) if end is not None]
                try:
                    name, data = self._events.get(timeout=min(ends) - now if ends else None)
                except queue.Empty:
                    continue
                if name == "exit":
                    drained = time.monotonic() + DRAIN_S
                elif not data:
                    pipes.discard(name)
                elif name == "err":
                    on_stderr(data)
                elif on_stdout(data):
                    return "refused"
            return "ended"
        finally:
            let_go.set()


def list_sources(
    *,
    path: Optional[str] = None,
    env: Optional[Mapping[str, str]] = None,
    timeout: Optional[float] = None,
) -> dict:
    """The displays and windows that can be captured: ``{"displays": [...], "windows": [...]}``.

    Raises SharecapError when the content query fails (``code`` ``PERMISSION_DENIED``,
    ``NO_DISPLAY``, ``ERROR`` and the others of ``error_code``, the program's description as its
    text) or the child ends otherwise (``PROGRAM_FAILED``), FileNotFoundError when there is no
    program, and after ``timeout`` seconds a SharecapError with code ``TIMEOUT`` that is also a
    subprocess.TimeoutExpired.
    """
    args = [program_path(path, env), "list"]
    watch = _Watch(args, env, subprocess.DEVNULL)
    out = bytearray()
    err = [""]

    def keep_out(data: bytes) -> bool:
        out.extend(data)
        return len(out) > LISTING_LIMIT

    def keep_err(data: bytes) -> None:
        err[0] = (err[0] + data.decode("utf-8", "replace"))[-STDERR_LIMIT:]

    deadline = None if timeout is None else time.monotonic() + timeout
    how = watch.read(keep_out, keep_err, deadline)
    if how != "ended":
        try:
            watch.process.kill()
        except OSError:
            pass
    returncode = watch.process.wait()
    if how == "late":
        raise ListTimeoutExpired(args, timeout or 0.0)
    return list_result(returncode, bytes(out), err[0])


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
        args = capture_args(kind, id, fps, max_width, audio)
        keep = check_keep_pictures(keep_pictures)
        args.insert(0, program_path(path, env))
        self._outcome = Outcome(keep, max_width)
        self._changed = threading.Condition()
        self._stop_lock = threading.Lock()
        self._watch = _Watch(args, env, subprocess.PIPE)
        self._process = self._watch.process
        self._reader = threading.Thread(target=self._read, name="sharecap-read", daemon=True)
        self._reader.start()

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
            exited = self._watch.exited
            if not exited.wait(STOP_GRACE_S):
                self._signal(self._process.terminate)
                if not exited.wait(TERM_GRACE_S):
                    self._signal(self._process.kill)
                    exited.wait()
            self._reader.join()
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

    def _read(self) -> None:
        def out(data: bytes) -> bool:
            with self._changed:
                corrupt = self._outcome.stdout(data)
                self._changed.notify_all()
            if corrupt:  # no frame of sharecap's: what follows is only drained, and it is stopped
                threading.Thread(target=self.stop, name="sharecap-stop", daemon=True).start()
            return False

        def err(data: bytes) -> None:
            with self._changed:
                self._outcome.stderr_text(data.decode("utf-8", "replace"))
                self._changed.notify_all()

        self._watch.read(out, err)
        returncode = self._process.wait()
        with self._changed:
            self._outcome.end(returncode)
            self._changed.notify_all()
