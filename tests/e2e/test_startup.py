"""Start-up tasks of the running executable: the update check, the Chromium arguments
file and the browser launch; and the update endpoint with a feed that cannot be reached."""

import json
import os
import re
import tempfile
import time
import unittest

import kiosk

# Nothing listens on port 1: every request to this feed fails at once.
UNREACHABLE = "https://127.0.0.1:1/x"
UNREACHABLE_ERROR = 'Get "https://127.0.0.1:1/x/ruk-kiosk-linux-arm.txt": '
UPDATE_LINE = kiosk.STAMP + "update check"


class StartupTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="ruk-e2e-")
        self.tmp = self._tmp.name
        self.services = []
        # A PATH without any browser (the machine may have one installed).
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)

    def tearDown(self):
        for k in self.services:
            k.kill()
        self._tmp.cleanup()

    def kiosk(self, **kw):
        k = kiosk.Kiosk(self.tmp, env={"PATH": self.bin}, **kw)
        self.services.append(k)
        return k

    def assert_serving(self, k):
        status, _, body = k.request("GET", "/health")
        self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))

    def stop(self, k):
        k.signal()
        self.assertEqual(k.wait(), 0, k.stderr())
        return k.log_lines()

    def test_update_check_at_start_with_an_unreachable_feed(self):
        k = self.kiosk(update_on_start=True, extra_args=[f"-update-asset-base={UNREACHABLE}"]).start_ready()
        self.assertIsNotNone(k.wait_log(UPDATE_LINE), k.stderr())
        self.assert_serving(k)
        lines = self.stop(k)
        self.assertEqual(len(kiosk.matching(lines, UPDATE_LINE)), 1, lines)
        failed = "^" + kiosk.STAMP + re.escape("update check failed: " + UNREACHABLE_ERROR) + r"\S"
        self.assertEqual(len(kiosk.matching(lines, failed)), 1, lines)

    def test_no_update_check_when_turned_off(self):
        k = self.kiosk(extra_args=["-update-on-start=false", f"-update-asset-base={UNREACHABLE}"]).start_ready()
        self.assert_serving(k)
        # The check with this feed fails within milliseconds; give it ample time to show.
        self.assertIsNone(k.wait_log(UPDATE_LINE, timeout=1.0), k.stderr())
        lines = self.stop(k)
        self.assertEqual(kiosk.matching(lines, UPDATE_LINE), [], lines)

    def test_update_endpoint(self):
        k = self.kiosk(extra_args=[f"-update-asset-base={UNREACHABLE}"]).start_ready()

        status, headers, body = k.request("POST", "/api/update")
        self.assertEqual(status, 502, body)
        self.assertEqual(headers["Content-Type"], "application/json")
        reply = json.loads(body)
        self.assertEqual(list(reply), ["error"], reply)
        self.assertTrue(reply["error"].startswith(UNREACHABLE_ERROR), reply)
        self.assertGreater(len(reply["error"]), len(UNREACHABLE_ERROR), reply)

        status, headers, body = k.request("GET", "/api/update")
        self.assertEqual((status, body), (405, b'{"error":"method not allowed"}\n'))
        self.assertEqual(headers.get_all("Allow"), ["POST"])

        # The endpoint logs nothing of its own.
        lines = self.stop(k)
        self.assertEqual(kiosk.matching(lines, UPDATE_LINE), [], lines)

    def test_update_public_keys_at_start(self):
        not_checked = "^" + kiosk.STAMP + re.escape("update signatures are not checked: no public key configured") + "$"
        key_error = "^" + kiosk.STAMP + re.escape("update public keys: ")

        # A key file named on purpose that is missing fails every check, before any download.
        missing = os.path.join(self.tmp, "none.pub")
        k = self.kiosk(extra_args=[f"-update-public-keys={missing}", f"-update-asset-base={UNREACHABLE}"]).start_ready()
        status, _, body = k.request("POST", "/api/update")
        error = f"signature: open {missing}: no such file or directory"
        self.assertEqual((status, json.loads(body)), (502, {"error": error}))
        lines = self.stop(k)
        found = kiosk.matching(lines, key_error)
        self.assertEqual(len(found), 1, lines)
        self.assertTrue(lines[found[0]].endswith(f"update public keys: open {missing}: no such file or directory"), lines)
        self.assertEqual(kiosk.matching(lines, not_checked), [], lines)

        # A key: neither line, and the check goes on to the feed.
        keys = os.path.join(self.tmp, "keys.pub")
        with open(keys, "w") as f:
            f.write("untrusted comment: minisign public key 1233B49AD39B9187\n"
                    "RWSHkZvTmrQzEjIe+PTo3kT1qnjtTNAmC4SbPRI2NgE2KqzA0Srt+FPG\n")
        k = self.kiosk(extra_args=[f"-update-public-keys={keys}", f"-update-asset-base={UNREACHABLE}"]).start_ready()
        status, _, body = k.request("POST", "/api/update")
        self.assertEqual(status, 502, body)
        self.assertTrue(json.loads(body)["error"].startswith(UNREACHABLE_ERROR), body)
        lines = self.stop(k)
        self.assertEqual(kiosk.matching(lines, key_error) + kiosk.matching(lines, not_checked), [], lines)

        # No key at all: said once at start, and checks run as before. The default file may be
        # missing (an empty path names no file, for a machine that has one).
        no_file = [] if not os.path.exists("/etc/ruk-kiosk/update-keys.pub") else ["-update-public-keys="]
        k = self.kiosk(extra_args=[*no_file, f"-update-asset-base={UNREACHABLE}"]).start_ready()
        status, _, body = k.request("POST", "/api/update")
        self.assertTrue(json.loads(body)["error"].startswith(UNREACHABLE_ERROR), body)
        lines = self.stop(k)
        self.assertEqual(len(kiosk.matching(lines, not_checked)), 1, lines)
        self.assertEqual(kiosk.matching(lines, key_error), [], lines)

    def test_browser_launch_without_a_browser(self):
        k = self.kiosk(extra_args=["-open-chromium"]).start_ready()
        skipped = "^" + kiosk.STAMP + re.escape("chromium launch skipped: executable file not found in $PATH") + "$"
        self.assertIsNotNone(k.wait_log(skipped), k.stderr())
        self.assert_serving(k)
        lines = self.stop(k)
        self.assertEqual(len(kiosk.matching(lines, "chromium")), 1, lines)

    def test_arguments_file_and_browser_at_start(self):
        # Stored arguments keep their blanks; the file gets them trimmed, the browser as stored.
        config_path = os.path.join(self.tmp, "conf", "config.json")
        os.makedirs(os.path.dirname(config_path))
        with open(config_path, "w") as f:
            json.dump({"kioskId": "k1", "frameUrl": "about:blank", "chromiumArgs": [" --kiosk ", "", "--x"]}, f)
        argv_path = os.path.join(self.tmp, "browser-argv")
        browser = os.path.join(self.bin, "chromium-browser")
        with open(browser, "w") as f:
            # One argument a line, in brackets so blanks show; "end" once all are written.
            f.write("#!/bin/sh\n{ for a in \"$@\"; do printf '[%%s]\\n' \"$a\"; done; echo end; } > '%s'\n"
                    % argv_path)
        os.chmod(browser, 0o755)
        args_path = os.path.join(self.tmp, "run", "browser", "chromium-args")

        k = self.kiosk(config_path=config_path,
                       extra_args=[f"-chromium-args-path={args_path}", "-open-chromium"]).start_ready()
        with open(args_path, "rb") as f:
            self.assertEqual(f.read(), b"--kiosk\n--x\n")

        written = ""
        deadline = time.monotonic() + 10
        while not written.endswith("end\n") and time.monotonic() < deadline:
            time.sleep(0.05)
            if os.path.exists(argv_path):
                with open(argv_path) as f:
                    written = f.read()
        self.assert_serving(k)
        lines = self.stop(k)
        self.assertTrue(written.endswith("end\n"), f"browser not started:\n{written}\n{k.stderr()}")
        argv = [line[1:-1] for line in written.splitlines()[:-1]]
        self.assertEqual(argv, [" --kiosk ", "", "--x", f"http://localhost:{k.port}/kiosk/view"])
        self.assertEqual(kiosk.matching(lines, "chromium"), [], lines)


if __name__ == "__main__":
    unittest.main()
