"""The client under a child that misbehaves: stand-in programs of the tests' own that write what
sharecap never would, fail their stop, or leave descendants holding their pipes."""

import asyncio
import json
import os
import subprocess
import time
import unittest
from unittest import mock

import sharecap
from support import (
    FORMS, POSIX_ONLY, SIM, at_once, descendant, never, run_threaded, scenario_env, script,
)

# A picture, then on end of input an 'E' frame and status 2: a stop that fails.
FAILING_STOP = (
    r"printf 'V\000\000\000\003abc'; cat >/dev/null; printf 'E\000\000\000\004oops'; exit 2"
)
CODES = os.path.join(os.path.dirname(__file__), "..", "..", "error-codes.json")


def later_loops(capture) -> list:
    """What two loops begun after the end give: (frames, the error raised or None) each."""
    results = []
    for _ in range(2):
        frames = []
        try:
            if isinstance(capture, sharecap.AsyncCapture):

                async def read() -> None:
                    async for frame in capture:
                        frames.append(frame)

                asyncio.run(read())
            else:
                frames.extend(capture)
            results.append((frames, None))
        except sharecap.SharecapError as error:
            results.append((frames, str(error)))
    return results


class HostileChildTest(unittest.TestCase):
    @POSIX_ONLY
    def test_leaving_a_loop_early_when_the_stop_then_fails_keeps_the_failure(self):
        path = script(FAILING_STOP)
        for name, run in FORMS.items():
            with self.subTest(name):
                result = run(at_once, path=path, kind="display", id=1)
                self.assertEqual((len(result.frames), result.error, result.returncode), (1, None, 2))

    @POSIX_ONLY
    def test_a_loop_begun_after_a_failed_end_raises_it_once(self):
        path = script(r"printf 'E\000\000\000\004oops'; exit 2")
        capture = sharecap.Capture(kind="display", id=1, path=path)
        self.assertEqual(capture.stop(), 2)
        self.assertEqual(later_loops(capture), [([], "oops"), ([], None)])

        async def main() -> sharecap.AsyncCapture:
            capture = sharecap.AsyncCapture(kind="display", id=1, path=path)
            await capture.start()
            self.assertEqual(await capture.stop(), 2)
            return capture

        self.assertEqual(later_loops(asyncio.run(main())), [([], "oops"), ([], None)])

    @POSIX_ONLY
    def test_a_frame_longer_than_sharecap_ever_writes_ends_the_capture_at_once(self):
        # max_width 320: a picture is at most 320 x 65500, whose worst JPEG is 62,885,888 bytes.
        cases = [
            (r"V\377\377\377\377", "a picture frame of 4294967295 bytes, more than it ever writes"),
            (r"V\003\300\000\000", "a picture frame of 62914560 bytes, more than it ever writes"),
            (r"A\000\120\000\000", "a sound frame of 5242880 bytes, more than it ever writes"),
            (r"E\043\303\106\000", "an error frame of 600000000 bytes, more than it ever writes"),
            (r"V\000\000\000\001xZ\000\000\000\000", "a frame of the unknown kind 90"),
        ]
        for head, what in cases:
            # The child keeps writing until its input ends: the client stops it itself.
            path = script(
                f"printf '{head}'; (while :; do printf 'xxxxxxxxxxxxxxxx'; done) & "
                "cat >/dev/null; kill $!"
            )
            for name, run in FORMS.items():
                with self.subTest(name, what=what):
                    result = run(never, path=path, kind="display", id=1, max_width=320)
                    self.assertEqual(result.returncode, 0)
                    self.assertEqual(
                        (result.error.code, str(result.error)),
                        ("PROGRAM_FAILED", f"sharecap wrote {what}"),
                    )

    @POSIX_ONLY
    def test_what_is_neither_frames_nor_an_error_line_is_said_short(self):
        path = script("printf Z; head -c 2000 /dev/urandom; exit 1")
        for name, run in FORMS.items():
            with self.subTest(name):
                error = run(never, path=path, kind="display", id=1).error
                self.assertEqual(error.code, "PROGRAM_FAILED")
                self.assertTrue(
                    str(error).startswith('sharecap wrote neither frames nor an error line: "Z'),
                    str(error)[:100],
                )
                self.assertLess(len(str(error)), 500)

    @POSIX_ONLY
    def test_listings_and_messages_too_long_or_too_deep_are_refused_not_kept(self):
        deep = script("head -c 100000 /dev/zero | tr '\\000' '['; echo")
        cases = [
            (script("head -c 40000000 /dev/zero"), "PROGRAM_FAILED",
             "sharecap list printed more than 16777216 bytes"),
            (deep, "PROGRAM_FAILED", "sharecap list printed no listing"),
        ]
        # Standard error's end alone is kept, and so is a failed query's line up to 64 KiB.
        stderr = script("head -c 40000000 /dev/zero >&2; exit 2")
        line = script("printf 'ERROR '; head -c 3000000 /dev/zero | tr '\\000' a; exit 2")
        for form in (sharecap.list, lambda path: asyncio.run(sharecap.list_async(path=path))):
            for path, code, text in cases:
                with self.subTest(text), self.assertRaises(sharecap.SharecapError) as raised:
                    form(path=path)
                self.assertEqual((raised.exception.code, str(raised.exception)), (code, text))
            for path in (stderr, line):
                with self.assertRaises(sharecap.SharecapError) as raised:
                    form(path=path)
                self.assertLess(len(str(raised.exception)), 70000)

    @POSIX_ONLY
    def test_a_descendant_holding_the_pipes_does_not_hold_up_list_stop_or_the_end(self):
        command, end = descendant()
        self.addCleanup(end)
        started = time.monotonic()
        listing = script(f"{command}\necho '{{\"displays\":[],\"windows\":[]}}'")
        empty = {"displays": [], "windows": []}
        self.assertEqual(sharecap.list(path=listing), empty)
        self.assertEqual(sharecap.list(path=listing, timeout=10), empty)
        self.assertEqual(asyncio.run(sharecap.list_async(path=listing)), empty)
        capturing = script(f"{command}\nprintf 'V\\000\\000\\000\\003abc'; cat >/dev/null")
        failing = script(f"{command}\nprintf 'ERROR no\\n'; exit 2")
        for name, run in FORMS.items():
            with self.subTest(name):
                result = run(at_once, path=capturing, kind="display", id=1)
                self.assertEqual((len(result.frames), result.error, result.returncode), (1, None, 0))
                result = run(never, path=failing, kind="display", id=1)
                self.assertEqual((str(result.error), result.returncode), ("no", 2))
        self.assertLess(time.monotonic() - started, 12.0)

    @POSIX_ONLY
    def test_one_child_however_many_start_it_and_a_stop_during_the_start_stops_it(self):
        path = script('echo started >> "$0.log"; echo STARTED >&2; cat >/dev/null')

        async def main() -> None:
            capture = sharecap.AsyncCapture(kind="display", id=1, path=path)

            async def loop() -> list:
                return [frame async for frame in capture]

            reading = asyncio.ensure_future(loop())
            self.assertTrue(await capture.wait_started(10))
            self.assertEqual(await asyncio.gather(capture.stop(), reading), [0, []])
            other = sharecap.AsyncCapture(kind="display", id=1, path=path)
            starting = asyncio.ensure_future(other.start())
            await asyncio.sleep(0)
            self.assertEqual(await other.stop(), 0)
            await starting
            self.assertEqual(other.returncode, 0)

        asyncio.run(main())
        with open(path + ".log", encoding="utf-8") as file:
            self.assertEqual(file.read(), "started\nstarted\n")

    def test_the_codes_a_parent_acts_on_from_the_programs_texts_of_every_backend(self):
        # The same table as the Node client's, beside both clients.
        with open(CODES, encoding="utf-8") as file:
            for text, code in json.load(file):
                self.assertEqual(sharecap.error_code(text), code, text)


@POSIX_ONLY
class PipesReadByThreadsTest(unittest.TestCase):
    """The thread form reading its pipes without select(), as on Windows (where select() takes
    sockets only), run here."""

    def setUp(self):
        patcher = mock.patch.object(sharecap._capture, "_SELECT_PIPES", False)
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_frames_listings_timeouts_and_a_descendant_holding_the_pipes(self):
        command, end = descendant()
        self.addCleanup(end)
        started = time.monotonic()
        listing = script(f"{command}\necho '{{\"displays\":[],\"windows\":[]}}'")
        self.assertEqual(sharecap.list(path=listing, timeout=10), {"displays": [], "windows": []})
        self.assertEqual(len(sharecap.list(path=SIM)["displays"]), 2)
        result = run_threaded(
            lambda capture, frames: len(frames) >= 5, path=SIM, kind="display", id=1,
            max_width=320, audio=True,
        )
        self.assertEqual((result.error, result.returncode, len(result.frames)), (None, 0, 5))
        capturing = script(f"{command}\nprintf 'V\\000\\000\\000\\003abc'; cat >/dev/null")
        result = run_threaded(at_once, path=capturing, kind="display", id=1)
        self.assertEqual((len(result.frames), result.error, result.returncode), (1, None, 0))
        failing = script(f"{command}\nprintf 'ERROR no\\n'; exit 2")
        result = run_threaded(never, path=failing, kind="display", id=1)
        self.assertEqual((str(result.error), result.returncode), ("no", 2))
        with self.assertRaises(subprocess.TimeoutExpired):
            sharecap.list(path=SIM, env=scenario_env({"query": {"hang": True}}), timeout=0.3)
        with self.assertRaises(sharecap.SharecapError) as raised:
            sharecap.list(path=script("head -c 40000000 /dev/zero"))
        self.assertEqual(str(raised.exception), "sharecap list printed more than 16777216 bytes")
        self.assertLess(time.monotonic() - started, 12.0)


if __name__ == "__main__":
    unittest.main()
