"""Command line of the executable: version probe, usage, flag errors."""

import os
import tempfile
import unittest

import kiosk


class CliTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="ruk-e2e-")
        self.tmp = self._tmp.name
        # Working directory, HOME and XDG_CONFIG_HOME all lead below self.tmp, so any
        # file the process creates shows up there.
        self.cwd = os.path.join(self.tmp, "cwd")
        os.mkdir(self.cwd)
        self.env = kiosk.isolated_env(self.tmp)
        self.services = []

    def tearDown(self):
        for k in self.services:
            k.kill()
        self._tmp.cleanup()

    def assert_nothing_created(self):
        self.assertEqual(sorted(os.listdir(self.tmp)), ["cwd"])
        self.assertEqual(os.listdir(self.cwd), [])

    def assert_usage(self, text):
        self.assertTrue(text.startswith("Usage of "), text)
        for name, help_text in kiosk.FLAG_HELP.items():
            self.assertRegex(text, rf"(?m)^\s+-{name}\b", name)
            self.assertIn(help_text, text, name)

    def test_version_probe_prints_only_the_version(self):
        expected = '{"version":"%s"}\n' % kiosk.VERSION
        # Only the first argument is looked at; what follows it is never parsed.
        for args in (["version"], ["-v"], ["version", "-nope"], ["-v", "-listen"]):
            with self.subTest(args=args):
                r = kiosk.run(args, self.env, self.cwd)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, expected)
                self.assertEqual(r.stderr, "")
                self.assert_nothing_created()

    def test_help_lists_every_flag_on_stderr(self):
        for flag in ("-h", "-help", "--help"):
            with self.subTest(flag=flag):
                r = kiosk.run([flag], self.env, self.cwd)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assert_usage(r.stderr)
                self.assertIn('(default ":80")', r.stderr)
                self.assert_nothing_created()

    def test_flag_errors_exit_2_with_message_and_usage(self):
        cases = [
            (["-nope"], "flag provided but not defined: -nope"),
            (["--version"], "flag provided but not defined: -version"),
            (["-version"], "flag provided but not defined: -version"),
            (["-open-chromium=maybe"], None),
            (["-update-on-start=yes"], None),
            (["-listen"], None),
            (["-update-on-start=false", "--config"], None),
            (["-max-connections-per-address=1x"], 'invalid value "1x" for -max-connections-per-address: parse error'),
            # Less than one configuration body would refuse every save.
            (["-max-body-memory=1048575"],
             'invalid value "1048575" for -max-body-memory: less than the largest request body (1048576)'),
        ]
        for args, first_line in cases:
            with self.subTest(args=args):
                r = kiosk.run(args, self.env, self.cwd)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                first, _, rest = r.stderr.partition("\n")
                if first_line is not None:
                    self.assertEqual(first, first_line)
                else:
                    # The message names the offending flag.
                    flag = args[-1].lstrip("-").split("=")[0]
                    self.assertIn("-" + flag, first)
                self.assert_usage(rest)
                self.assert_nothing_created()

    def test_version_word_after_a_flag_starts_the_service(self):
        # Parsing stops at the first non-flag word; it and everything after it are ignored.
        k = kiosk.Kiosk(self.tmp, extra_args=["version", "-nope"])
        self.services.append(k)
        k.start_ready()
        status, _, body = k.request("GET", "/api/version")
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"version":"%s"}\n' % kiosk.VERSION.encode())
        k.signal()
        self.assertEqual(k.wait(), 0, k.stderr())


if __name__ == "__main__":
    unittest.main()
