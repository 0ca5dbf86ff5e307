"""The display watchdog against the built executable: heartbeats, the status it
reports, and the refresh and browser restarts (a fake systemctl first on PATH notes
when it runs) when the heartbeats stop. W is a few seconds, so the spacing of the steps
is checked with a tolerance that a loaded machine stays within."""

import json
import os
import re
import socket
import tempfile
import time
import unittest

import kiosk

REFRESH = "^" + kiosk.STAMP + re.escape("display stale: refresh sent") + "$"
RESTART = "^" + kiosk.STAMP + re.escape("display stale: browser restarted") + "$"
SLACK = 1.0  # seconds a step may come late (sanitizer build, busy machine)


def uptime():
    """Seconds since boot, the clock the fake systemctl notes."""
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


class DisplayWatchdogTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="ruk-e2e-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        self.calls = os.path.join(self.tmp, "systemctl.calls")
        self.fake_systemctl("exit 0")

    def fake_systemctl(self, body):
        """A systemctl that notes the monotonic time and its arguments, then runs body."""
        path = os.path.join(self.bin, "systemctl")
        with open(path, "w") as f:
            # Shell built-ins only: PATH holds nothing but this folder.
            f.write("#!/bin/sh\nread up idle < /proc/uptime\n"
                    f"echo \"$up $*\" >> '{self.calls}'\n{body}\n")
        os.chmod(path, 0o755)

    def systemctl_calls(self):
        """(seconds since boot, arguments) of each systemctl run so far."""
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            # A line still being written has no line feed yet.
            lines = [line[:-1] for line in f if line.endswith("\n")]
        return [(float(t), args) for t, _, args in (line.partition(" ") for line in lines)]

    def start(self, w, env=None):
        k = kiosk.Kiosk(self.tmp, extra_args=[f"-display-watchdog={w}"], env={"PATH": self.bin, **(env or {})})
        self.addCleanup(k.kill)
        return k.start_ready()

    def status(self, k):
        code, headers, body = k.request("GET", "/api/status")
        self.assertEqual(code, 200, body)
        self.assertEqual(headers["Content-Type"], "application/json")
        return json.loads(body)

    def display(self, k):
        return self.status(k)["display"]

    def beat(self, k, showing="lobby", page="p1"):
        code, headers, body = k.request("POST", "/api/display/heartbeat",
                                        body=json.dumps({"page": page, "showing": showing}).encode())
        self.assertEqual((code, body), (204, b""))
        return headers

    def wait_state(self, k, state, timeout=10.0):
        got = kiosk.wait_until(lambda: self.display(k)["state"] == state, timeout=timeout)
        self.assertTrue(got, f"state {self.display(k)}, want {state}\n{k.stderr()}")

    def assert_gaps(self, times, want):
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertEqual(len(gaps), len(want), times)
        for got, w in zip(gaps, want):
            self.assertTrue(w - 0.3 <= got <= w + SLACK, f"gaps {gaps}, want {want}")

    def open_stream(self, k):
        sock = k.connect()
        self.addCleanup(sock.close)
        sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: {kiosk.HOST}\r\n\r\n".encode())
        return sock.makefile("rb")

    def next_command(self, stream):
        """The data of the next command event on an open stream."""
        event = None
        for raw in stream:
            line = raw.decode().rstrip("\r\n")
            if line.startswith("event: "):
                event = line[len("event: "):]
            elif line.startswith("data: ") and event == "command":
                return json.loads(line[len("data: "):])

    def test_no_page_refresh_then_restarts_spaced_w_2w_4w(self):
        k = self.start(2)
        stream = self.open_stream(k)
        self.assertEqual(self.display(k), {"state": "waiting", "lastHeartbeatSecondsAgo": None, "showing": "",
                                           "restarts": 0})
        self.assertEqual(self.next_command(stream), {"type": "refresh"})
        refreshed = uptime()
        self.assertEqual(self.display(k)["state"], "stale")
        self.assertTrue(kiosk.wait_until(lambda: len(self.systemctl_calls()) >= 3, timeout=20.0), k.stderr())
        calls = self.systemctl_calls()[:3]
        self.assertEqual({args for _, args in calls}, {"restart ruk-kiosk-browser.service"})
        self.assert_gaps([refreshed] + [t for t, _ in calls], [2, 4, 8])
        lines = k.log_lines()
        self.assertEqual(len(kiosk.matching(lines, REFRESH)), 1, lines)
        self.assertEqual(len(kiosk.matching(lines, RESTART)), 3, lines)
        self.assertLess(kiosk.matching(lines, REFRESH)[0], kiosk.matching(lines, RESTART)[0])
        display = self.display(k)
        self.assertEqual((display["state"], display["restarts"]), ("recovering", 3))
        metrics = k.request("GET", "/metrics")[2].decode()
        self.assertIn('ruk_kiosk_browser_restarts_total{reason="watchdog"} 3\n', metrics)
        self.assertIn('ruk_kiosk_display_state{state="recovering"} 1\n', metrics)

    def test_heartbeats_keep_the_display_alive(self):
        k = self.start(2)
        for i in range(6):
            headers = self.beat(k, showing=f"item-{i}")
            # A third of W, so a live page is never found stale.
            self.assertEqual(headers["Heartbeat-Interval"], "1")
            self.assertNotIn("Content-Type", headers)
            time.sleep(1.0)
        self.assertEqual(self.display(k), {"state": "alive", "lastHeartbeatSecondsAgo": 1, "showing": "item-5",
                                           "restarts": 0})
        self.assertEqual(self.systemctl_calls(), [])
        self.assertEqual(kiosk.matching(k.log_lines(), "display stale"), [])
        # Heartbeats publish nothing on the event stream.
        self.assertIn('ruk_kiosk_events_published_total{event="command"} 0\n', k.request("GET", "/metrics")[2].decode())

    def test_a_heartbeat_after_a_restart_revives_and_resets_the_spacing(self):
        k = self.start(2)
        self.assertTrue(kiosk.wait_until(lambda: self.systemctl_calls(), timeout=10.0), k.stderr())
        self.assertEqual(self.display(k)["state"], "recovering")
        self.beat(k, showing="back")
        self.assertEqual(self.display(k)["state"], "alive")
        revived = uptime()
        # Quiet again: refresh W later, a restart W after it, the next 2W after that (not 4W).
        self.assertTrue(kiosk.wait_until(lambda: len(self.systemctl_calls()) >= 3, timeout=15.0), k.stderr())
        times = [t for t, _ in self.systemctl_calls()]
        self.assert_gaps([revived] + times[1:3], [4, 4])
        self.assertEqual(len(kiosk.matching(k.log_lines(), REFRESH)), 2)
        self.assertEqual(self.display(k)["restarts"], 3)

    def test_off_does_nothing_but_records_heartbeats(self):
        k = self.start(0)
        self.assertEqual(self.display(k)["state"], "off")
        headers = self.beat(k, showing="https://example.com/a")
        self.assertEqual(headers["Heartbeat-Interval"], "10")
        time.sleep(3.0)
        self.assertEqual(self.display(k), {"state": "off", "lastHeartbeatSecondsAgo": 3,
                                           "showing": "https://example.com/a", "restarts": 0})
        self.assertEqual(self.systemctl_calls(), [])
        self.assertEqual(kiosk.matching(k.log_lines(), "display stale"), [])

    def test_bad_heartbeats_are_refused_and_change_nothing(self):
        k = self.start(30)
        self.beat(k, showing="first")
        before = self.display(k)
        for body, error in [
            (b"", "invalid JSON"),
            (b"{not json", "invalid JSON"),
            (b"[]", "invalid JSON"),
            (b'"page"', "invalid JSON"),
            (b'{"page": 7, "showing": "x"}', "invalid JSON"),
            (b'{"page": "p", "showing": 7}', "invalid JSON"),
            (b"null", "page is required"),
            (b"{}", "page is required"),
            (b'{"page": null, "showing": "x"}', "page is required"),
            (b'{"page": "  ", "showing": "x"}', "page is required"),
        ]:
            with self.subTest(body=body):
                code, headers, reply = k.request("POST", "/api/display/heartbeat", body=body)
                self.assertEqual((code, json.loads(reply)), (400, {"error": error}))
                self.assertNotIn("Heartbeat-Interval", headers)
        after = self.display(k)
        self.assertEqual((after["state"], after["showing"]), (before["state"], "first"))
        # The other display routes' rules: letter case of keys, text after the first value.
        code, _, _ = k.request("POST", "/api/display/heartbeat", body=b'{"PAGE": "p", "Showing": "second"} trailing')
        self.assertEqual(code, 204)
        self.assertEqual(self.display(k)["showing"], "second")
        for method, path, allow in [("GET", "/api/display/heartbeat", "POST"), ("PUT", "/api/display/heartbeat", "POST"),
                                    ("POST", "/api/status", "GET"), ("DELETE", "/api/status", "GET")]:
            with self.subTest(method=method, path=path):
                code, headers, _ = k.request(method, path)
                self.assertEqual((code, headers["Allow"]), (405, allow))

    def test_status_reports_version_and_uptime(self):
        k = self.start(0)
        time.sleep(1.1)
        status = self.status(k)
        self.assertEqual(list(status), ["version", "uptimeSeconds", "display", "screen", "update"])
        self.assertEqual(list(status["display"]), ["state", "lastHeartbeatSecondsAgo", "showing", "restarts"])
        self.assertEqual(status["screen"], {"state": "on", "reason": "always", "nextChange": None})
        self.assertEqual(status["version"], kiosk.VERSION)
        self.assertGreaterEqual(status["uptimeSeconds"], 1)

    def test_a_dark_screen_pauses_the_watchdog_until_it_is_on_again(self):
        k = self.start(3)
        code, _, body = k.request("POST", "/api/display/screen", body=b'{"state":"off"}')
        self.assertEqual(code, 200, body)
        self.assertEqual(self.status(k)["screen"]["state"], "off")
        time.sleep(7)  # more than 2W: a refresh and a restart would both have come
        self.assertEqual(kiosk.matching(k.log_lines(), REFRESH), [], k.stderr())
        self.assertEqual(self.systemctl_calls(), [])
        self.assertEqual(self.display(k)["state"], "waiting")
        stream = self.open_stream(k)
        self.assertEqual(self.next_command(stream), {"type": "screen", "state": "off"})  # a new stream's first
        code, _, body = k.request("POST", "/api/display/screen", body=b'{"state":"on"}')
        self.assertEqual(code, 200, body)
        self.assertEqual(self.display(k)["state"], "waiting")  # W counts again from now
        self.assertEqual(self.next_command(stream), {"type": "screen", "state": "on"})
        self.assertEqual(self.next_command(stream), {"type": "refresh"})
        self.assertIsNotNone(k.wait_log(REFRESH), k.stderr())  # written just after the publish

    def test_a_hanging_restart_is_killed_and_the_watchdog_goes_on(self):
        self.fake_systemctl("exec /bin/sleep 60")
        k = self.start(3)
        # Restart at 6 s hangs until killed at 16 s; the next, due at 12 s, follows it.
        lines = k.wait_log("browser restart failed: signal: killed$", timeout=25.0)
        self.assertIsNotNone(lines, k.stderr())
        self.assertTrue(kiosk.wait_until(lambda: len(self.systemctl_calls()) >= 2, timeout=5.0), k.stderr())
        first, second = [t for t, _ in self.systemctl_calls()[:2]]
        self.assertGreaterEqual(second - first, 10.0 - 0.3)
        self.assertIn("ruk_kiosk_browser_restart_failures_total 1\n", k.request("GET", "/metrics")[2].decode())
        self.assertEqual(self.status(k)["display"]["state"], "recovering")


class ServiceNotifyTest(unittest.TestCase):
    """READY=1 and WATCHDOG=1 on the datagram socket named by NOTIFY_SOCKET."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="ruk-e2e-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name
        self.path = os.path.join(self.tmp, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.sock.close)
        self.sock.bind(self.path)

    def receive(self, timeout):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(256).decode()
        except socket.timeout:
            return None

    def test_ready_once_listening_then_keepalives_at_half_the_interval(self):
        for usec, keepalives in [("1000000", True), (None, False)]:
            with self.subTest(usec=usec):
                env = {"NOTIFY_SOCKET": self.path, **({"WATCHDOG_USEC": usec} if usec else {})}
                k = kiosk.Kiosk(self.tmp, env=env).start()
                self.addCleanup(k.kill)
                self.assertEqual(self.receive(kiosk.START_TIMEOUT), "READY=1", k.stderr())
                # Ready means listening.
                with k.connect(timeout=1.0):
                    pass
                got = []
                deadline = time.monotonic() + 2.0
                while (left := deadline - time.monotonic()) > 0:
                    message = self.receive(left)
                    if message is not None:
                        got.append(message)
                if keepalives:
                    self.assertEqual(set(got), {"WATCHDOG=1"})
                    self.assertGreaterEqual(len(got), 3, got)
                else:
                    self.assertEqual(got, [])
                k.kill()


if __name__ == "__main__":
    unittest.main()
