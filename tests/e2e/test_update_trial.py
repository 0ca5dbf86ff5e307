"""Updates on trial, with the built executable and a local HTTPS feed: a good build confirms
itself and can still be rolled back by hand; a build that never hears from a display page
that was alive puts the previous one back after its window; a build that exits at start is
replaced by the previous one at its fourth start by the unit's start step; and a version that
was rolled back is not installed again. The unit's restarts are played by the test (a
stand-in systemctl records them); under a real service manager see scripts/test-system."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import kiosk

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FEED = os.path.join(ROOT, "tests", "support", "https_feed.py")
GUARD = os.path.join(ROOT, "deploy", "bin", "update-guard")
ASSET = "ruk-kiosk-linux-arm"
OLD = kiosk.VERSION
# The same build under another version text of the same length, patched into a copy.
NEW = OLD[:-1] + ("x" if OLD[-1] != "x" else "y")


def patched_build(path):
    with open(kiosk.BIN, "rb") as f:
        data = f.read()
    needle = OLD.encode() + b"\0"
    assert data.count(needle) == 1, f"version text found {data.count(needle)} times in the build"
    with open(path, "wb") as f:
        f.write(data.replace(needle, NEW.encode() + b"\0"))
    os.chmod(path, 0o755)


class UpdateTrialTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.installed = os.path.join(self.tmp, "lib", "ruk-kiosk")
        self.record = os.path.join(self.tmp, "lib", ".ruk-kiosk.update")
        self.prev = os.path.join(self.tmp, "lib", ".ruk-kiosk.prev")
        os.makedirs(os.path.join(self.tmp, "lib"))
        shutil.copy2(kiosk.BIN, self.installed)
        with open(kiosk.BIN, "rb") as f:
            self.old_bytes = f.read()
        sbin = os.path.join(self.tmp, "sbin")
        os.makedirs(sbin)
        self.systemctl_log = os.path.join(self.tmp, "systemctl.log")
        with open(os.path.join(sbin, "systemctl"), "w") as f:
            f.write(f"#!/bin/sh\necho \"$*\" >> '{self.systemctl_log}'\n")
        os.chmod(os.path.join(sbin, "systemctl"), 0o755)
        os.makedirs(os.path.join(self.tmp, "feed", "kiosk"))
        self.feed_log = os.path.join(self.tmp, "feed.log")
        tls = os.path.join(self.tmp, "tls")
        os.makedirs(tls)
        self.feed = subprocess.Popen([sys.executable, FEED, "--root", os.path.join(self.tmp, "feed"),
                                      "--log", self.feed_log, "--tls-dir", tls],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        port = self.feed.stdout.readline().strip()
        self.assertTrue(port.isdigit(), "the feed printed no port")
        self.base = f"https://127.0.0.1:{port}/kiosk"
        self.env = {"PATH": sbin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                    "RUK_KIOSK_UPDATE_CA_FILE": os.path.join(tls, "ca.pem")}
        self.kiosks = []

    def tearDown(self):
        for k in self.kiosks:
            if k.proc and k.proc.poll() is None:
                k.kill()
        self.feed.terminate()
        self.feed.wait(timeout=10)
        self._tmp.cleanup()

    def publish(self, version, binary_path=None, script=None):
        target = os.path.join(self.tmp, "feed", "kiosk", ASSET)
        if binary_path:
            shutil.copy2(binary_path, target)
        else:
            with open(target, "w") as f:
                f.write(script)
        with open(target + ".txt", "w") as f:
            f.write(version + "\n")

    def start(self, *args):
        """The installed binary, as the unit starts it (the start step first)."""
        guard = subprocess.run(["sh", GUARD, self.installed], capture_output=True, text=True, timeout=10)
        self.assertEqual(guard.returncode, 0)
        k = kiosk.Kiosk(self.tmp, env=self.env, binary=self.installed,
                        extra_args=[f"-update-asset-base={self.base}", "-update-confirm-seconds=1", *args])
        self.kiosks.append(k)
        return k, guard.stderr

    def stop(self, k):
        k.signal(signal.SIGTERM)
        k.wait()

    def json(self, k, method, path, body=None):
        status, _, data = k.request(method, path, body=body)
        return status, json.loads(data)

    def update(self, k):
        status, reply = self.json(k, "POST", "/api/update")
        self.assertEqual(status, 200, reply)
        return reply

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def record_state(self):
        with open(self.record) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines())

    def systemctl_calls(self):
        try:
            with open(self.systemctl_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def install_new(self, display_alive=False):
        """The running old build installs the new one from the feed."""
        k, _ = self.start("-display-watchdog=30")
        k.start_ready()
        if display_alive:
            status, _, _ = k.request("POST", "/api/display/heartbeat", body=b'{"page":"display"}')
            self.assertEqual(status, 204)
        reply = self.update(k)
        self.assertEqual((reply["updated"], reply["message"]), (True, "update installed"), reply)
        self.assertTrue(kiosk.wait_until(lambda: self.systemctl_calls() == ["restart ruk-kiosk.service"]))
        self.stop(k)
        self.assertEqual(self.read(self.prev), self.old_bytes)
        self.assertEqual(self.record_state()["state"], "trial")
        self.assertEqual(self.record_state()["display"], "alive" if display_alive else "")
        os.unlink(self.systemctl_log)

    def test_good_build_confirms_and_can_still_be_rolled_back_by_hand(self):
        patched_build(os.path.join(self.tmp, "new"))
        self.publish(NEW, os.path.join(self.tmp, "new"))
        self.install_new(display_alive=True)

        k, _ = self.start("-display-watchdog=30")
        k.start_ready()
        self.assertEqual(self.json(k, "GET", "/api/version")[1], {"version": NEW})
        status, reply = self.json(k, "GET", "/api/status")
        self.assertEqual(reply["update"], {"state": "trial", "version": NEW, "previous": OLD, "previousKept": True})
        # The page was alive before the update: the new build waits to hear from it.
        self.assertIsNone(k.wait_log("update to .* confirmed", timeout=2.5))
        status, _, _ = k.request("POST", "/api/display/heartbeat", body=b'{"page":"display"}')
        self.assertEqual(status, 204)
        self.assertIsNotNone(k.wait_log("^" + kiosk.STAMP + "update to " + NEW + " confirmed$"))
        self.assertEqual(self.record_state()["state"], "confirmed")
        self.assertEqual(self.record_state()["starts"], "1")
        _, _, metrics = k.request("GET", "/metrics")
        self.assertIn(b'ruk_kiosk_update_state{state="confirmed"} 1\n', metrics)
        self.assertIn(b'ruk_kiosk_update_state{state="trial"} 0\n', metrics)

        status, reply = self.json(k, "POST", "/api/update/rollback")
        self.assertEqual((status, reply), (200, {"message": "rolled back to " + OLD}))
        self.assertEqual(self.read(self.installed), self.old_bytes)
        self.assertTrue(kiosk.wait_until(lambda: self.systemctl_calls() == ["restart ruk-kiosk.service"]))
        self.assertIsNotNone(k.wait_log("update to " + NEW + " rolled back: requested by the operator"))
        status, reply = self.json(k, "POST", "/api/update/rollback")
        self.assertEqual((status, reply), (409, {"error": "no previous version"}))
        status, _, _ = k.request("GET", "/api/update/rollback")
        self.assertEqual(status, 405)
        self.stop(k)

        # The old build is back, and the feed's version is the one it rolled back.
        k, _ = self.start()
        k.start_ready()
        os.unlink(self.feed_log)
        reply = self.update(k)
        self.assertEqual(reply, {"currentVersion": OLD, "latestVersion": NEW, "updated": False,
                                 "message": f"version {NEW} was rolled back; waiting for a newer one"})
        with open(self.feed_log) as f:
            self.assertEqual(f.read().splitlines(), [f"/kiosk/{ASSET}.txt"])
        self.assertEqual(self.json(k, "GET", "/api/status")[1]["update"],
                         {"state": "rolled-back", "version": NEW, "previous": OLD, "previousKept": False,
                          "reason": "requested by the operator"})
        self.stop(k)

    def test_build_that_never_reaches_the_display_is_rolled_back_after_its_window(self):
        patched_build(os.path.join(self.tmp, "new"))
        self.publish(NEW, os.path.join(self.tmp, "new"))
        self.install_new(display_alive=True)

        k, _ = self.start("-display-watchdog=30")
        k.start_ready()
        self.assertIsNotNone(k.wait_log(
            "^" + kiosk.STAMP + "update to " + NEW + " rolled back: no display heartbeat within 3 seconds of start$"))
        self.assertEqual(self.read(self.installed), self.old_bytes)
        self.assertFalse(os.path.exists(self.prev))
        self.assertTrue(kiosk.wait_until(lambda: self.systemctl_calls() == ["restart ruk-kiosk.service"]))
        state = self.record_state()
        self.assertEqual((state["state"], state["version"], state["previous"]), ("rolled-back", NEW, OLD))
        self.assertNotIn("confirmed", k.stderr())
        self.stop(k)

    def test_build_that_exits_at_start_is_replaced_at_its_fourth_start(self):
        self.publish(NEW, script=("#!/bin/sh\n[ \"$1\" = version ] && { echo '{\"version\":\"" + NEW +
                                  "\"}'; exit 0; }\necho broken >&2\nexit 1\n"))
        self.install_new()
        for _ in range(3):
            k, said = self.start()
            self.assertEqual(said, "")
            k.start()
            self.assertEqual(k.wait(), 1)
        k, said = self.start()
        self.assertEqual(said, f"update to {NEW} rolled back: not confirmed after 3 starts\n")
        self.assertEqual(self.read(self.installed), self.old_bytes)
        k.start_ready()
        self.assertEqual(self.json(k, "GET", "/api/version")[1], {"version": OLD})
        state = self.record_state()
        self.assertEqual((state["state"], state["starts"]), ("rolled-back", "4"))
        # The next check leaves the rolled-back version where it is.
        reply = self.update(k)
        self.assertEqual((reply["updated"], reply["message"]),
                         (False, f"version {NEW} was rolled back; waiting for a newer one"))
        self.assertEqual(self.read(self.installed), self.old_bytes)
        self.stop(k)


if __name__ == "__main__":
    unittest.main()
