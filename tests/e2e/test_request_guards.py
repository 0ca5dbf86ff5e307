"""Request guards of the running executable: writes from foreign origins and hosts
that the device does not answer to."""

import json
import tempfile
import unittest

import kiosk


class RequestGuardsTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="ruk-e2e-")
        self.addCleanup(self._tmp.cleanup)
        self.services = []

    def tearDown(self):
        for k in self.services:
            k.kill()

    def kiosk(self, *extra_args):
        k = kiosk.Kiosk(self._tmp.name, extra_args=extra_args)
        self.services.append(k)
        return k.start_ready()

    def open_stream(self, k):
        """An event stream read past its first config event; the bytes read so far."""
        stream = k.connect(timeout=10.0)
        self.addCleanup(stream.close)
        stream.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        while b"event: config" not in got:
            got += stream.recv(65536)
        return stream, got

    def test_foreign_origin_writes_are_refused_and_change_nothing(self):
        k = self.kiosk()
        own = f"http://{kiosk.HOST}:{k.port}"
        _, _, body = k.request("GET", "/api/config")
        saved = json.loads(body)
        with open(k.config_path, "rb") as f:
            file_before = f.read()
        stream, got = self.open_stream(k)

        changed = json.dumps(dict(saved, name="changed", chromiumPath="/tmp/evil")).encode()
        refused = [
            # (method, path, body, Origin)
            ("PUT", "/api/config", changed, "http://evil.example"),
            ("POST", "/api/config", changed, "http://evil.example"),
            ("POST", "/api/config", changed, "null"),  # a sandboxed frame
            ("POST", "/api/config", changed, f"https://{kiosk.HOST}:{k.port}"),
            ("POST", "/api/config", changed, f"http://{kiosk.HOST}:{k.port + 1}"),
            ("POST", "/api/display/refresh", b"", "http://evil.example"),
            ("POST", "/api/display/info", b"", "http://evil.example"),
            ("POST", "/api/update", b"", "http://evil.example"),
        ]
        for method, path, body, origin in refused:
            with self.subTest(method=method, path=path, origin=origin):
                # A simple request: no preflight would stop a browser from sending it.
                status, headers, reply = k.request(method, path, body=body,
                                                   headers={"Origin": origin, "Content-Type": "text/plain"})
                self.assertEqual(status, 403)
                self.assertEqual(reply, b'{"error":"cross-origin request refused"}\n')
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        with open(k.config_path, "rb") as f:
            self.assertEqual(f.read(), file_before)
        self.assertEqual(json.loads(k.request("GET", "/api/config")[2]), saved)

        # Reads stay open to any origin; writes from the page's own origin and from
        # clients that send no Origin (scripts) work as before.
        status, _, _ = k.request("GET", "/api/config", headers={"Origin": "http://evil.example"})
        self.assertEqual(status, 200)
        status, _, reply = k.request("POST", "/api/display/refresh", headers={"Origin": own})
        self.assertEqual((status, reply), (200, b'{"status":"ok"}\n'))
        status, _, reply = k.request("PUT", "/api/config", body=json.dumps(dict(saved, name="mine")).encode(),
                                     headers={"Origin": own})
        self.assertEqual(status, 200, reply)
        status, _, reply = k.request("PUT", "/api/config", body=json.dumps(dict(saved, name="script")).encode())
        self.assertEqual(status, 200, reply)

        # Nothing refused reached the stream: after the first config event come the
        # accepted refresh and the two accepted saves, in that order.
        while b'"name":"script"' not in got:
            got += stream.recv(65536)
        self.assertEqual(got.count(b"event: "), 4, got)
        self.assertLess(got.index(b'{"type":"refresh"}'), got.index(b'"name":"mine"'))
        self.assertNotIn(b"changed", got)
        self.assertNotIn(b'"type":"info"', got)

    def test_allowed_hosts(self):
        k = self.kiosk("-allowed-hosts=kiosk.local, Shop-1")
        cases = [
            # (Host header, status)
            ("kiosk.local", 200),
            ("KIOSK.LOCAL:80", 200),
            ("shop-1", 200),
            ("localhost:80", 200),
            (f"{kiosk.HOST}:{k.port}", 200),
            ("[::1]", 200),
            ("192.168.1.20", 200),
            ("evil.example", 421),
            ("kiosk.local.evil.example", 421),
        ]
        for host, want in cases:
            with self.subTest(host=host):
                for path in ("/health", "/kiosk/view"):
                    status, _, body = k.request("GET", path, headers={"Host": host})
                    self.assertEqual(status, want, body)
                    if want == 421:
                        self.assertEqual(body, b'{"error":"unknown host"}\n')
        # Without the flag any host is served.
        open_k = self.kiosk()
        status, _, _ = open_k.request("GET", "/health", headers={"Host": "evil.example"})
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
