"""Start-up of the gateway process: the work directory, the settings file,
the debug log and its switches."""

import os
import plistlib
import re
import shutil
import stat
import tempfile
import unittest

from gateway import Gateway, binary, unreachable_server

HEADER = r"\npid=(\d+), \d\d/\d\d/\d\d \d\d:\d\d:\d\d\n"


GET = {"REQUEST_METHOD": "GET", "QUERY_STRING": "a=1"}


class WorkDirectory(unittest.TestCase):
    def test_absolute_program_path(self):
        with Gateway(unreachable_server(debug=True)) as gw:
            res = gw.run(GET)
            m = re.match(HEADER + "config.plist ok\n", res.log)
            self.assertIsNotNone(m, res.log)
            self.assertEqual(int(m.group(1)), res.pid)

    def test_relative_program_paths(self):
        for argv0 in ("./gate", "gate"):
            with self.subTest(argv0=argv0), Gateway(unreachable_server(debug=True)) as gw:
                res = gw.run(GET, argv0=argv0, cwd=gw.root)
                self.assertRegex(res.log, "^" + HEADER + "config.plist ok\n")

    def test_relative_path_from_another_folder_finds_no_work_directory(self):
        # cwd + "/gate" + "temp/" does not exist there: nothing can be read or
        # logged, and the request fails without output.
        with Gateway(unreachable_server(debug=True)) as gw, tempfile.TemporaryDirectory() as other:
            res = gw.run(GET, argv0="gate", cwd=other)
            self.assertEqual(res.status, 255)
            self.assertEqual(res.stdout, b"")
            self.assertEqual(res.log, "")
            self.assertEqual(os.listdir(other), [])

    def test_warning_when_other_accounts_can_enter_the_work_directory(self):
        cases = [
            # (mode, warned)
            (0o750, False),
            (0o710, False),
            (0o754, False),  # others may list the names but open nothing
            (0o755, True),
            (0o711, True),
            (0o701, True),
        ]
        for mode, warned in cases:
            with self.subTest(mode=oct(mode)), Gateway(unreachable_server(debug=True)) as gw:
                os.chmod(gw.work, mode)
                res = gw.run(GET)
                line = ("config.plist ok\nwarning: other accounts can enter the work directory "
                        "%s (mode %04o); make it 0750 or 0710\n" % (gw.work, mode))
                self.assertEqual(line in res.log, warned, res.log)
                self.assertEqual("warning:" in res.log, warned, res.log)
        with self.subTest("debug off"), Gateway(unreachable_server(debug=False)) as gw:
            os.chmod(gw.work, 0o755)
            self.assertEqual(gw.run(GET).log, "")

    def test_program_name_gives_the_work_directory_name(self):
        with Gateway(unreachable_server(debug=True), name="relay.cgi") as gw:
            self.assertTrue(gw.work.endswith("/relay.cgitemp/"))
            res = gw.run(GET)
            self.assertIn("config.plist ok\n", res.log)


class SettingsFile(unittest.TestCase):
    def test_invalid_settings_fail_with_a_logged_line(self):
        cases = {
            "missing": None,
            "empty": b"",
            "not a property list": b"debug = true\n",
            "array at the top": plistlib.dumps([True]),
            "cut short": plistlib.dumps({"debug": False})[:60],
        }
        for name, config in cases.items():
            with self.subTest(name), Gateway(config) as gw:
                res = gw.run(GET)
                self.assertEqual(res.status, 255)
                self.assertEqual(res.stdout, b"")
                m = re.fullmatch(HEADER + "Invalid config.plist\n", res.log)
                self.assertIsNotNone(m, res.log)
                self.assertEqual(int(m.group(1)), res.pid)
                self.assertEqual(res.files, [])

    def test_binary_settings_are_read(self):
        config = plistlib.dumps(unreachable_server(debug=True), fmt=plistlib.FMT_BINARY)
        with Gateway(config) as gw:
            res = gw.run(GET)
            self.assertRegex(res.log, "^" + HEADER + "config.plist ok\n")

    @unittest.skipUnless(os.path.exists(binary() + "-dynamic"), "the program is not static")
    def test_binary_settings_without_the_dynamic_twin_fail_with_a_logged_line(self):
        # The static program reads a binary list through its dynamic twin; a
        # copy without one fails as a program without libplist does.
        folder = tempfile.mkdtemp(prefix="cgirelay-alone-")
        self.addCleanup(shutil.rmtree, folder, True)
        alone = os.path.join(folder, "cgirelay")
        shutil.copy(binary(), alone)
        config = plistlib.dumps(unreachable_server(debug=True), fmt=plistlib.FMT_BINARY)
        with Gateway(config, program=alone) as gw:
            res = gw.run(GET)
            self.assertEqual(res.status, 255)
            self.assertEqual(res.stdout, b"")
            self.assertRegex(res.log, "^" + HEADER + "A binary property list needs the dynamically "
                             "linked cgirelay-dynamic, which cannot be run: " + re.escape(folder) +
                             "/cgirelay-dynamic: No such file or directory; .*\nInvalid "
                             "config.plist\n$")
            self.assertEqual(res.files, [])

    def test_no_debug_switch_writes_no_log(self):
        for config in (unreachable_server(), unreachable_server(debug=False, debug_cgic=False)):
            with self.subTest(config=config), Gateway(config) as gw:
                gw.run(GET)
                gw.run({"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                        "CONTENT_LENGTH": "10"}, b"a=1")
                self.assertFalse(os.path.exists(gw.log_path))


class DebugLog(unittest.TestCase):
    def test_library_lines_without_the_driver(self):
        with Gateway(unreachable_server(debug=False, debug_cgic=True)) as gw:
            res = gw.run(GET)
            self.assertTrue(res.log.startswith(
                "0\nGET\n\ncgiParseFormInput 0\nGetFormInput succeeded\n"), res.log)
            self.assertNotIn("pid=", res.log)

    def test_library_lines_after_the_driver_header(self):
        with Gateway(unreachable_server(debug=True, debug_cgic=True, raw_body=True)) as gw:
            res = gw.run(GET)
            self.assertRegex(res.log, "^" + HEADER + "config.plist ok\n0\nGET\n\n"
                             "cgiParseFormInput 1\nGetFormInput succeeded\n")

    def test_a_new_log_is_readable_by_all_and_an_existing_one_keeps_its_mode(self):
        # The mode is set only on a log the process creates: a log made by
        # someone else is appended to as it is.
        for mode in (0o600, 0o666, None):
            with self.subTest(mode=oct(mode or 0)), Gateway(unreachable_server(debug=True)) as gw:
                if mode is not None:
                    with open(gw.log_path, "w") as f:
                        f.write("earlier\n")
                    os.chmod(gw.log_path, mode)
                res = gw.run(GET)
                self.assertEqual(stat.S_IMODE(os.stat(gw.log_path).st_mode), mode or 0o644)
                if mode is not None:
                    self.assertTrue(res.log.startswith("earlier\n\npid="), res.log)

    def test_new_log_is_not_world_writable_whatever_the_umask(self):
        # The library's own writer creates the log when only "debug cgic" is
        # on; it must not leave a file that anybody may rewrite.
        for switches in ({"debug": True}, {"debug": False, "debug_cgic": True}):
            with self.subTest(**switches), Gateway(unreachable_server(**switches)) as gw:
                res = gw.run(GET, shell_before="umask 0")
                self.assertNotEqual(res.log, "")
                self.assertEqual(stat.S_IMODE(os.stat(gw.log_path).st_mode), 0o644)

    def test_each_process_writes_its_own_header(self):
        with Gateway(unreachable_server(debug=True)) as gw:
            first = gw.run(GET)
            second = gw.run(GET)
            pids = [int(p) for p in re.findall(HEADER + "config.plist ok\n", second.log)]
            self.assertEqual(pids[:2], [first.pid, second.pid])


class ShortBody(unittest.TestCase):
    def test_post_body_shorter_than_announced(self):
        with Gateway(unreachable_server(debug_cgic=True)) as gw:
            res = gw.run({"REQUEST_METHOD": "POST",
                          "CONTENT_TYPE": "application/x-www-form-urlencoded",
                          "CONTENT_LENGTH": "20"}, b"a=1&b=2")
            self.assertEqual(res.status, 255)
            self.assertEqual(res.stdout, b"")
            self.assertEqual(res.files, [])
            self.assertTrue(res.log.endswith("Calling PostFormInput\nPostFormInput failed\n"),
                            res.log)


if __name__ == "__main__":
    unittest.main()
