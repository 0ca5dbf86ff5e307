"""Process lifecycle: configuration at start, listener failure, signals and shutdown."""

import json
import os
import re
import signal
import socket
import stat
import tempfile
import unittest

import kiosk

LISTENING = kiosk.STAMP + r"ruk-kiosk listening on "


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="ruk-e2e-")
        self.tmp = self._tmp.name
        self.services = []

    def tearDown(self):
        for k in self.services:
            k.kill()
        self._tmp.cleanup()

    def kiosk(self, **kw):
        k = kiosk.Kiosk(self.tmp, **kw)
        self.services.append(k)
        return k

    def assert_health(self, k):
        status, _, body = k.request("GET", "/health")
        self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))

    def test_first_start_creates_directory_and_file_then_reloads_them(self):
        conf_dir = os.path.join(self.tmp, "missing", "ruk-kiosk")
        path = os.path.join(conf_dir, "config.json")
        k = self.kiosk(config_path=path).start_ready()
        self.assert_health(k)
        self.assertEqual(stat.S_IMODE(os.stat(conf_dir).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(conf_dir)).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            written = f.read()
        cfg = json.loads(written)
        self.assertIsInstance(cfg, dict)
        self.assertTrue(cfg.get("kioskId"), cfg)
        listening = LISTENING + re.escape(f"127.0.0.1:{k.port}, config: {path}") + "$"
        self.assertEqual(matching_count(k.log_lines(), listening), 1, k.stderr())
        k.signal()
        self.assertEqual(k.wait(), 0, k.stderr())

        # The record written at first start must load again, and is left as it is.
        k2 = self.kiosk(config_path=path).start_ready()
        self.assert_health(k2)
        k2.signal()
        self.assertEqual(k2.wait(), 0, k2.stderr())
        with open(path, "rb") as f:
            self.assertEqual(f.read(), written)

    def test_bad_config_file_is_fatal_and_left_untouched(self):
        cases = [
            ("empty", b"", "decode {path}: "),
            ("not json", b"kiosk = 1\n", "decode {path}: "),
            ("wrong member type", b'{"kioskId": 7, "frameUrl": "about:blank"}', "decode {path}: "),
            ("invalid", b'{"kioskId":"","frameUrl":"about:blank"}', "kioskId is required"),
        ]
        for name, content, message in cases:
            with self.subTest(name):
                path = os.path.join(self.tmp, name.replace(" ", "-") + ".json")
                with open(path, "wb") as f:
                    f.write(content)
                os.chmod(path, 0o640)
                k = self.kiosk(config_path=path).start()
                self.assertEqual(k.wait(), 1, k.stderr())
                lines = k.log_lines()
                pattern = "^" + kiosk.STAMP + re.escape("loading config: " + message.format(path=path))
                if not message.endswith(": "):
                    pattern += "$"
                self.assertEqual(kiosk.matching(lines, pattern), [len(lines) - 1], lines)
                self.assertEqual(matching_count(lines, LISTENING), 0, lines)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), content)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)

    def test_port_in_use_logs_listening_then_server_error_and_exits_1(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind((kiosk.HOST, 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            k = self.kiosk(port=port).start()
            self.assertEqual(k.wait(), 1, k.stderr())
        lines = k.log_lines()
        listening = kiosk.matching(
            lines, "^" + LISTENING + re.escape(f"127.0.0.1:{port}, config: {k.config_path}") + "$")
        failed = kiosk.matching(lines, "^" + kiosk.STAMP + r"server error: \S")
        self.assertEqual(len(listening), 1, lines)
        self.assertEqual(len(failed), 1, lines)
        self.assertLess(listening[0], failed[0], lines)

    def test_signal_ends_service_promptly_with_status_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            for keep_alive in (False, True):
                with self.subTest(signal=sig.name, idle_keep_alive_connection=keep_alive):
                    k = self.kiosk().start_ready()
                    # A served request shows the event loop runs, so the signal handler is in place:
                    # the listener accepts connections a moment before it is registered.
                    self.assert_health(k)
                    idle = None
                    if keep_alive:
                        idle = k.connect()
                        status, _, _ = kiosk.exchange(idle, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                        self.assertEqual(status, 200)
                    try:
                        k.signal(sig)
                        # Well before the 10 s shutdown deadline: nothing is in progress.
                        self.assertEqual(k.wait(timeout=5), 0, k.stderr())
                    finally:
                        if idle is not None:
                            idle.close()
                    self.assertEqual(matching_count(k.log_lines(), "shutdown error"), 0, k.stderr())

    def test_png_library_is_loaded_by_the_first_qr_image_and_kept(self):
        def mapped():
            with open(f"/proc/{k.proc.pid}/maps") as f:
                return "libpng16" in f.read()

        k = self.kiosk().start_ready()
        # Pages and the bootstrap reply need no PNG encoder.
        for path in ("/health", "/kiosk/view", "/api/bootstrap"):
            self.assertEqual(k.request("GET", path)[0], 200, path)
        self.assertFalse(mapped())
        for _ in range(2):
            status, headers, body = k.request("GET", "/kiosk/admin-qr.png")
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(b"\x89PNG\r\n\x1a\n"))
            self.assertTrue(mapped())


def matching_count(lines, pattern):
    return len(kiosk.matching(lines, pattern))


if __name__ == "__main__":
    unittest.main()
