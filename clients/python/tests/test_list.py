import asyncio
import json
import os
import shutil
import subprocess
import unittest
from unittest import mock

import sharecap
from support import (
    DECLINED, FAILURE, FORMS, POSIX_ONLY, PROGRAM_NAME, SIM, never, scenario_env, script, temp_dir,
)

LOOKUP = os.path.join(os.path.dirname(__file__), "..", "..", "program-lookup.json")


class ListTest(unittest.TestCase):
    def test_the_displays_and_the_windows(self):
        env = scenario_env(
            {
                "displays": [{"id": 7, "width": 1024, "height": 768}],
                "applications": [{"pid": 4242, "name": "Editor"}],
                "windows": [
                    {"id": 101, "title": "Notes", "pid": 4242, "width": 800.5, "height": 600.0},
                    {"id": 102, "title": "", "pid": 4242, "width": 800.0, "height": 600.0},
                ],
            }
        )
        expected = {
            "displays": [{"id": 7, "name": "1", "width": 1024, "height": 768}],
            "windows": [{"id": 101, "title": "Notes", "app": "Editor", "width": 800, "height": 600}],
        }
        self.assertEqual(sharecap.list(path=SIM, env=env), expected)
        self.assertEqual(asyncio.run(sharecap.list_async(path=SIM, env=env)), expected)

    def test_a_failed_query_raises_the_code_and_the_programs_text(self):
        cases = [
            (DECLINED, "PERMISSION_DENIED", "PERMISSION_DENIED", 3),
            (FAILURE, "ERROR", "La capture a échoué.", 2),
            ({**FAILURE, "description": ""}, "ERROR", "", 2),
        ]
        for error, code, text, status in cases:
            env = scenario_env({"query": {"error": error}})
            for form in (
                lambda: sharecap.list(path=SIM, env=env),
                lambda: asyncio.run(sharecap.list_async(path=SIM, env=env)),
            ):
                with self.subTest(text), self.assertRaises(sharecap.SharecapError) as raised:
                    form()
                error = raised.exception
                self.assertEqual((error.code, str(error), error.status), (code, text, status))

    def test_the_program_comes_from_the_argument_else_SHARECAP_PATH_else_PATH(self):
        folder = temp_dir()
        shutil.copy(SIM, os.path.join(folder, PROGRAM_NAME))
        path = f"{folder}{os.pathsep}{os.environ['PATH']}"
        environ = {k: v for k, v in os.environ.items() if k != "SHARECAP_PATH"}
        with mock.patch.dict(os.environ, {**environ, "PATH": path}, clear=True):
            self.assertEqual(len(sharecap.list()["displays"]), 2)
        with mock.patch.dict(os.environ, {**environ, "SHARECAP_PATH": SIM}, clear=True):
            self.assertEqual(len(sharecap.list()["displays"]), 2)
        missing = os.path.join(folder, "nothing here")
        with mock.patch.dict(os.environ, {**environ, "SHARECAP_PATH": missing}, clear=True):
            self.assertEqual(len(sharecap.list(path=SIM)["displays"]), 2)
            with self.assertRaises(FileNotFoundError):
                sharecap.list()

    def test_the_program_is_found_by_the_same_rules_on_windows_linux_and_macos(self):
        # The same table as the Node client's, beside both clients: Windows' paths, its sharecap.exe.
        with open(LOOKUP, encoding="utf-8") as file:
            cases = json.load(file)
        for case in cases:
            env = {} if "PATH" not in case else {case.get("key", "PATH"): case["PATH"]}
            parent = {"SHARECAP_PATH": case.get("SHARECAP_PATH"), "PATH": case.get("parentPATH")}
            environ = {name: value for name, value in parent.items() if value is not None}
            found = sharecap.find_program(
                case.get("path"), env, platform=case["platform"], environ=environ,
                is_file=set(case["files"]).__contains__,
            )
            self.assertEqual(found, case["found"], case["what"])

    def test_a_program_on_no_absolute_folder_of_PATH_is_not_there(self):
        folder = temp_dir()
        shutil.copy(SIM, os.path.join(folder, PROGRAM_NAME))
        # The current folder holds the program, and PATH names it only relatively.
        environ = {k: v for k, v in os.environ.items() if k != "SHARECAP_PATH"}
        env = {**environ, "PATH": f".{os.pathsep}{os.environ['PATH']}"}
        saved = os.getcwd()
        self.addCleanup(os.chdir, saved)
        os.chdir(folder)
        with mock.patch.dict(os.environ, environ, clear=True):
            for form in (
                lambda: sharecap.list(env=env),
                lambda: asyncio.run(sharecap.list_async(env=env)),
                *(lambda run=run: run(never, env=env, kind="display", id=1) for run in FORMS.values()),
            ):
                with self.assertRaises(FileNotFoundError):
                    form()

    def test_a_listing_that_never_comes_is_given_up_after_the_timeout(self):
        env = scenario_env({"query": {"hang": True}})
        for form, timeout_error in (
            (lambda: sharecap.list(path=SIM, env=env, timeout=0.3), subprocess.TimeoutExpired),
            (lambda: asyncio.run(sharecap.list_async(path=SIM, env=env, timeout=0.3)),
             asyncio.TimeoutError),
        ):
            with self.assertRaises(timeout_error) as raised:
                form()
            self.assertIsInstance(raised.exception, sharecap.SharecapError)
            self.assertEqual(raised.exception.code, "TIMEOUT")
            self.assertEqual(str(raised.exception), "sharecap list gave no listing in 0.3 s")

    @POSIX_ONLY
    def test_a_child_that_ends_otherwise_raises_what_happened_to_it(self):
        cases = [
            ('echo "sharecap: disk full" >&2; exit 2', "exited with status 2: sharecap: disk full"),
            ("kill -KILL $$", "was ended by SIGKILL"),
            ('echo "{not json"', "printed no listing"),
        ]
        for text, message in cases:
            for form in (sharecap.list, lambda path: asyncio.run(sharecap.list_async(path=path))):
                with self.subTest(text), self.assertRaises(sharecap.SharecapError) as raised:
                    form(path=script(text))
                self.assertEqual(raised.exception.code, "PROGRAM_FAILED")
                self.assertTrue(str(raised.exception).endswith(message), str(raised.exception))


if __name__ == "__main__":
    unittest.main()
