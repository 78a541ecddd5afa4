import os
import signal
import time
import unittest

import sharecap
from support import (
    DECLINED, FAILURE, FORMS, POSIX_ONLY, SIM, at_once, jpeg_size, never, scenario_env, script,
    temp_dir,
)


class CaptureTest(unittest.TestCase):
    def test_pictures_and_sound_come_until_the_block_is_left(self):
        env = scenario_env({"stream": {"audio": {"frames": 2, "buffers": [[0.5, -0.5], [1.0, -1.0]]}}})

        def enough(capture, frames):
            pictures = sum(frame.kind == "picture" for frame in frames)
            return pictures >= 3 and len(frames) - pictures >= 5

        for name, run in FORMS.items():
            with self.subTest(name):
                result = run(enough, path=SIM, env=env, kind="display", id=69733890, fps=30,
                             max_width=640, audio=True)
                self.assertIsNone(result.error)
                self.assertEqual((result.returncode, result.started), (0, True))
                self.assertLess(result.stop_seconds, 3.0)
                pictures = result.of("picture")
                for picture in pictures:
                    self.assertIsInstance(picture, sharecap.Picture)
                    self.assertEqual(picture.jpeg[:2] + picture.jpeg[-2:], b"\xff\xd8\xff\xd9")
                    self.assertEqual(jpeg_size(picture.jpeg), (640, 400))
                self.assertNotEqual(pictures[0].jpeg, pictures[2].jpeg, "the test picture moves")
                for block in result.of("audio"):
                    self.assertIsInstance(block, sharecap.Audio)
                    self.assertEqual(block.pcm.hex(), "ff3fff7f01c00180")

    def test_an_E_frame_during_the_capture_is_raised_after_the_frames_before_it(self):
        cases = [
            (FAILURE, "ERROR", "La capture a échoué."),
            (DECLINED, "PERMISSION_DENIED", "PERMISSION_DENIED"),
        ]
        for error, code, text in cases:
            env = scenario_env({"stream": {"stopWithError": {"afterFrames": 4, "error": error}}})
            for name, run in FORMS.items():
                with self.subTest(name, error=text):
                    result = run(never, path=SIM, env=env, kind="display", id=1, max_width=320)
                    self.assertIsInstance(result.error, sharecap.SharecapError)
                    got = (result.error.code, str(result.error), result.error.status)
                    self.assertEqual(got, (code, text, 2))
                    self.assertEqual((len(result.of("picture")), result.returncode), (4, 2))
                    self.assertTrue(result.started)

    def test_a_failed_start_is_raised_with_its_status(self):
        cases = [
            ({"query": {"error": DECLINED}}, "display", "PERMISSION_DENIED", "PERMISSION_DENIED", 3),
            ({"query": {"error": FAILURE}}, "display", "ERROR", "La capture a échoué.", 2),
            ({"stream": {"startError": FAILURE}}, "display", "ERROR", "La capture a échoué.", 2),
            ({"stream": {"addOutputError": {"audio": DECLINED}}}, "display", "PERMISSION_DENIED",
             "PERMISSION_DENIED", 2),
            ({}, "window", "WINDOW_GONE", "La finestra non è più disponibile", 2),
            ({"displays": []}, "display", "NO_DISPLAY", "Nessuno schermo disponibile", 2),
        ]
        for scenario, kind, code, text, status in cases:
            env = scenario_env(scenario)
            for name, run in FORMS.items():
                with self.subTest(name, error=text):
                    result = run(never, path=SIM, env=env, kind=kind, id=999, max_width=320,
                                 audio=True)
                    self.assertIsInstance(result.error, sharecap.SharecapError)
                    got = (result.error.code, str(result.error), result.error.status)
                    self.assertEqual(got, (code, text, status))
                    self.assertEqual((result.frames, result.returncode), ([], status))
                    self.assertFalse(result.started)

    def test_a_missing_program_and_refused_values_raise_before_any_capture(self):
        missing = os.path.join(temp_dir(), "missing")
        for run in FORMS.values():
            with self.assertRaises(FileNotFoundError):
                run(never, path=missing, kind="display", id=1)
        for bad in (
            {"kind": "screen", "id": 1},
            {"kind": "display", "id": -1},
            {"kind": "display", "id": 2**32},
            {"kind": "display", "id": 1.0},
            {"kind": "display", "id": True},
            {"kind": "display", "id": 1, "fps": "30"},
            {"kind": "display", "id": 1, "audio": 1},
            {"kind": "display", "id": 1, "keep_pictures": 0},
        ):
            for form in (sharecap.Capture, sharecap.AsyncCapture):
                with self.subTest(form.__name__, **bad), self.assertRaises(ValueError):
                    form(path=SIM, **bad)

    def test_leaving_the_block_ends_the_child_within_3_s_even_when_its_stop_hangs(self):
        env = scenario_env({"stream": {"stopHang": True}})
        for name, run in FORMS.items():
            with self.subTest(name):
                result = run(at_once, path=SIM, env=env, kind="display", id=1,
                             max_width=320)
                self.assertEqual((result.returncode, result.error), (0, None))
                self.assertLess(result.stop_seconds, 3.0)

    @POSIX_ONLY
    def test_a_child_that_does_not_stop_gets_SIGTERM_after_3_s_and_that_is_no_error(self):
        program = script("echo garbage >&2; exec sleep 30")
        for name, run in FORMS.items():
            with self.subTest(name):
                result = run(never, stop_after=0.2, path=program, kind="display", id=1)
                self.assertEqual((result.returncode, result.error), (-signal.SIGTERM, None))
                self.assertTrue(2.5 < result.stop_seconds < 6.0, result.stop_seconds)

    @POSIX_ONLY
    def test_a_killed_child_is_an_error(self):
        def kill_after_a_picture(capture, frames):
            if len(frames) == 1:
                os.kill(capture.pid, signal.SIGKILL)
            return False

        for name, run in FORMS.items():
            with self.subTest(name):
                result = run(kill_after_a_picture, path=SIM, kind="display", id=1, max_width=320,
                             audio=True)
                self.assertIsInstance(result.error, sharecap.SharecapError)
                self.assertEqual(result.error.code, "PROGRAM_FAILED")
                # Its STARTED line is no last word of the child's.
                self.assertEqual(str(result.error), "sharecap was ended by SIGKILL")
                self.assertEqual(result.error.signal, signal.SIGKILL)
                self.assertEqual(result.returncode, -signal.SIGKILL)

    def test_a_slow_loop_gets_the_newest_pictures_and_every_sound_block(self):
        for name, run in FORMS.items():
            with self.subTest(name):
                started = time.monotonic()
                result = run(never, slow=0.25, stop_after=1.5,
                             path=SIM, kind="display", id=1, fps=30, max_width=320, audio=True,
                             keep_pictures=1)
                seconds = time.monotonic() - started - result.stop_seconds
                pictures, blocks = len(result.of("picture")), len(result.of("audio"))
                self.assertLessEqual(pictures, 9)
                # 100 blocks a second come; a child held up by a full pipe would lose most.
                self.assertGreater(blocks, 70 * seconds, (blocks, seconds))


if __name__ == "__main__":
    unittest.main()
