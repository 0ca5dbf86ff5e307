"""The screen schedule against the built executable: windows a minute ahead in the
process's local time (UTC here), the "screen" commands on the event stream at the
boundaries, the screen commands run through the search path with their arguments,
the manual override and its end, the schedule API's refusals, and a broken file."""

import json
import os
import re
import stat
import tempfile
import threading
import time
import unittest

import kiosk

ALL_DAYS = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]

RECORDER = """#!/bin/sh
echo "$*" >> "$(dirname "$0")/calls"
"""


def hhmm(t):
    return time.strftime("%H:%M", time.gmtime(t))


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def next_minute(margin=10):
    """The next whole minute at least margin seconds away (time to start the service)."""
    m = (int(time.time()) // 60 + 1) * 60
    return m + 60 if m - time.time() < margin else m


def window(start, end):
    return {"days": ALL_DAYS, "from": hhmm(start), "to": hhmm(end)}


class Events:
    """An open GET /api/events: the (event, data) pairs received so far."""

    def __init__(self, k):
        self.sock = k.connect()
        self.sock.settimeout(None)  # the stream stays quiet until a boundary
        self.sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.data = b""
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        assert kiosk.wait_until(self.all), "no first event"

    def _read(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def all(self):
        with self.lock:
            text = self.data.decode("utf-8", "replace")
        return re.findall(r"event: (\w+)\ndata: (.*)\n\n", text)

    def screens(self):
        return [d for e, d in self.all() if e == "command" and '"screen"' in d]

    def close(self):
        self.sock.close()


class ScreenTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="ruk-e2e-")
        self.addCleanup(self._tmp.cleanup)
        self.dir = self._tmp.name
        self.cleanups = []
        self.addCleanup(lambda: [c() for c in reversed(self.cleanups)])

    def kiosk(self, name, schedule=None, raw=None, commands=False):
        """A service with its schedule file written before start; with commands, the
        screen commands are a recording program found through PATH."""
        workdir = os.path.join(self.dir, name)
        os.makedirs(os.path.join(workdir, "conf"))
        path = os.path.join(workdir, "conf", "schedule.json")
        if schedule is not None or raw is not None:
            with open(path, "w") as f:
                f.write(raw if raw is not None else json.dumps(schedule))
        args, env = [], {"TZ": "UTC"}
        if commands:
            bindir = os.path.join(workdir, "bin")
            os.makedirs(bindir)
            rec = os.path.join(bindir, "screenrec")
            with open(rec, "w") as f:
                f.write(RECORDER)
            os.chmod(rec, 0o755)
            env["PATH"] = bindir + ":" + os.environ["PATH"]
            args = ["-screen-on-command=screenrec  --to 0 --image-view-on", "-screen-off-command=screenrec --standby"]
        k = kiosk.Kiosk(workdir, extra_args=args, env=env)
        self.cleanups.append(k.kill)
        k.schedule_path = path
        k.calls_path = os.path.join(workdir, "bin", "calls")
        return k.start_ready()

    def calls(self, k):
        try:
            with open(k.calls_path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def screen(self, k):
        status, _, body = k.request("GET", "/api/display/screen")
        self.assertEqual(status, 200)
        return json.loads(body)

    def post_screen(self, k, state):
        status, _, body = k.request("POST", "/api/display/screen", body=json.dumps({"state": state}).encode())
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def metric(self, k):
        _, _, body = k.request("GET", "/metrics")
        return re.search(r"^ruk_kiosk_screen_on (\d)$", body.decode(), re.M).group(1)

    def test_boundaries_switch_the_screen_and_run_the_commands(self):
        m = next_minute()
        # Off now and on at m, with the commands; on now and off at m; on now and
        # overridden off until m.
        rising = self.kiosk("rising", {"on": [window(m, m + 600)]}, commands=True)
        falling = self.kiosk("falling", {"on": [window(m - 600, m)]})
        held = self.kiosk("held", {"on": [window(m - 600, m)], "offDates": []})
        streams = {k: Events(k) for k in (rising, falling, held)}
        for s in streams.values():
            self.cleanups.append(s.close)

        # The stream of a dark screen says so right after its configuration.
        self.assertEqual([e for e, _ in streams[rising].all()], ["config", "command"])
        self.assertEqual(streams[rising].screens(), ['{"type":"screen","state":"off"}'])
        self.assertEqual([e for e, _ in streams[falling].all()], ["config"])
        self.assertEqual(self.screen(rising), {"state": "off", "reason": "schedule", "nextChange": rfc3339(m)})
        self.assertEqual(self.metric(rising), "0")
        # The command of the state in force ran once at start, split on blanks.
        self.assertTrue(kiosk.wait_until(lambda: self.calls(rising) == ["--standby"]), self.calls(rising))

        self.assertEqual(self.post_screen(held, "off"),
                         {"state": "off", "reason": "override", "nextChange": rfc3339(m)})
        self.assertEqual(self.post_screen(held, "off")["reason"], "override")  # already in force: nothing
        self.assertEqual(self.post_screen(held, "auto")["state"], "on")
        self.assertEqual(self.post_screen(held, "off")["state"], "off")
        kiosk.wait_until(lambda: len(streams[held].screens()) == 3)
        self.assertEqual(streams[held].screens(), ['{"type":"screen","state":"off"}',
                                                   '{"type":"screen","state":"on"}',
                                                   '{"type":"screen","state":"off"}'])
        lines = held.log_lines()
        self.assertEqual([line[20:] for line in lines if " screen " in line],
                         ["screen on (schedule)",  # the state in force at start
                          "screen off (override)", "screen on (schedule)", "screen off (override)"])

        time.sleep(max(0.0, m - time.time()))
        self.assertTrue(kiosk.wait_until(lambda: len(streams[rising].screens()) == 2, timeout=10))
        self.assertEqual(streams[rising].screens()[1], '{"type":"screen","state":"on"}')
        self.assertTrue(kiosk.wait_until(lambda: len(streams[falling].screens()) == 1, timeout=10))
        self.assertEqual(streams[falling].screens(), ['{"type":"screen","state":"off"}'])
        self.assertIsNotNone(rising.wait_log(r"\d screen on \(schedule\)$"))
        self.assertIsNotNone(falling.wait_log(r"\d screen off \(schedule\)$"))
        self.assertTrue(kiosk.wait_until(lambda: self.calls(rising) == ["--standby", "--to 0 --image-view-on"]),
                        self.calls(rising))
        self.assertEqual(self.metric(rising), "1")
        self.assertEqual(self.screen(rising)["nextChange"], rfc3339(m + 600))
        # The override ended at the boundary, where the schedule turned off as well.
        self.assertEqual(self.screen(held), {"state": "off", "reason": "schedule", "nextChange": rfc3339(m + 86400 - 600)})
        self.assertEqual(len(streams[held].screens()), 3)

    def test_schedule_api_refuses_bad_bodies_and_saves_good_ones(self):
        k = self.kiosk("api")
        ev = Events(k)
        self.cleanups.append(ev.close)
        self.assertEqual(k.request("GET", "/api/schedule")[2], b'{"on":[],"offDates":[]}\n')
        self.assertEqual(self.post_screen(k, "off"), {"state": "off", "reason": "override", "nextChange": None})

        bad = [
            (b"{", "invalid JSON"),
            (b'{"on":[{"days":["mon"],"from":"8:00","to":"12:00"}]}', "on[0].from must be HH:MM"),
            (b'{"on":[{"days":["mon"],"from":"08:00","to":"12:00"},{"days":["mon","tue","xyz"],"from":"08:00","to":"12:00"}]}',
             "on[1].days[2] must be one of mon tue wed thu fri sat sun"),
            (b'{"on":[{"days":[],"from":"08:00","to":"12:00"}]}', "on[0].days must not be empty"),
            (b'{"on":[{"days":["mon"],"from":"08:00","to":"08:00"}]}', "on[0].from and to must differ"),
            (b'{"offDates":["2026-13-01"]}', "offDates[0] must be YYYY-MM-DD"),
        ]
        for body, error in bad:
            with self.subTest(body=body):
                status, headers, reply = k.request("PUT", "/api/schedule", body=body)
                self.assertEqual((status, json.loads(reply)), (400, {"error": error}))
                self.assertEqual(headers["Content-Type"], "application/json")
        self.assertFalse(os.path.exists(k.schedule_path))
        self.assertEqual(self.screen(k)["reason"], "override")  # a refused body ends nothing
        status, headers, _ = k.request("DELETE", "/api/schedule")
        self.assertEqual((status, headers["Allow"]), (405, "GET, PUT"))
        status, _, reply = k.request("POST", "/api/display/screen", body=b'{"state":"dim"}')
        self.assertEqual((status, json.loads(reply)), (400, {"error": "state must be on, off or auto"}))

        doc = {"on": [{"days": ["sun", "mon"], "from": "00:00", "to": "24:00"}], "offDates": ["2026-12-25"]}
        saved = b'{"on":[{"days":["mon","sun"],"from":"00:00","to":"24:00"}],"offDates":["2026-12-25"]}\n'
        status, _, reply = k.request("PUT", "/api/schedule", body=json.dumps(doc).encode())
        self.assertEqual((status, reply), (200, saved))
        self.assertEqual(k.request("GET", "/api/schedule")[2], saved)
        with open(k.schedule_path, "rb") as f:
            self.assertEqual(f.read(), saved)
        self.assertEqual(stat.S_IMODE(os.stat(k.schedule_path).st_mode), 0o600)
        # The save ended the override; the state now follows the new schedule.
        self.assertEqual(self.screen(k)["reason"], "schedule")

        status, _, _ = k.request("PUT", "/api/schedule", body=b'{"on":[]}')
        self.assertEqual(status, 200)
        self.assertEqual(self.screen(k), {"state": "on", "reason": "always", "nextChange": None})
        kiosk.wait_until(lambda: len(ev.screens()) == 2)
        self.assertEqual(ev.screens(), ['{"type":"screen","state":"off"}', '{"type":"screen","state":"on"}'])

    def test_a_broken_file_at_start_leaves_the_screen_on(self):
        cases = {
            "syntax": ('{"on": [', "invalid JSON"),
            "rules": (json.dumps({"on": [{"days": ["mon"], "from": "25:00", "to": "12:00"}]}),
                      "on[0].from must be HH:MM"),
        }
        for name, (raw, reason) in cases.items():
            with self.subTest(name=name):
                k = self.kiosk(name, raw=raw)
                self.assertIsNotNone(
                    k.wait_log(r"\d schedule .*schedule\.json refused, the screen stays on: " + re.escape(reason) + "$"),
                    k.stderr())
                self.assertEqual(self.screen(k), {"state": "on", "reason": "always", "nextChange": None})
                ev = Events(k)
                self.cleanups.append(ev.close)
                self.assertEqual([e for e, _ in ev.all()], ["config"])


if __name__ == "__main__":
    unittest.main()
