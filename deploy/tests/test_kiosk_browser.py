"""The browser launcher: each line of the arguments file is one argument, untouched by the
shell; the browser starts only once the display page's port answers."""

import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bin", "kiosk-browser")

# What the launcher always passes first: Wayland, and no crash dialogs or restore bubble
# after the browser was killed.
FIXED = ["--ozone-platform-hint=auto", "--noerrdialogs", "--disable-session-crashed-bubble",
         "--hide-crash-restore-bubble"]

# Records its arguments NUL-separated, so that blanks and line breaks stay visible.
FAKE_BROWSER = """#!/bin/sh
for a in "$@"; do printf '%s\\0' "$a"; done > "$ARGV_OUT"
"""


class KioskBrowserLauncher(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.browser = os.path.join(self.dir, "browser")
        with open(self.browser, "w") as f:
            f.write(FAKE_BROWSER)
        os.chmod(self.browser, 0o755)
        self.argv_out = os.path.join(self.dir, "argv")
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/kiosk/view"

    def tearDown(self):
        self.listener.close()
        self.tmp.cleanup()

    def launch(self, args_file, wait_seconds=10):
        env = dict(os.environ, RUK_KIOSK_BROWSER=self.browser, ARGV_OUT=self.argv_out,
                   RUK_KIOSK_WAIT_SECONDS=str(wait_seconds), HOME=self.dir)
        return subprocess.run(["bash", LAUNCHER, args_file, self.url], env=env, cwd=self.dir,
                              capture_output=True, text=True, timeout=30)

    def browser_argv(self):
        with open(self.argv_out, "rb") as f:
            return f.read().decode().split("\0")[:-1]

    def test_each_line_is_one_argument_without_shell_expansion(self):
        self.listener.listen()
        lines = ["--kiosk", "--user-agent=a b  c", "$(touch pwned)", "`touch pwned`", "*",
                 "'single'", '"double"', "back\\slash", "", "  --padded  ", "--x=$HOME;id"]
        args_file = os.path.join(self.dir, "chromium-args")
        with open(args_file, "w") as f:
            f.write("\n".join(lines) + "\n")
        r = self.launch(args_file)
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = [line for line in lines if line]
        self.assertEqual(self.browser_argv(), [*FIXED, *expected, self.url])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "pwned")))

    def test_missing_or_empty_file_gives_only_the_page(self):
        self.listener.listen()
        empty = os.path.join(self.dir, "empty")
        open(empty, "w").close()
        for args_file in (empty, os.path.join(self.dir, "missing")):
            with self.subTest(args_file):
                r = self.launch(args_file)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.browser_argv(), [*FIXED, self.url])

    def test_waits_for_the_page_then_gives_up(self):
        # The port opens only after a second: the browser starts after that, not before.
        timer = threading.Timer(1.0, self.listener.listen)
        timer.start()
        started = time.monotonic()
        r = self.launch(os.path.join(self.dir, "missing"))
        timer.join()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreaterEqual(time.monotonic() - started, 1.0)
        self.assertTrue(os.path.exists(self.argv_out))

        # Nothing ever listens: exit non-zero without starting the browser.
        os.remove(self.argv_out)
        self.listener.close()
        r = self.launch(os.path.join(self.dir, "missing"), wait_seconds=1)
        self.assertEqual(r.returncode, 1)
        self.assertIn("not answering", r.stderr)
        self.assertFalse(os.path.exists(self.argv_out))


if __name__ == "__main__":
    unittest.main()
