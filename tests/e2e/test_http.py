"""HTTP behaviour of the running executable: basic replies, body cap, header-read limit."""

import socket
import tempfile
import time
import unittest

import kiosk

MIB = 1024 * 1024
HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"


class HttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="ruk-e2e-")
        cls.kiosk = kiosk.Kiosk(cls._tmp.name)
        try:
            cls.kiosk.start_ready()
        except BaseException:
            cls.kiosk.kill()
            cls._tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.kiosk.kill()
        cls._tmp.cleanup()

    def setUp(self):
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()

    def connect(self, timeout=10.0):
        s = self.kiosk.connect(timeout)
        self.sockets.append(s)
        return s

    def test_json_replies(self):
        cases = [
            ("/health", b'{"status":"ok"}\n'),
            ("/", b'{"service":"ruk-kiosk","version":"%s"}\n' % kiosk.VERSION.encode()),
        ]
        for path, body in cases:
            with self.subTest(path=path):
                status, headers, got = self.kiosk.request("GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(got, body)
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertEqual(headers.get_all("X-Content-Type-Options"), ["nosniff"])
                self.assertEqual(headers.get_all("Referrer-Policy"), ["same-origin"])

    def test_body_over_one_mebibyte_is_refused(self):
        chunk = 64 * 1024
        cases = [
            # (framing, body size, status, body)
            ("length", MIB, 200, b'{"status":"ok"}\n'),
            ("length", MIB + 1, 413, b'{"error":"request body too large"}\n'),
            ("chunked", MIB, 200, b'{"status":"ok"}\n'),
            ("chunked", MIB + chunk, 413, b'{"error":"request body too large"}\n'),
        ]
        for framing, size, want_status, want_body in cases:
            with self.subTest(framing=framing, size=size):
                s = self.connect()
                if framing == "length":
                    head = b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size
                    payload = b"a" * size
                else:
                    head = b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    part = b"%x\r\n%s\r\n" % (chunk, b"a" * chunk)
                    payload = part * (size // chunk) + b"0\r\n\r\n"
                try:
                    s.sendall(head + payload)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the refusal may close the connection before the whole body is sent
                status, headers, body = kiosk.read_reply(s)
                self.assertEqual(status, want_status)
                self.assertEqual(body, want_body)
                self.assertEqual(headers["Content-Type"], "application/json")

    def test_header_read_limit_applies_to_a_started_request_only(self):
        # A keep-alive connection that finished one request, and a connection that never
        # sent a byte: both may stay idle longer than the header limit.
        kept = self.connect()
        status, _, _ = kiosk.exchange(kept, HEALTH)
        self.assertEqual(status, 200)
        silent = self.connect()

        stalled = self.connect(timeout=12.0)
        stalled.sendall(HEALTH[:-2])  # header section never ends
        started = time.monotonic()
        try:
            data = stalled.recv(4096)
        except ConnectionResetError:
            data = b""
        except TimeoutError:
            self.fail("a stalled header section kept its connection open for 12 s")
        elapsed = time.monotonic() - started
        self.assertEqual(data, b"", "a stalled header gets no reply, only the close")
        self.assertGreaterEqual(elapsed, 4.0)
        self.assertLessEqual(elapsed, 9.0)

        time.sleep(max(0.0, 7.0 - (time.monotonic() - started)))
        for name, s in (("kept", kept), ("silent", silent)):
            with self.subTest(connection=name):
                status, _, body = kiosk.exchange(s, HEALTH)
                self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))


if __name__ == "__main__":
    unittest.main()
