"""What the client tests share: the simulated program, its scenarios, both forms of a capture."""

from __future__ import annotations

import asyncio
import json
import os
import struct
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, List, Optional

import sharecap

# The test command passes the built program; a tree built by hand has it in build/bin.
SIM = os.environ.get("SHARECAP_SIM") or str(
    Path(__file__).resolve().parents[3] / "build" / "bin" / "sharecap-sim"
)

DECLINED = {
    "domain": "com.apple.ScreenCaptureKit.SCStreamErrorDomain",
    "code": -3801,
    "description": "The user declined.",
}
FAILURE = {
    "domain": "com.apple.ScreenCaptureKit.SCStreamErrorDomain",
    "code": -3805,
    "description": "La capture a échoué.",
}


# Left out on Windows (where the suite runs on sharecap-win-sim.exe): stand-in programs that are
# POSIX shell scripts, and POSIX signals.
POSIX_ONLY = unittest.skipIf(os.name == "nt", "stand-in shell scripts and POSIX signals")
# The program's file name on this platform, as the client looks for it on PATH.
PROGRAM_NAME = "sharecap.exe" if os.name == "nt" else "sharecap"


def temp_dir() -> str:
    return tempfile.mkdtemp(prefix="sharecap-python-test-")


def scenario_env(scenario: dict) -> dict:
    """The environment that makes the simulated service play ``scenario``."""
    path = os.path.join(temp_dir(), "scenario.json")
    with open(path, "w", encoding="utf-8") as file:
        json.dump(scenario, file)
    return {**os.environ, "SHARECAP_SIM_SCENARIO": path}


def script(text: str) -> str:
    """A stand-in program."""
    path = os.path.join(temp_dir(), "program")
    with open(path, "w", encoding="utf-8") as file:
        file.write(f"#!/bin/sh\n{text}\n")
    os.chmod(path, 0o755)
    return path


def jpeg_size(jpeg: bytes) -> Optional[tuple]:
    """The width and height in a JPEG's start-of-frame marker."""
    at = 2
    while at + 9 < len(jpeg):
        if jpeg[at] != 0xFF:
            return None
        marker = jpeg[at + 1]
        if 0xC0 <= marker <= 0xC2:
            height, width = struct.unpack_from(">HH", jpeg, at + 5)
            return width, height
        at += 2 + struct.unpack_from(">H", jpeg, at + 2)[0]
    return None


@dataclass
class Result:
    frames: List[sharecap.Frame] = field(default_factory=list)
    error: Optional[BaseException] = None
    returncode: Optional[int] = None
    started: bool = False
    stop_seconds: float = 0.0  # from leaving the loop to the end of the block

    def of(self, kind: str) -> list:
        return [frame for frame in self.frames if frame.kind == kind]


# Called with the capture and the frames so far after each frame; True leaves the loop.
Until = Callable[[object, List[sharecap.Frame]], bool]


def run_threaded(until: Until, slow: float = 0.0, stop_after: float = 0.0, **options) -> Result:
    """Reads a ``Capture`` in a ``with`` block until ``until`` says so or the capture ends; with
    ``stop_after``, another thread stops it after that many seconds. ``slow`` is a pause after
    each picture."""
    result = Result()
    asked = []
    with sharecap.Capture(**options) as capture:
        if stop_after:

            def stop() -> None:
                asked.append(time.monotonic())
                capture.stop()

            threading.Timer(stop_after, stop).start()
        try:
            for frame in capture:
                result.frames.append(frame)
                if until(capture, result.frames):
                    break
                if slow and frame.kind == "picture":
                    time.sleep(slow)
        except sharecap.SharecapError as error:
            result.error = error
        asked.append(time.monotonic())
    result.stop_seconds = time.monotonic() - asked[0]
    result.returncode, result.started = capture.returncode, capture.started
    return result


def run_async(until: Until, slow: float = 0.0, stop_after: float = 0.0, **options) -> Result:
    """The same with an ``AsyncCapture`` in ``async with``."""

    async def main() -> Result:
        result = Result()
        asked = []
        async with sharecap.AsyncCapture(**options) as capture:
            if stop_after:

                async def stop() -> None:
                    await asyncio.sleep(stop_after)
                    asked.append(time.monotonic())
                    await capture.stop()

                stopping = asyncio.ensure_future(stop())
            try:
                async for frame in capture:
                    result.frames.append(frame)
                    if until(capture, result.frames):
                        break
                    if slow and frame.kind == "picture":
                        await asyncio.sleep(slow)
            except sharecap.SharecapError as error:
                result.error = error
            asked.append(time.monotonic())
        if stop_after:
            await stopping
        result.stop_seconds = time.monotonic() - asked[0]
        result.returncode, result.started = capture.returncode, capture.started
        return result

    return asyncio.run(main())


FORMS = {"threads": run_threaded, "asyncio": run_async}


def never(capture: object, frames: list) -> bool:
    return False


def at_once(capture: object, frames: list) -> bool:
    return True


def descendant() -> tuple:
    """A shell command that leaves a descendant holding the script's standard output and error
    for 30 s, and a function that ends it (for addCleanup)."""
    pid_file = os.path.join(temp_dir(), "descendant.pid")
    command = f"sh -c 'echo $$ > {pid_file}; exec sleep 30' &"

    def end() -> None:
        try:
            with open(pid_file, encoding="utf-8") as file:
                os.kill(int(file.read()), 9)
        except (OSError, ValueError):
            pass  # never started, or gone

    return command, end
