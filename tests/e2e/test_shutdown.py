"""Shutdown while a display page holds its event stream open: the deadline passes, the
deadline error is logged, and the process still exits with status 0."""

import signal
import socket
import tempfile
import time
import unittest

from kiosk import HOST, STAMP, Kiosk, matching


class ShutdownWithOpenStream(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.kiosk = Kiosk(self.tmp.name).start_ready()

    def tearDown(self):
        self.kiosk.kill()
        self.tmp.cleanup()

    def test_open_stream_holds_shutdown_to_its_deadline(self):
        stream = socket.create_connection((HOST, self.kiosk.port), timeout=10)
        self.addCleanup(stream.close)
        stream.sendall(b"GET /api/events HTTP/1.1\r\nHost: t\r\n\r\n")
        first = b""
        while b"event: config" not in first:
            chunk = stream.recv(65536)
            self.assertTrue(chunk, "stream closed before its first event")
            first += chunk

        started = time.monotonic()
        self.kiosk.signal(signal.SIGTERM)
        # The listener closes at once; only the open stream is waited for.
        time.sleep(0.5)
        with self.assertRaises(OSError):
            socket.create_connection((HOST, self.kiosk.port), timeout=2).close()
        self.assertEqual(self.kiosk.wait(timeout=20), 0)
        elapsed = time.monotonic() - started
        self.assertGreater(elapsed, 8, "the shutdown did not wait for the open stream")
        lines = self.kiosk.log_lines()
        self.assertEqual(len(matching(lines, "^" + STAMP + "shutdown error: context deadline exceeded$")), 1,
                         "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
