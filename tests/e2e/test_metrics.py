"""GET /metrics: the Prometheus text that promtool accepts, counters that follow what the
service does (requests, saves, event drops, browser restarts, update checks), and a real
Prometheus server that scrapes it."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import kiosk

PROMTOOL = shutil.which("promtool")
PROMETHEUS = shutil.which("prometheus")
UNREACHABLE = "https://127.0.0.1:1/x"

FAMILIES = {
    "ruk_kiosk_build_info": "gauge",
    "ruk_kiosk_http_requests_total": "counter",
    "ruk_kiosk_event_streams": "gauge",
    "ruk_kiosk_events_published_total": "counter",
    "ruk_kiosk_events_dropped_total": "counter",
    "ruk_kiosk_config_saves_total": "counter",
    "ruk_kiosk_browser_restarts_total": "counter",
    "ruk_kiosk_browser_restart_failures_total": "counter",
    "ruk_kiosk_update_checks_total": "counter",
    "ruk_kiosk_display_state": "gauge",
    "ruk_kiosk_screen_on": "gauge",
    "process_resident_memory_bytes": "gauge",
    "process_open_fds": "gauge",
    "process_max_fds": "gauge",
    "process_cpu_seconds_total": "counter",
    "process_start_time_seconds": "gauge",
}

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def unescape(v):
    return re.sub(r'\\(.)', lambda m: "\n" if m.group(1) == "n" else m.group(1), v)


def parse(text):
    """{(name, ((label, value), ...)): value} and {family: type} from exposition text."""
    samples, types = {}, {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ", 3)
            types[name] = kind
            continue
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = tuple(sorted((k, unescape(v)) for k, v in LABEL.findall(m.group(2) or "")))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples, types


class MetricsTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="ruk-e2e-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = self._tmp.name
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        self.args_dir = os.path.join(self.tmp, "args")
        # A systemctl that notes its arguments and exits with the status in a file.
        self.systemctl_log = os.path.join(self.tmp, "systemctl.log")
        self.systemctl_status = os.path.join(self.tmp, "systemctl.status")
        self.set_systemctl_status(0)
        path = os.path.join(self.bin, "systemctl")
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" >> '{self.systemctl_log}'\nread code < '{self.systemctl_status}'\n"
                    "exit $code\n")
        os.chmod(path, 0o755)

    def set_systemctl_status(self, code):
        with open(self.systemctl_status, "w") as f:
            f.write(f"{code}\n")

    def start(self, **kw):
        k = kiosk.Kiosk(self.tmp, env={"PATH": self.bin}, **kw)
        self.addCleanup(k.kill)
        return k.start_ready()

    def scrape(self, k):
        status, headers, body = k.request("GET", "/metrics")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        return body.decode()

    def values(self, k):
        return parse(self.scrape(k))[0]

    def wait_value(self, k, key, want, timeout=10.0):
        got = kiosk.wait_until(lambda: self.values(k).get(key) == want, timeout=timeout)
        self.assertTrue(got, f"{key} is {self.values(k).get(key)}, want {want}")

    def put(self, k, cfg):
        status, _, body = k.request("PUT", "/api/config", body=json.dumps(cfg).encode(), timeout=30.0)
        return status, body

    @unittest.skipUnless(PROMTOOL, "promtool is not installed (Debian package prometheus)")
    def test_promtool_accepts_and_counters_follow_the_service(self):
        args_path = os.path.join(self.args_dir, "chromium-args")
        k = self.start(update_on_start=True,
                       extra_args=[f"-update-asset-base={UNREACHABLE}", f"-chromium-args-path={args_path}"])

        def check(text):
            r = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True,
                               timeout=30)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr + text)
            self.assertEqual((r.stdout + r.stderr).strip(), "", text)
            _, types = parse(text)
            self.assertEqual({f: types.get(f) for f in FAMILIES}, FAMILIES, text)
            for f in FAMILIES:
                self.assertIn(f"# HELP {f} ", text)

        text = self.scrape(k)
        check(text)
        first, _ = parse(text)
        self.assertEqual(first[("ruk_kiosk_build_info", (("version", kiosk.VERSION),))], 1)
        self.assertEqual(first[("ruk_kiosk_browser_restarts_total", (("reason", "watchdog"),))], 0)
        # The scrape's own connection was open while it counted.
        self.assertLessEqual(abs(first[("process_open_fds", ())] - kiosk.open_fds(k.proc.pid)), 2, text)
        self.assertLessEqual(abs(first[("process_start_time_seconds", ())] - time.time()), 60)
        self.assertGreater(first[("process_resident_memory_bytes", ())], 1 << 20)
        # The display watchdog is off by default, and no page has sent a heartbeat yet.
        self.assertEqual({key[1][0][1]: v for key, v in first.items() if key[0] == "ruk_kiosk_display_state"},
                         {"off": 1, "waiting": 0, "alive": 0, "stale": 0, "recovering": 0})
        # Not displayed until there is something to show: the heartbeat's age before the
        # first one, and safe updates bring the rollbacks.
        for absent in ("ruk_kiosk_display_last_heartbeat_age_seconds", "ruk_kiosk_update_rollbacks_total"):
            self.assertNotIn(absent, text)

        # The check at start, then one through the API: both fail against a closed port.
        checks = lambda result: ("ruk_kiosk_update_checks_total", (("result", result),))
        self.wait_value(k, checks("failed"), 1)
        status, _, _ = k.request("POST", "/api/update", timeout=30.0)
        self.assertEqual(status, 502)
        self.wait_value(k, checks("failed"), 2)
        self.assertEqual((self.values(k)[checks("up_to_date")], self.values(k)[checks("installed")]), (0, 0))

        # Requests by route pattern and code; raw paths never become series.
        before = self.values(k)
        for method, target, status in [("GET", "/health", 200), ("GET", "/health", 200), ("POST", "/health", 405),
                                       ("GET", "/no/such/path-1", 404), ("GET", "/no/such/path-2", 404),
                                       ("GET", "/api/display/nope", 404), ("GET", "//health", 301),
                                       ("POST", "/metrics", 405), ("GET", "/modules/missing.js", 404)]:
            got, headers, body = k.request(method, target)
            self.assertEqual(got, status, target)
            if target == "/metrics":
                self.assertEqual((headers["Allow"], body), ("GET", b'{"error":"method not allowed"}\n'))
        after = self.values(k)
        req = lambda route, code: ("ruk_kiosk_http_requests_total", (("code", code), ("route", route)))
        moved = {key: after.get(key, 0) - before.get(key, 0) for key in after
                 if key[0] == "ruk_kiosk_http_requests_total" and after.get(key, 0) != before.get(key, 0)}
        self.assertEqual(moved, {req("/health", "200"): 2, req("/health", "405"): 1, req("/", "404"): 3,
                                 req("/", "301"): 1, req("/metrics", "405"): 1, req("/metrics", "200"): 1,
                                 req("/modules/", "404"): 1})
        self.assertFalse([key for key in after if "path-1" in repr(key)])

        # Saves: stored (the browser restarts for new arguments), refused, not storable.
        base = json.loads(k.request("GET", "/api/config")[2])
        status, body = self.put(k, {**base, "chromiumArgs": ["--one"]})
        self.assertEqual(status, 200, body)
        restarts = ("ruk_kiosk_browser_restarts_total", (("reason", "arguments"),))
        failures = ("ruk_kiosk_browser_restart_failures_total", ())
        self.wait_value(k, restarts, 1)
        kiosk.wait_until(lambda: os.path.exists(self.systemctl_log))
        self.set_systemctl_status(1)
        status, body = self.put(k, {**base, "chromiumArgs": ["--two"]})
        self.assertEqual(status, 200, body)
        self.wait_value(k, failures, 1)
        self.assertEqual(self.values(k)[restarts], 2)
        with open(self.systemctl_log) as f:
            self.assertEqual(f.read(), "restart ruk-kiosk-browser.service\n" * 2)
        self.assertEqual(self.put(k, {**base, "kioskId": ""})[0], 400)
        self.assertEqual(k.request("PUT", "/api/config", body=b"{not json")[0], 400)
        # The arguments file's folder becomes a plain file: the record is stored, the
        # arguments are not, and the save fails.
        shutil.rmtree(self.args_dir)
        open(self.args_dir, "w").close()
        self.assertEqual(self.put(k, {**base, "chromiumArgs": ["--three"]})[0], 500)
        os.remove(self.args_dir)
        saves = lambda result: self.values(k)[("ruk_kiosk_config_saves_total", (("result", result),))]
        self.assertEqual((saves("ok"), saves("rejected"), saves("failed")), (2, 2, 1))
        published = ("ruk_kiosk_events_published_total", (("event", "config"),))
        self.assertEqual(self.values(k)[published], 2)

        # A stream that never reads: once its socket and its one slot are full, every
        # further event is a drop for it alone, and each publish counts once.
        streams = ("ruk_kiosk_event_streams", ())
        dropped = ("ruk_kiosk_events_dropped_total", ())
        self.assertEqual(self.values(k)[dropped], 0)
        slow = socket.socket()
        self.addCleanup(slow.close)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect((kiosk.HOST, k.port))
        slow.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.wait_value(k, streams, 1)
        big = {**base, "name": "n" * 200_000}
        saves_before = saves("ok")
        for i in range(1, 201):
            self.assertEqual(self.put(k, {**big, "name": f"{i}" + "n" * 200_000})[0], 200)
            if self.values(k)[dropped] >= 3:
                break
        after = self.values(k)
        self.assertGreaterEqual(after[dropped], 3)
        self.assertEqual(after[published], 2 + i)
        self.assertEqual(saves("ok"), saves_before + i)
        self.assertLess(after[dropped], i)  # the first events went out or into the slot
        kiosk.reset(slow)
        self.wait_value(k, streams, 0)

        check(self.scrape(k))

    @unittest.skipUnless(PROMETHEUS, "prometheus is not installed (Debian package prometheus)")
    def test_a_prometheus_server_scrapes_the_service(self):
        k = self.start()
        port = kiosk.free_port()
        config = os.path.join(self.tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: ruk-kiosk\n    static_configs:\n"
                    f"      - targets: ['{kiosk.HOST}:{k.port}']\n")
        with open(os.path.join(self.tmp, "prometheus.err"), "wb") as err:
            prom = subprocess.Popen([PROMETHEUS, f"--config.file={config}",
                                     f"--storage.tsdb.path={os.path.join(self.tmp, 'data')}",
                                     f"--web.listen-address={kiosk.HOST}:{port}"],
                                    cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=err, stderr=err)

        def stop():
            prom.terminate()
            try:
                prom.wait(timeout=30)
            except subprocess.TimeoutExpired:
                prom.kill()
                prom.wait()
        self.addCleanup(stop)

        def query(q):
            url = f"http://{kiosk.HOST}:{port}/api/v1/query?" + urllib.parse.urlencode({"query": q})
            try:
                with urllib.request.urlopen(url, timeout=5) as r:
                    return json.load(r)["data"]["result"]
            except OSError:
                return []

        result = kiosk.wait_until(lambda: query("ruk_kiosk_build_info"), timeout=60.0, step=0.5)
        with open(os.path.join(self.tmp, "prometheus.err")) as f:
            self.assertTrue(result, f.read()[-4000:])
        self.assertEqual(len(result), 1, result)
        self.assertEqual(result[0]["metric"]["version"], kiosk.VERSION)
        self.assertEqual(result[0]["metric"]["job"], "ruk-kiosk")
        self.assertEqual(result[0]["value"][1], "1")
        # The scrapes themselves are counted under their route.
        scrapes = kiosk.wait_until(lambda: query('ruk_kiosk_http_requests_total{route="/metrics",code="200"} > 0'),
                                   timeout=30.0, step=0.5)
        self.assertTrue(scrapes)


if __name__ == "__main__":
    unittest.main()
