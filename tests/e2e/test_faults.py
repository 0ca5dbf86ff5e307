"""Faults around the running executable: a configuration directory that is read-only
or full, kills in the middle of saves, an arguments file that cannot be written, and a
systemctl that is missing, fails or hangs. Read-only and full file systems are real
mounts (the tests run as root, so permission bits would not stop a write); without the
right to mount, those tests are skipped."""

import http.client
import json
import os
import random
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import kiosk


def run_mount(*args):
    return subprocess.run(["mount", *args], capture_output=True, text=True, timeout=30)


def can_mount():
    with tempfile.TemporaryDirectory(prefix="ruk-e2e-mnt-") as d:
        try:
            r = run_mount("-t", "tmpfs", "-o", "size=64k", "tmpfs", d)
        except (OSError, subprocess.TimeoutExpired) as e:
            return f"mount cannot run: {e}"
        if r.returncode != 0:
            return f"mount is not permitted here: {r.stderr.strip()}"
        subprocess.run(["umount", d], check=True, timeout=30)
    return None


MOUNT_REFUSED = can_mount()


class FaultTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="ruk-e2e-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)

    def kiosk(self, **kw):
        kw.setdefault("env", {"PATH": self.bin})
        k = kiosk.Kiosk(self.tmp, **kw)
        self.addCleanup(k.kill)  # cleanups run last-in first-out: before the unmounts
        return k

    def mount(self, *args, target):
        """Mounts onto target (made when missing) and unmounts it when the test ends."""
        if MOUNT_REFUSED:
            self.skipTest(MOUNT_REFUSED)
        os.makedirs(target, exist_ok=True)
        r = run_mount(*args, target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.addCleanup(lambda: subprocess.run(["umount", "-l", target], timeout=30))

    def remount(self, target, mode):
        r = run_mount("-o", f"remount,{mode}", target)
        self.assertEqual(r.returncode, 0, r.stderr)

    def fill(self, directory):
        """Fills the file system of directory until no byte more fits."""
        with open(os.path.join(directory, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError as e:
                self.assertEqual(e.errno, 28, e)  # no space left on device
        os.sync()

    def put(self, k, cfg):
        status, _, body = k.request("PUT", "/api/config", body=json.dumps(cfg).encode(), timeout=30.0)
        return status, json.loads(body)

    def get(self, k):
        status, _, body = k.request("GET", "/api/config", timeout=30.0)
        self.assertEqual(status, 200)
        return json.loads(body)

    def assert_serving(self, k):
        status, _, body = k.request("GET", "/health", timeout=30.0)
        self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))


class ConfigurationFaultTest(FaultTest):
    def test_unwritable_configuration_directory_changes_nothing(self):
        cases = [
            # (name, fault, lift, error text)
            ("read-only", lambda d: self.remount(d, "ro"), lambda d: self.remount(d, "rw"), "read-only file system"),
            ("full", self.fill, lambda d: os.remove(os.path.join(d, "filler")), "no space left on device"),
        ]
        for name, fault, lift, error in cases:
            with self.subTest(name):
                conf = os.path.join(self.tmp, "conf-" + name)
                self.mount("-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", target=conf)
                k = self.kiosk(config_path=os.path.join(conf, "config.json")).start_ready()
                status, saved = self.put(k, dict(self.get(k), name="before"))
                self.assertEqual(status, 200, saved)
                with open(k.config_path, "rb") as f:
                    file_before = f.read()
                stream = k.connect(timeout=20.0)
                self.addCleanup(stream.close)
                stream.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n")
                got = b""
                while b"event: config" not in got:
                    got += stream.recv(65536)

                fault(conf)
                entries = sorted(os.listdir(conf))
                fds = kiosk.quiet_fds(k.proc.pid)
                status, reply = self.put(k, dict(saved, name="after", frameUrl="https://example.invalid/"))
                self.assertEqual(status, 400, reply)
                self.assertIn(error, reply["error"])
                self.assertEqual(self.get(k), saved)
                with open(k.config_path, "rb") as f:
                    self.assertEqual(f.read(), file_before)
                self.assertEqual(sorted(os.listdir(conf)), entries, "a temporary file was left behind")
                self.assertTrue(kiosk.wait_until(lambda: kiosk.open_fds(k.proc.pid) == fds),
                                "the failed save left descriptors open")
                self.assert_serving(k)
                # The stream was not sent the refused record: its next event is this command.
                status, _, _ = k.request("POST", "/api/display/refresh")
                self.assertEqual(status, 200)
                while b'{"type":"refresh"}' not in got:
                    got += stream.recv(65536)
                self.assertNotIn(b'"name":"after"', got)

                lift(conf)
                status, later = self.put(k, dict(saved, name="later"))
                self.assertEqual(status, 200, later)
                with open(k.config_path, "rb") as f:
                    self.assertEqual(json.load(f), later)
                k.signal()
                self.assertEqual(k.wait(), 0, k.stderr())

    def test_kill_during_saves_always_leaves_a_whole_configuration(self):
        config_path = os.path.join(self.tmp, "conf", "config.json")
        args_path = os.path.join(self.tmp, "state", "chromium-args")
        rng = random.Random(7)
        known = set()  # every name that was ever sent or stored
        for round_ in range(6):
            with self.subTest(round=round_):
                k = self.kiosk(config_path=config_path, extra_args=[f"-chromium-args-path={args_path}"]).start_ready()
                base = self.get(k)
                known.add(base["name"])
                stop = threading.Event()

                def saver(worker):
                    n = 0
                    while not stop.is_set():
                        name = f"round {round_} worker {worker} save {n}"
                        known.add(name)
                        # Contents of varying length, so files differ in size.
                        cfg = dict(base, name=name, chromiumArgs=[f"--save={n}"] * (n % 5 + 1), contents=[
                            {"id": f"c{i}", "url": f"https://example.invalid/{name}/{i}", "enabled": True}
                            for i in range(n % 7)])
                        try:
                            self.put(k, cfg)
                        except (OSError, ValueError, http.client.HTTPException):
                            return  # the service was killed under this request
                        n += 1

                workers = [threading.Thread(target=saver, args=(i,), daemon=True) for i in range(4)]
                for w in workers:
                    w.start()
                time.sleep(rng.uniform(0.3, 1.2))
                k.signal(signal.SIGKILL)
                k.wait()
                stop.set()
                for w in workers:
                    w.join(timeout=30)

                with open(config_path, "rb") as f:
                    on_disk = json.loads(f.read())
                self.assertIn(on_disk["name"], known)
                # It starts again from that file and serves it as it is; the arguments
                # file follows it, and whatever the kill left half done is gone.
                k = self.kiosk(config_path=config_path, extra_args=[f"-chromium-args-path={args_path}"]).start_ready()
                self.assertEqual(self.get(k), on_disk)
                with open(args_path) as f:
                    self.assertEqual(f.read(), "".join(a + "\n" for a in on_disk["chromiumArgs"]))
                self.assertEqual(os.listdir(os.path.dirname(config_path)), ["config.json"])
                self.assertEqual(os.listdir(os.path.dirname(args_path)), ["chromium-args"])
                k.signal()
                self.assertEqual(k.wait(), 0, k.stderr())


class ArgumentsFileFaultTest(FaultTest):
    def test_read_only_arguments_directory(self):
        args_dir = os.path.join(self.tmp, "state")
        self.mount("-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", target=args_dir)
        args_path = os.path.join(args_dir, "chromium-args")
        with open(args_path, "w") as f:
            f.write("--old\n")
        self.remount(args_dir, "ro")

        k = self.kiosk(extra_args=[f"-chromium-args-path={args_path}"]).start_ready()
        synced = "^" + kiosk.STAMP + re.escape("could not sync chromium args: ") + ".*read-only file system"
        self.assertIsNotNone(k.wait_log(synced), k.stderr())
        self.assert_serving(k)

        status, reply = self.put(k, dict(self.get(k), name="kept", chromiumArgs=["--new"]))
        self.assertEqual(status, 500, reply)
        self.assertIn("read-only file system", reply["error"])
        # The configuration is saved and in use all the same; the file is as it was.
        self.assertEqual((self.get(k)["name"], self.get(k)["chromiumArgs"]), ("kept", ["--new"]))
        with open(args_path) as f:
            self.assertEqual(f.read(), "--old\n")
        self.assert_serving(k)


class SystemctlFaultTest(FaultTest):
    FAILED = "^" + kiosk.STAMP + re.escape("browser restart failed: ")

    def fake_systemctl(self, body):
        path = os.path.join(self.bin, "systemctl")
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho $$ >> '%s/systemctl.pids'\n%s\n" % (self.tmp, body))
        os.chmod(path, 0o755)

    def change_arguments(self, k, args):
        status, reply = self.put(k, dict(self.get(k), chromiumArgs=args))
        self.assertEqual(status, 200, reply)

    def test_missing_failing_and_hanging_systemctl(self):
        cases = [
            # (name, fake systemctl body or None for none at all, log line after the prefix, wait)
            ("missing", None, r".*systemctl.*", 10.0),
            ("failing", "exit 3", r"exit status 3$", 10.0),
            ("hanging", "exec /bin/sleep 60", r"signal: killed$", 30.0),
        ]
        for name, body, logged, wait in cases:
            with self.subTest(name):
                for leftover in ("systemctl", "systemctl.pids"):
                    for d in (self.bin, self.tmp):
                        if os.path.exists(os.path.join(d, leftover)):
                            os.remove(os.path.join(d, leftover))
                if body is not None:
                    self.fake_systemctl(body)
                k = self.kiosk().start_ready()
                fds = kiosk.quiet_fds(k.proc.pid)
                self.change_arguments(k, [f"--{name}"])
                if name == "hanging":
                    pids = kiosk.wait_until(lambda: os.path.exists(os.path.join(self.tmp, "systemctl.pids")))
                    self.assertTrue(pids, "systemctl was not started")
                    # Meanwhile everything goes on: reads, and a save that restarts nothing.
                    self.assert_serving(k)
                    self.change_arguments(k, [f"--{name}"])
                    self.assertIsNone(k.wait_log(self.FAILED, timeout=1.0), k.stderr())
                lines = k.wait_log(self.FAILED + logged, timeout=wait)
                self.assertIsNotNone(lines, k.stderr())
                self.assertEqual(len(kiosk.matching(lines, self.FAILED)), 1, lines)
                self.assert_serving(k)
                if body is not None:
                    with open(os.path.join(self.tmp, "systemctl.pids")) as f:
                        pid = int(f.read().split()[0])
                    # Waited for, so no zombie is left.
                    self.assertTrue(kiosk.wait_until(lambda: not os.path.exists(f"/proc/{pid}")),
                                    f"systemctl {pid} is still there")
                self.assertTrue(kiosk.wait_until(lambda: kiosk.open_fds(k.proc.pid) == fds),
                                "the restart left descriptors open")
                k.signal()
                self.assertEqual(k.wait(), 0, k.stderr())


if __name__ == "__main__":
    unittest.main()
