"""Clients that misbehave on purpose: stalled headers, streams that never read, oversized
requests, pipelining, resets in the middle of a reply. The service must go on serving
everybody else and give back what each of them held."""

import json
import os
import resource
import selectors
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import kiosk

HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
OK = b'{"status":"ok"}\n'
BIG_FILE = 16 * 1024 * 1024


def asan_env():
    """A small allocator quarantine, so that the sanitizer build's resident memory
    follows what the service really holds."""
    opts = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": (opts + ":" if opts else "") + "quarantine_size_mb=8"}


def raise_fd_limit(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(count, hard), hard))


class Service(unittest.TestCase):
    """One service per test class, with an asset folder holding one large file."""

    extra_env = {}
    extra_args = ()
    big_file = BIG_FILE

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="ruk-e2e-")
        assets = os.path.join(cls._tmp.name, "assets")
        os.makedirs(assets)
        with open(os.path.join(assets, "big.bin"), "wb") as f:
            f.write(os.urandom(1024) * (cls.big_file // 1024))
        # An update feed address that the tests answer themselves.
        cls.feed = socket.create_server((kiosk.HOST, 0))
        feed_base = f"https://{kiosk.HOST}:{cls.feed.getsockname()[1]}/kiosk"
        cls.kiosk = kiosk.Kiosk(cls._tmp.name, extra_args=[f"-asset-dir={assets}", f"-update-asset-base={feed_base}",
                                                           *cls.extra_args],
                                env=cls.extra_env)
        try:
            cls.start_service()
        except BaseException:
            cls.kiosk.kill()
            cls.feed.close()
            cls._tmp.cleanup()
            raise

    @classmethod
    def start_service(cls):
        cls.kiosk.start_ready()

    @classmethod
    def tearDownClass(cls):
        # A clean stop after all that: in the sanitizer build a memory error, a leak or
        # undefined behaviour met on the way turns into a non-zero exit.
        try:
            cls.kiosk.signal()
            status = cls.kiosk.wait()
            if status != 0:
                raise AssertionError(f"exited with {status}:\n{cls.kiosk.stderr()[-4000:]}")
        finally:
            cls.kiosk.kill()
            cls.feed.close()
            cls._tmp.cleanup()

    def setUp(self):
        self.sockets = []
        self.pid = self.kiosk.proc.pid
        # Settles first: connections of an earlier test may still be closing.
        self.fds = kiosk.quiet_fds(self.pid)

    def tearDown(self):
        for s in self.sockets:
            s.close()

    def connect(self, timeout=20.0, rcvbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sockets.append(s)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(timeout)
        s.connect((kiosk.HOST, self.kiosk.port))
        return s

    def assert_serving(self):
        status, _, body = self.kiosk.request("GET", "/health", timeout=20.0)
        self.assertEqual((status, body), (200, OK))
        self.assertIsNone(self.kiosk.proc.poll())

    def assert_fds_return(self, want=None, timeout=20.0):
        want = self.fds if want is None else want
        got = kiosk.wait_until(lambda: kiosk.open_fds(self.pid) == want, timeout=timeout)
        self.assertTrue(got, f"descriptors: {kiosk.open_fds(self.pid)}, want {want}")

    def config(self):
        status, _, body = self.kiosk.request("GET", "/api/config", timeout=30.0)
        self.assertEqual(status, 200)
        return json.loads(body)

    def save(self, name, timeout=30.0):
        cfg = dict(self.config(), name=name)
        status, _, body = self.kiosk.request("PUT", "/api/config", body=json.dumps(cfg).encode(), timeout=timeout)
        self.assertEqual(status, 200, body)
        return body

    def open_stream(self, rcvbuf=None):
        s = self.connect(rcvbuf=rcvbuf)
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n")
        return s

    def read_until(self, sock, marker, timeout=20.0):
        """Reads a stream until marker has come; everything read."""
        got = b""
        deadline = time.monotonic() + timeout
        while marker not in got:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = sock.recv(65536)
            except TimeoutError:
                self.fail(f"{marker!r} did not arrive within {timeout} s; got {got[-300:]!r}")
            if not chunk:
                self.fail(f"stream ended before {marker!r}")
            got += chunk
        return got


class HostileClientsTest(Service):
    def test_stalled_headers_are_cut_while_others_are_served(self):
        stalled = []
        for _ in range(50):
            s = self.connect()
            s.sendall(HEALTH[:-2])  # the header section never ends
            stalled.append(s)
        # These keep sending their header a byte at a time and never end it either.
        slow_header = iter(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 10_000)
        trickling = [self.connect() for _ in range(10)]

        def trickle():
            byte = bytes([next(slow_header)])
            for s in trickling:
                try:
                    s.sendall(byte)
                except OSError:
                    pass  # already cut

        trickle()
        started = time.monotonic()
        # Meanwhile a keep-alive client and fresh connections are answered.
        kept = self.connect()
        served = 0
        while time.monotonic() - started < 4.0:
            self.assertEqual(kiosk.exchange(kept, HEALTH)[::2], (200, OK))
            self.assert_serving()
            trickle()
            served += 1
            time.sleep(0.1)
        self.assertGreater(served, 0)

        sel = selectors.DefaultSelector()
        for s in stalled + trickling:
            sel.register(s, selectors.EVENT_READ)
        cut = {}
        while len(cut) < len(stalled) + len(trickling) and time.monotonic() - started < 15.0:
            trickle()
            for key, _ in sel.select(timeout=0.2):
                try:
                    data = key.fileobj.recv(4096)
                except ConnectionResetError:
                    data = b""
                self.assertEqual(data, b"", "a stalled header gets no reply, only the close")
                cut[key.fileobj] = time.monotonic() - started
                sel.unregister(key.fileobj)
        sel.close()
        self.assertEqual(len(cut), len(stalled) + len(trickling), "stalled connections still open after 15 s")
        # The limit runs from each request's first byte, so none is cut early.
        self.assertGreaterEqual(min(cut.values()), 4.0)
        kept.close()
        self.assert_fds_return()

    def test_oversized_header_section_is_refused_with_431(self):
        cases = [
            ("one long field", b"GET /health HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 70_000 + b"\r\n\r\n"),
            ("many fields", b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"X-F: 0123456789\r\n" * 5_000 + b"\r\n"),
            ("long target", b"GET /" + b"a" * 70_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
        ]
        for name, raw in cases:
            with self.subTest(name):
                s = self.connect()
                try:
                    s.sendall(raw)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # refused before everything was sent
                status, headers, body = kiosk.read_reply(s)
                self.assertEqual(status, 431)
                self.assertEqual(headers["Connection"], "close")
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                self.assertEqual(body, b"431 Request Header Fields Too Large")
                self.assert_serving()

    def test_pipelined_requests_are_answered_in_order(self):
        cfg = self.config()
        put = json.dumps(dict(cfg, name="piped")).encode()
        opened = json.dumps({"url": "https://example.invalid/"}).encode()
        requests = [
            (b"GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n", 200, b'"version"'),
            (b"PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(put), put), 200,
             b'"name":"piped"'),
            (b"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", 404, b"404 page not found"),
            (b"POST /api/display/open HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"%x\r\n%s\r\n0\r\n\r\n" % (len(opened), opened), 200, b'"ok"'),
            (b"POST /api/display/open HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 400,
             b"id or url is required"),
            (b"GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n", 200, b'"name":"piped"'),
            (b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, OK),
        ]
        batch = b"".join(r for r, _, _ in requests)
        # All in one write, and the same bytes in small pieces that cut through every
        # request line, header and body.
        for name, piece in (("one write", len(batch)), ("7-byte pieces", 7)):
            with self.subTest(name):
                s = self.connect()
                for at in range(0, len(batch), piece):
                    s.sendall(batch[at:at + piece])
                replies = kiosk.Replies(s)
                for i, (_, want_status, want_part) in enumerate(requests):
                    status, _, body = replies.next()
                    self.assertEqual(status, want_status, f"reply {i}: {body!r}")
                    self.assertIn(want_part, body, f"reply {i}")
                self.assertEqual((replies.data, s.recv(1)), (b"", b""), "the last request asked for the close")

    def test_request_sent_during_an_update_check_is_answered(self):
        # The feed holds each connection for a second and then drops it, so the
        # check fails; a request sent behind it on the same connection while it runs
        # must still get its reply.
        def hold_and_drop():
            conn, _ = self.feed.accept()
            time.sleep(1.0)
            conn.close()

        holder = threading.Thread(target=hold_and_drop, daemon=True)
        holder.start()
        s = self.connect()
        s.sendall(b"POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
        time.sleep(0.3)
        s.sendall(HEALTH)
        replies = kiosk.Replies(s)
        status, _, body = replies.next()
        self.assertEqual(status, 502, body)
        self.assertEqual(replies.next()[::2], (200, OK))
        holder.join(timeout=10)

    def test_resets_in_the_middle_of_replies(self):
        big = b"GET /kiosk/assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
        qr = b"GET /kiosk/admin-qr.png HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            # (name, request bytes, bytes read before the reset)
            ("large file, reset after the first bytes", big, 1),
            ("large file, reset after a mebibyte", big, 1024 * 1024),
            ("large file, reset before reading", big, 0),
            ("QR codes pipelined, reset before reading", qr * 20, 0),
            ("QR code, reset after the first bytes", qr, 1),
        ]
        for name, raw, read_first in cases:
            with self.subTest(name):
                clients = []
                for _ in range(10):
                    s = self.connect(rcvbuf=16384)
                    s.sendall(raw)
                    clients.append(s)
                for s in clients:
                    got = 0
                    while got < read_first:
                        chunk = s.recv(min(65536, read_first - got))
                        self.assertTrue(chunk)
                        got += len(chunk)
                    kiosk.reset(s)
                self.sockets = [s for s in self.sockets if s not in clients]
                self.assert_serving()
                self.assert_fds_return()
        # The whole file still comes through after all that.
        status, _, body = self.kiosk.request("GET", "/kiosk/assets/big.bin", timeout=60.0)
        self.assertEqual((status, len(body)), (200, BIG_FILE))

    def test_vanished_stream_client_leaves_the_registry(self):
        reader = self.open_stream()
        self.read_until(reader, b"event: config")
        gone = [self.open_stream() for _ in range(5)]
        for s in gone:
            self.read_until(s, b"event: config")
            kiosk.reset(s)
        self.sockets = [reader]
        self.assert_fds_return(self.fds + 1)
        self.save("after the resets")
        self.read_until(reader, b'"name":"after the resets"')
        reader.close()
        self.assert_fds_return()


class ThousandUnreadStreamsTest(Service):
    STREAMS = 1000
    extra_env = asan_env()

    @classmethod
    def start_service(cls):
        # The descriptor limit a system service gets by default; the streams alone
        # come close to it.
        raise_fd_limit(cls.STREAMS + 200)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        try:
            cls.kiosk.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        cls.kiosk.wait_ready()

    def test_streams_that_never_read_hold_nobody_up(self):
        # A long name makes each event large, so unread streams fill their
        # connection buffers quickly and the service's writes to them stall.
        self.save("warm up " + "x" * 8000)

        streams = [self.open_stream(rcvbuf=4096) for _ in range(self.STREAMS)]
        self.assert_fds_return(self.fds + self.STREAMS, timeout=60.0)
        # More pages beside them still get their streams.
        readers = [self.open_stream() for _ in range(50)]
        for s in readers:
            self.read_until(s, b"event: config")
        reader = readers.pop()
        for s in readers:
            s.close()

        # Publishing and other requests are served while the streams are stuck.
        stalled = [self.connect() for _ in range(20)]
        for s in stalled:
            s.sendall(HEALTH[:10])
        rss_before = None
        for i in range(40):
            if i == 5:  # by now the unread streams' buffers are full and their writes stuck
                rss_before = kiosk.status_kib(self.pid)
            self.save(f"round {i} " + "x" * 8000)
            status, _, body = self.kiosk.request("POST", "/api/display/info", timeout=30.0)
            self.assertEqual((status, body), (200, OK))
            self.read_until(reader, b'{"type":"info"}')
        for path in ("/kiosk/admin-qr.png", "/kiosk/view", "/api/bootstrap"):
            status, _, _ = self.kiosk.request("GET", path, timeout=30.0)
            self.assertEqual(status, 200, path)
        for s in stalled:
            s.close()

        # Each stream holds at most one waiting event: 35 saves of 8 KiB to 1,000
        # streams would otherwise pile up over 250 MiB.
        growth = kiosk.status_kib(self.pid) - rss_before
        self.assertLess(growth, 32 * 1024, f"resident memory grew by {growth} KiB while publishing")

        for s in streams:
            s.close()  # unread data makes these resets
        self.sockets = [reader]
        self.assert_fds_return(self.fds + 1, timeout=60.0)
        self.save("after the streams")
        self.read_until(reader, b'"name":"after the streams"')



MIB = 1024 * 1024
ATTACKER = "127.0.0.2"  # another address than the prober's 127.0.0.1, on the same loopback


class Prober(threading.Thread):
    """Asks for /health from 127.0.0.1 once a second on a fresh connection, as a
    monitor would, and samples the service's resident memory each time."""

    def __init__(self, kiosk_, pid):
        super().__init__(daemon=True)
        self.kiosk = kiosk_
        self.pid = pid
        self.answers = []  # (seconds taken, status or the error)
        self.peak_rss = kiosk.status_kib(pid)
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(1.0):
            started = time.monotonic()
            try:
                status, _, body = self.kiosk.request("GET", "/health", timeout=5.0)
                outcome = status if body == OK else f"{status} {body!r}"
            except OSError as e:
                outcome = repr(e)
            self.answers.append((time.monotonic() - started, outcome))
            self.peak_rss = max(self.peak_rss, kiosk.status_kib(self.pid))

    def stop(self):
        self.done.set()
        self.join(timeout=10)


class AttackToolTest(Service):
    """The real attack tool, 1,000 connections for about 10 s per attack. It connects
    from 127.0.0.1, which the address cap leaves alone, so every connection reaches the
    service and what is tested is what it holds for each (the cap has its own test)."""

    big_file = 50 * MIB
    extra_env = asan_env()

    @classmethod
    def start_service(cls):
        raise_fd_limit(8192)  # the tool's connections; the service raises its own limit
        cls.kiosk.start_ready()

    def attack(self, mode_args, path):
        """Runs the tool against path while probing; the probes' answers, the growth of
        resident memory in KiB, and the tool's report."""
        rss = kiosk.status_kib(self.pid)
        prober = Prober(self.kiosk, self.pid)
        prober.start()
        url = f"http://{kiosk.HOST}:{self.kiosk.port}{path}"
        try:
            tool = subprocess.run(["slowhttptest", *mode_args, "-c", "1000", "-r", "250", "-l", "10", "-u", url],
                                  capture_output=True, text=True, timeout=90)
        finally:
            prober.stop()
        return prober.answers, prober.peak_rss - rss, tool.stdout + tool.stderr

    def test_attacks_leave_health_answered_and_memory_bounded(self):
        big = "/kiosk/assets/big.bin"
        cases = [
            ("slow headers", ["-H", "-i", "1", "-x", "24"], "/health"),
            # Each announces a configuration body of 1 MiB - 1 and sends it a few bytes a second.
            ("slow body", ["-B", "-t", "PUT", "-i", "1", "-x", "24", "-s", str(MIB - 1)], "/api/config"),
            ("slow read", ["-X", "-w", "512", "-y", "1024", "-n", "1", "-z", "32", "-k", "1"], big),
            ("range attack", ["-R", "-t", "GET", "-a", "5", "-b", "2000"], big),
        ]
        for name, mode_args, path in cases:
            with self.subTest(name):
                answers, growth, report = self.attack(mode_args, path)
                slow = [a for a in answers if a[1] != 200 or a[0] > 0.5]
                self.assertEqual(slow, [], f"probes of /health late or failed; tool said:\n{report[-1500:]}")
                # The range attack ends sooner: every request is answered at once.
                self.assertGreaterEqual(len(answers), 3, f"{answers}; tool said:\n{report[-1500:]}")
                self.assertLessEqual(growth, 64 * 1024, f"resident memory grew by {growth} KiB")
                self.assert_fds_return(timeout=30.0)
                self.assert_serving()


class ClientBoundsTest(Service):
    """The bounds on what clients can make the service hold: request bodies in memory,
    connections per address."""

    extra_env = asan_env()

    @classmethod
    def start_service(cls):
        raise_fd_limit(4096)
        cls.kiosk.start_ready()

    def stall_bodies(self, count, size=MIB):
        """Opens count PUTs of a size-byte configuration body that ask to continue first;
        sends size - 1 bytes of each the service accepts and leaves it stalled. The
        sockets of the accepted ones, and the number refused."""
        head = b"PUT /api/config HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n" % size
        held, refused = [], 0
        for _ in range(count):
            s = self.connect()
            s.sendall(head)
            replies = kiosk.Replies(s)
            status, headers, body = replies.next()
            if status == 100:
                s.sendall(b" " * (size - 1))
                held.append(s)
                continue
            self.assertEqual((status, body), (503, b'{"error":"server busy"}\n'))
            self.assertEqual((headers["connection"], headers["content-type"]), ("close", "application/json"))
            s.close()
            refused += 1
        return held, refused

    def test_stalled_bodies_are_held_within_the_body_budget(self):
        rss = kiosk.status_kib(self.pid)
        held, refused = self.stall_bodies(200)
        # 16 MiB of bodies across all connections: 16 of 1 MiB.
        self.assertEqual((len(held), refused), (16, 184))
        self.assert_serving()
        growth = kiosk.status_kib(self.pid) - rss
        self.assertLess(growth, 40 * 1024, f"resident memory grew by {growth} KiB")
        for s in held:
            kiosk.reset(s)
        self.assert_fds_return()
        # Every request that ended, whichever way, gave its share back.
        again, refused = self.stall_bodies(20)
        self.assertEqual((len(again), refused), (16, 4))
        for s in again:
            s.close()
        self.assert_fds_return()
        self.save("after the stalled bodies")

    def test_an_address_past_its_cap_leaves_loopback_served(self):
        attackers = []
        for _ in range(1000):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sockets.append(s)
            s.bind((ATTACKER, 0))
            s.connect((kiosk.HOST, self.kiosk.port))
            attackers.append(s)
        # The first 128 are held (they never send a byte); the rest are closed at once.
        self.assert_fds_return(self.fds + 128)
        self.assert_serving()
        stream = self.open_stream()
        self.read_until(stream, b"event: config")
        sel = selectors.DefaultSelector()
        for s in attackers:
            sel.register(s, selectors.EVENT_READ)
        closed = set()
        deadline = time.monotonic() + 20.0
        while len(closed) < 872 and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.5):
                try:
                    data = key.fileobj.recv(1)
                except ConnectionResetError:
                    data = b""
                self.assertEqual(data, b"", "a connection past the cap gets nothing but the close")
                closed.add(key.fileobj)
                sel.unregister(key.fileobj)
        sel.close()
        self.assertEqual(len(closed), 872)
        open_ones = [s for s in attackers if s not in closed]
        # One log line for the address, however many connections it was refused.
        lines = kiosk.matching(self.kiosk.log_lines(), r"connection limit")
        self.assertEqual(len(lines), 1, self.kiosk.stderr()[-2000:])
        self.assertRegex(self.kiosk.log_lines()[lines[0]],
                         r"http: connection limit of 128 reached by 127\.0\.0\.2; further connections closed at once$")
        # The held ones are served; closing them gives the address its room back.
        self.assertEqual(kiosk.exchange(open_ones[0], HEALTH)[::2], (200, OK))
        for s in attackers:
            s.close()
        stream.close()
        self.assert_fds_return()
        late = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sockets.append(late)
        late.bind((ATTACKER, 0))
        late.connect((kiosk.HOST, self.kiosk.port))
        self.assertEqual(kiosk.exchange(late, HEALTH)[::2], (200, OK))


if __name__ == "__main__":
    unittest.main()
