"""Large asset files from disk: bodies go out from the file, so ranges must carry the
file's exact bytes, replies without a body must not read the file at all, and a
download that ends early or stalls must give back its descriptor and hold no copy."""

import hashlib
import os
import random
import socket
import tempfile
import unittest

import kiosk

MIB = 1024 * 1024
SIZE = 48 * MIB + 12345  # not a multiple of any piece or page size
PATH = "/kiosk/assets/video.bin"
GET = f"GET {PATH} HTTP/1.1\r\nHost: x\r\n\r\n".encode()


def read_rchar(pid):
    """Bytes the process has read from files and sockets (read, pread, sendfile)."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise KeyError("rchar")


def multipart_parts(content_type, body):
    """The (Content-Range, bytes) of each part of a multipart/byteranges body, checking
    its framing on the way."""
    boundary = content_type.split("boundary=", 1)[1].encode()
    assert body.startswith(b"--" + boundary + b"\r\n"), body[:100]
    assert body.endswith(b"\r\n--" + boundary + b"--\r\n"), body[-100:]
    inner = body[len(boundary) + 4:-(len(boundary) + 8)]
    parts = []
    for chunk in inner.split(b"\r\n--" + boundary + b"\r\n"):
        head, _, data = chunk.partition(b"\r\n\r\n")
        fields = dict(line.split(": ", 1) for line in head.decode().split("\r\n"))
        parts.append((fields["Content-Range"], data))
    return parts


class LargeAssetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="ruk-e2e-")
        assets = os.path.join(cls._tmp.name, "assets")
        os.makedirs(assets)
        # Random bytes, so that a byte from the wrong offset shows.
        cls.content = random.Random(16).randbytes(SIZE)
        with open(os.path.join(assets, "video.bin"), "wb") as f:
            f.write(cls.content)
        cls.kiosk = kiosk.Kiosk(cls._tmp.name, extra_args=[f"-asset-dir={assets}"])
        try:
            cls.kiosk.start_ready()
        except BaseException:
            cls.kiosk.kill()
            cls._tmp.cleanup()
            raise
        cls.pid = cls.kiosk.proc.pid

    @classmethod
    def tearDownClass(cls):
        try:
            cls.kiosk.signal()
            status = cls.kiosk.wait()
            if status != 0:
                raise AssertionError(f"exited with {status}:\n{cls.kiosk.stderr()[-4000:]}")
        finally:
            cls.kiosk.kill()
            cls._tmp.cleanup()

    def test_ranges_carry_the_exact_bytes(self):
        c = self.content
        cases = [
            # (Range, status, [(start, end inclusive)] of the parts)
            ("bytes=0-0,1048575-1048577,20000000-20999999,-70000",
             206, [(0, 0), (1048575, 1048577), (20000000, 20999999), (SIZE - 70000, SIZE - 1)]),
            (f"bytes=30000000-,5-9", 206, [(30000000, SIZE - 1), (5, 9)]),  # in the order asked
            (f"bytes={SIZE - 3}-{SIZE + 100}", 206, [(SIZE - 3, SIZE - 1)]),
            ("bytes=12345678-40000000", 206, [(12345678, 40000000)]),
            ("", 200, [(0, SIZE - 1)]),
        ]
        for rng, want_status, want in cases:
            with self.subTest(rng):
                status, headers, body = self.kiosk.request("GET", PATH, headers={"Range": rng} if rng else {},
                                                           timeout=60.0)
                self.assertEqual(status, want_status)
                self.assertEqual(int(headers["Content-Length"]), len(body))
                if len(want) > 1:
                    self.assertIsNone(headers["Content-Range"])
                    parts = multipart_parts(headers["Content-Type"], body)
                else:
                    parts = [(headers["Content-Range"], body)]
                self.assertEqual(len(parts), len(want))
                for (content_range, data), (a, b) in zip(parts, want):
                    if want_status == 206:
                        self.assertEqual(content_range, f"bytes {a}-{b}/{SIZE}")
                    self.assertEqual(len(data), b - a + 1)
                    self.assertEqual(hashlib.sha256(data).digest(), hashlib.sha256(c[a:b + 1]).digest(),
                                     f"bytes {a}-{b}")

    def test_replies_without_a_body_do_not_read_the_file(self):
        _, headers, _ = self.kiosk.request("HEAD", PATH)
        modified = headers["Last-Modified"]
        cases = [
            # (method, headers, status, Content-Length)
            ("HEAD", {}, 200, str(SIZE)),
            ("HEAD", {"Range": "bytes=0-9,100-109"}, 206, None),  # a multipart length, checked below
            ("GET", {"If-Modified-Since": modified}, 304, None),
            ("GET", {"Range": f"bytes={SIZE}-"}, 416, "33"),
            ("GET", {"Range": "bytes=9-1"}, 416, "14"),
        ]
        for method, fields, want_status, want_length in cases:
            with self.subTest(method=method, **fields):
                before = read_rchar(self.pid)
                # Many of them: a whole read of the file by any would add 48 MiB each.
                for _ in range(20):
                    status, headers, body = self.kiosk.request(method, PATH, headers=fields)
                    self.assertEqual(status, want_status)
                grown = read_rchar(self.pid) - before
                self.assertLess(grown, 1 * MIB, "the file was read")
                if want_length is not None:
                    self.assertEqual(headers["Content-Length"], want_length)
                if want_status == 206:
                    # HEAD announces the length the GET then sends.
                    _, get_headers, get_body = self.kiosk.request("GET", PATH, headers=fields)
                    self.assertEqual(int(headers["Content-Length"]), len(get_body))
                if want_status != 416:
                    self.assertEqual(headers["Last-Modified"], modified)

    def test_stalled_and_cut_off_downloads_hold_no_copy_and_give_back_their_descriptors(self):
        fds = kiosk.quiet_fds(self.pid)
        rss = kiosk.status_kib(self.pid)
        clients = []
        for i in range(10):
            s = socket.create_connection((kiosk.HOST, self.kiosk.port), timeout=20)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            s.sendall(GET if i % 2 else b"GET %s HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9,20-%d\r\n\r\n"
                      % (PATH.encode(), SIZE - 10))
            got = 0
            while got < MIB // 4:  # some way into the body, then the client stops reading
                chunk = s.recv(65536)
                self.assertTrue(chunk)
                got += len(chunk)
            clients.append(s)
        # Each stalled download holds its connection and its file, and no copy of it.
        self.assertTrue(kiosk.wait_until(lambda: kiosk.open_fds(self.pid) == fds + 20),
                        f"descriptors: {kiosk.open_fds(self.pid)}, want {fds + 20}")
        growth = kiosk.status_kib(self.pid) - rss
        self.assertLess(growth, 8 * 1024, f"resident memory grew by {growth} KiB for 10 stalled downloads")
        # Cut off: half by an orderly close, half by a reset.
        for i, s in enumerate(clients):
            if i % 2:
                kiosk.reset(s)
            else:
                s.close()
        self.assertTrue(kiosk.wait_until(lambda: kiosk.open_fds(self.pid) == fds, timeout=20),
                        f"descriptors: {kiosk.open_fds(self.pid)}, want {fds}")
        status, _, body = self.kiosk.request("GET", "/health")
        self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))


if __name__ == "__main__":
    unittest.main()
