"""The listing and a capture on an asyncio event loop."""

from __future__ import annotations

import asyncio
import subprocess
from typing import Mapping, Optional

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


async def list_async(
    *,
    path: Optional[str] = None,
    env: Optional[Mapping[str, str]] = None,
    timeout: Optional[float] = None,
) -> dict:
    """``list()`` without blocking the event loop; asyncio.TimeoutError after ``timeout``."""
    process = await asyncio.create_subprocess_exec(
        program_path(path),
        "list",
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=child_env(env),
    )
    try:
        out, err = await asyncio.wait_for(process.communicate(), timeout)
    except BaseException:
        if process.returncode is None:
            process.kill()
            await process.wait()
        raise
    assert process.returncode is not None
    return list_result(process.returncode, out, err.decode("utf-8", "replace"))


class AsyncCapture:
    """``Capture`` for asyncio: ``async with AsyncCapture(...) as capture`` starts the child and
    leaving the block stops it; ``async for frame in capture`` reads ``Picture`` and ``Audio``
    frames and raises a SharecapError after the frames before it. Standard output is read by a
    task of its own as fast as it comes; ``keep_pictures`` bounds the pictures waiting for a slow
    loop, as for ``Capture``. ``await capture.start()`` and ``await capture.stop()`` do the same
    without the block; iterating starts a capture that was not started yet."""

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
        self._args = capture_args(program_path(path), kind, id, fps, max_width, audio)
        self._env = child_env(env)
        self._outcome = Outcome(check_keep_pictures(keep_pictures))
        self._process: Optional[asyncio.subprocess.Process] = None
        self._changed: Optional[asyncio.Event] = None
        self._tasks: list = []
        self._stopping: Optional[asyncio.Task] = None

    @property
    def pid(self) -> Optional[int]:
        return self._process.pid if self._process else None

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
        if self._process is None:
            self._changed = asyncio.Event()
            self._process = await asyncio.create_subprocess_exec(
                *self._args,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=self._env,
            )
            stderr_task = asyncio.ensure_future(self._read_stderr())
            self._tasks = [stderr_task, asyncio.ensure_future(self._read_stdout(stderr_task))]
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
        2 s later. Returns the return code once the child has ended and its output is read."""
        if self._process is None:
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

    async def _wait(self, condition) -> None:  # type: ignore[no-untyped-def]
        assert self._changed is not None
        while not condition():
            self._changed.clear()
            await self._changed.wait()

    def _notify(self) -> None:
        assert self._changed is not None
        self._changed.set()

    async def _stop(self) -> Optional[int]:
        process = self._process
        assert process is not None and process.stdin is not None
        process.stdin.close()
        try:
            await asyncio.wait_for(asyncio.shield(process.wait()), STOP_GRACE_S)
        except asyncio.TimeoutError:
            self._signal(process.terminate)
            try:
                await asyncio.wait_for(asyncio.shield(process.wait()), TERM_GRACE_S)
            except asyncio.TimeoutError:
                self._signal(process.kill)
        await asyncio.gather(*self._tasks)
        return process.returncode

    def _signal(self, send) -> None:  # type: ignore[no-untyped-def]
        self._outcome.our_signal = True
        try:
            send()
        except ProcessLookupError:
            pass

    async def _read_stderr(self) -> None:
        assert self._process is not None and self._process.stderr is not None
        while True:
            data = await self._process.stderr.read(READ_SIZE)
            if not data:
                return
            self._outcome.stderr_text(data.decode("utf-8", "replace"))
            self._notify()

    async def _read_stdout(self, stderr_task: "asyncio.Future[None]") -> None:
        assert self._process is not None and self._process.stdout is not None
        while True:
            data = await self._process.stdout.read(READ_SIZE)
            if not data:
                break
            self._outcome.stdout(data)
            self._notify()
        returncode = await self._process.wait()
        # Standard error ends with the child; its last line may tell why it ended.
        try:
            await asyncio.wait_for(asyncio.shield(stderr_task), 1.0)
        except asyncio.TimeoutError:
            pass
        self._outcome.end(returncode)
        self._notify()
