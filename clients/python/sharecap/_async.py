"""The listing and a capture on an asyncio event loop."""

from __future__ import annotations

import asyncio
import subprocess
from typing import Awaitable, Callable, List, Mapping, Optional

from ._protocol import (
    DRAIN_S,
    LISTING_LIMIT,
    READ_SIZE,
    STDERR_LIMIT,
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


class ListTimeout(SharecapError, asyncio.TimeoutError):
    """A listing that did not come in time (code ``TIMEOUT``); also an asyncio.TimeoutError."""


class _Protocol(asyncio.subprocess.SubprocessStreamProtocol):
    """asyncio's own protocol of a child with streams, that also says when the child has exited:
    Process.wait() waits for its pipes too, which a descendant may hold open."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        super().__init__(limit=2**16, loop=loop)
        self.exited = asyncio.Event()

    def process_exited(self) -> None:
        super().process_exited()
        self.exited.set()


class _Child:
    def __init__(self, transport, protocol: _Protocol, loop) -> None:  # type: ignore[no-untyped-def]
        self.transport = transport
        self.exited = protocol.exited
        self.process = asyncio.subprocess.Process(transport, protocol, loop)

    @staticmethod
    async def start(args: List[str], env: Optional[Mapping[str, str]], stdin: int) -> "_Child":
        loop = asyncio.get_running_loop()
        transport, protocol = await loop.subprocess_exec(
            lambda: _Protocol(loop),
            *args,
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=child_env(env),
        )
        return _Child(transport, protocol, loop)

    async def read(self, on_stdout: Callable[[bytes], None], on_stderr: Callable[[bytes], None]):  # type: ignore[no-untyped-def]
        """Reads standard output and error as they come until both end and the child has exited,
        or DRAIN_S after its exit (a descendant may hold them open); then lets the pipes go. An
        exception of ``on_stdout`` ends the reading at once and is raised."""

        async def pump(stream: asyncio.StreamReader, handle: Callable[[bytes], None]) -> None:
            while True:
                data = await stream.read(READ_SIZE)
                if not data:
                    return
                handle(data)

        assert self.process.stdout is not None and self.process.stderr is not None
        pumps = [
            asyncio.ensure_future(pump(self.process.stdout, on_stdout)),
            asyncio.ensure_future(pump(self.process.stderr, on_stderr)),
        ]
        exit_wait = asyncio.ensure_future(self.exited.wait())
        pending = set(pumps)
        try:
            while pending and not exit_wait.done():
                done, pending = await asyncio.wait(
                    pending | {exit_wait}, return_when=asyncio.FIRST_COMPLETED
                )
                pending.discard(exit_wait)
                for task in done - {exit_wait}:
                    task.result()
            if pending:
                done, pending = await asyncio.wait(pending, timeout=DRAIN_S)
                for task in done:
                    task.result()
            else:
                await exit_wait
        finally:
            exit_wait.cancel()
            for task in pumps:
                task.cancel()
            if self.exited.is_set():
                self.transport.close()

    def signal(self, send: Callable[[], None]) -> None:
        try:
            send()
        except ProcessLookupError:
            pass


class _TooLong(Exception):
    pass


async def list_async(
    *,
    path: Optional[str] = None,
    env: Optional[Mapping[str, str]] = None,
    timeout: Optional[float] = None,
) -> dict:
    """``list()`` without blocking the event loop; after ``timeout`` a SharecapError with code
    ``TIMEOUT`` that is also an asyncio.TimeoutError."""
    child = await _Child.start([program_path(path, env), "list"], env, subprocess.DEVNULL)
    out = bytearray()
    err = [""]

    def keep_out(data: bytes) -> None:
        out.extend(data)
        if len(out) > LISTING_LIMIT:
            raise _TooLong()

    def keep_err(data: bytes) -> None:
        err[0] = (err[0] + data.decode("utf-8", "replace"))[-STDERR_LIMIT:]

    try:
        await asyncio.wait_for(child.read(keep_out, keep_err), timeout)
    except asyncio.TimeoutError:
        raise ListTimeout(f"sharecap list gave no listing in {timeout} s", "TIMEOUT") from None
    except _TooLong:
        pass  # list_result refuses it
    finally:
        if not child.exited.is_set():
            child.signal(child.process.kill)
            await child.exited.wait()
            child.transport.close()
    returncode = child.process.returncode
    assert returncode is not None
    return list_result(returncode, bytes(out), err[0])


class AsyncCapture:
    """``Capture`` for asyncio: ``async with AsyncCapture(...) as capture`` starts the child and
    leaving the block stops it; ``async for frame in capture`` reads ``Picture`` and ``Audio``
    frames and raises a SharecapError after the frames before it. Standard output is read by a
    task of its own as fast as it comes; ``keep_pictures`` bounds the pictures waiting for a slow
    loop, as for ``Capture``. ``await capture.start()`` and ``await capture.stop()`` do the same
    without the block; iterating starts a capture that was not started yet. However many of these
    run at once, one child is started."""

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
        self._args = capture_args(kind, id, fps, max_width, audio)
        self._path = path
        self._env = env
        self._outcome = Outcome(check_keep_pictures(keep_pictures), max_width)
        self._child: Optional[_Child] = None
        self._changed: Optional[asyncio.Event] = None
        self._starting: Optional["asyncio.Future[None]"] = None
        self._ending: Optional["asyncio.Future[None]"] = None
        self._stopping: Optional["asyncio.Future[Optional[int]]"] = None

    @property
    def pid(self) -> Optional[int]:
        return self._child.process.pid if self._child else None

    @property
    def started(self) -> bool:
        return self._outcome.started

    @property
    def returncode(self) -> Optional[int]:
        return self._outcome.returncode if self._outcome.ended else None

    @property
    def error(self) -> Optional[SharecapError]:
        return self._outcome.error

    async def start(self) -> "AsyncCapture":
        """Starts the child (once); FileNotFoundError when there is no program."""
        if self._starting is None:
            self._changed = asyncio.Event()
            self._starting = asyncio.ensure_future(self._start())
        await asyncio.shield(self._starting)
        return self

    async def wait_started(self, timeout: Optional[float] = None) -> bool:
        """Waits until the capture runs; False when it ended first or the time ran out."""
        await self.start()
        try:
            await asyncio.wait_for(
                self._wait(lambda: self._outcome.started or self._outcome.ended), timeout
            )
        except asyncio.TimeoutError:
            pass
        return self._outcome.started

    async def stop(self) -> Optional[int]:
        """Closes the child's standard input (it stops within 2 s); SIGTERM after 3 s and SIGKILL
        2 s later. Returns the return code once the child has ended and its output is read; None
        when it was never started. A stop during the start waits for the start, then stops."""
        if self._starting is None:
            return None
        try:
            await asyncio.shield(self._starting)
        except Exception:  # noqa: BLE001 (the start's own failure, raised to the one who started)
            return None
        if self._stopping is None:
            self._stopping = asyncio.ensure_future(self._stop())
        return await asyncio.shield(self._stopping)

    async def __aenter__(self) -> "AsyncCapture":
        return await self.start()

    async def __aexit__(self, *exc_info: object) -> None:
        await self.stop()

    def __aiter__(self) -> "AsyncCapture":
        return self

    async def __anext__(self) -> Frame:
        await self.start()
        await self._wait(self._outcome.ready)
        frame = self._outcome.next_frame()
        if frame is None:
            raise StopAsyncIteration
        return frame

    async def _start(self) -> None:
        program = program_path(self._path, self._env)
        self._child = await _Child.start([program, *self._args], self._env, subprocess.PIPE)
        self._ending = asyncio.ensure_future(self._read())

    async def _wait(self, condition: Callable[[], bool]) -> None:
        assert self._changed is not None
        while not condition():
            self._changed.clear()
            await self._changed.wait()

    def _notify(self) -> None:
        assert self._changed is not None
        self._changed.set()

    async def _read(self) -> None:
        child = self._child
        assert child is not None

        def out(data: bytes) -> None:
            if self._outcome.stdout(data) and self._stopping is None:
                # No frame of sharecap's: what follows is only drained, and it is stopped.
                self._stopping = asyncio.ensure_future(self._stop())
            self._notify()

        def err(data: bytes) -> None:
            self._outcome.stderr_text(data.decode("utf-8", "replace"))
            self._notify()

        await child.read(out, err)
        await child.exited.wait()
        returncode = child.process.returncode
        assert returncode is not None
        self._outcome.end(returncode)
        self._notify()

    async def _stop(self) -> Optional[int]:
        child = self._child
        assert child is not None and child.process.stdin is not None and self._ending is not None
        child.process.stdin.close()
        if not await _within(child.exited.wait(), STOP_GRACE_S):
            self._outcome.our_signal = True
            child.signal(child.process.terminate)
            if not await _within(child.exited.wait(), TERM_GRACE_S):
                child.signal(child.process.kill)
        await asyncio.shield(self._ending)
        return child.process.returncode


async def _within(waiting: Awaitable[object], seconds: float) -> bool:
    try:
        await asyncio.wait_for(waiting, seconds)
        return True
    except asyncio.TimeoutError:
        return False
