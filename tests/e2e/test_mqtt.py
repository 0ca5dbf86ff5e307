"""The fleet bridge against a real broker (mosquitto on loopback ports made for each test,
with a password file and a TLS listener whose certificate authority is made here):
presence and the last will, the retained information and configuration, saves and
commands from the broker served as the HTTP API serves them, the move to a new kioskId,
reconnection after a broker restart, and a refused password."""

import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import kiosk

USER, PASSWORD = "kiosk-1", "s3cret pass"
PREFIX = "fleet"


def run_tool(*args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, capture_output=True, timeout=60)


class Broker:
    """mosquitto on three free loopback ports: plain, TLS, and TLS that also asks for a client
    certificate, all asking for the password."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "broker")
        os.makedirs(self.dir)
        self.port, self.tls_port, self.cert_port = kiosk.free_port(), kiosk.free_port(), kiosk.free_port()
        self.proc = None
        d = self.dir
        run_tool("mosquitto_passwd", "-b", "-c", os.path.join(d, "passwd"), USER, PASSWORD)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run_tool("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
                 "-subj", "/CN=fleet test CA", cwd=d)
        run_tool("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost",
                 cwd=d)
        with open(os.path.join(d, "san.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run_tool("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "san.ext", cwd=d)
        run_tool("openssl", "req", *ec, "-keyout", "client.key", "-out", "client.csr", "-subj", "/CN=kiosk", cwd=d)
        run_tool("openssl", "x509", "-req", "-in", "client.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "client.crt", "-days", "2", cwd=d)
        with open(os.path.join(d, "mosquitto.conf"), "w") as f:
            f.write(f"""per_listener_settings false
allow_anonymous false
password_file {d}/passwd
persistence false
user root
listener {self.port} 127.0.0.1
listener {self.tls_port} 127.0.0.1
cafile {d}/ca.crt
certfile {d}/server.crt
keyfile {d}/server.key
listener {self.cert_port} 127.0.0.1
cafile {d}/ca.crt
certfile {d}/server.crt
keyfile {d}/server.key
require_certificate true
""")
        self.ca = os.path.join(d, "ca.crt")

    def start(self):
        self.log = open(os.path.join(self.dir, "broker.log"), "ab")
        self.proc = subprocess.Popen(["mosquitto", "-c", os.path.join(self.dir, "mosquitto.conf")],
                                     stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
        for port in (self.port, self.tls_port, self.cert_port):
            ok = kiosk.wait_until(lambda: self._accepts(port), timeout=10)
            assert ok, f"broker not listening on {port}"
        return self

    @staticmethod
    def _accepts(port):
        try:
            with socket.create_connection((kiosk.HOST, port), timeout=0.5):
                return True
        except OSError:
            return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        if self.proc:
            self.log.close()

    def client_args(self):
        return ["-h", kiosk.HOST, "-p", str(self.port), "-u", USER, "-P", PASSWORD, "-q", "1"]

    def publish(self, topic, payload, retain=False):
        run_tool("mosquitto_pub", *self.client_args(), "-t", topic, "-m", payload, *(["-r"] if retain else []))


class Watcher:
    """mosquitto_sub on a topic filter: every message as (topic, retained, payload)."""

    def __init__(self, broker, topic_filter):
        self.messages = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(["mosquitto_sub", *broker.client_args(), "-t", topic_filter, "-F", "%t %r %p"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        time.sleep(0.3)  # subscribed before the test goes on

    def _read(self):
        for line in self.proc.stdout:
            topic, retained, payload = line.rstrip("\n").split(" ", 2)
            with self.lock:
                self.messages.append((topic, retained == "1", payload))

    def on(self, topic):
        with self.lock:
            return [(r, p) for t, r, p in self.messages if t == topic]

    def wait(self, topic, predicate=lambda retained, payload: True, timeout=10.0):
        """The first payload on topic that satisfies predicate, or None."""
        def found():
            return next((p for r, p in self.on(topic) if predicate(r, p)), None)
        got = kiosk.wait_until(found, timeout=timeout)
        return got

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class Events:
    """An open GET /api/events: the (event, data) pairs received so far."""

    def __init__(self, k):
        self.sock = k.connect()
        self.sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.data = b""
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        assert kiosk.wait_until(lambda: self.all()), "no first event"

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

    def commands(self):
        return [json.loads(d) for e, d in self.all() if e == "command"]

    def configs(self):
        return [json.loads(d) for e, d in self.all() if e == "config"]

    def close(self):
        self.sock.close()


class FleetTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.broker = Broker(self.dir).start()
        self.cleanups = []
        self.addCleanup(self._clean)
        with open(os.path.join(self.dir, "password"), "w") as f:
            f.write(PASSWORD + "\nsecond line is not the password\n")

    def _clean(self):
        for c in reversed(self.cleanups):
            c()
        self.broker.stop()
        self.tmp.cleanup()

    def start_kiosk(self, url=None, password_file=None, extra=(), env=None):
        url = url or f"mqtt://127.0.0.1:{self.broker.port}"
        password_file = password_file or os.path.join(self.dir, "password")
        k = kiosk.Kiosk(self.dir, extra_args=[f"-mqtt-url={url}", f"-mqtt-username={USER}",
                                              f"-mqtt-password-file={password_file}", f"-mqtt-prefix={PREFIX}",
                                              "-mqtt-groups=north, lobby", *extra],
                        env={"RUK_KIOSK_MQTT_JITTER": "0", **(env or {})})
        self.cleanups.append(k.kill)
        return k.start_ready()

    def watch(self, topic_filter=f"{PREFIX}/#"):
        w = Watcher(self.broker, topic_filter)
        self.cleanups.append(w.close)
        return w

    def get_config(self, k):
        status, _, body = k.request("GET", "/api/config")
        self.assertEqual(status, 200)
        return body.decode()

    def test_without_url_the_library_is_never_loaded(self):
        # The other flags are accepted and unused; the service serves as usual.
        k = kiosk.Kiosk(self.dir, extra_args=[f"-mqtt-username={USER}", "-mqtt-password-file=/nonexistent",
                                              "-mqtt-groups=a", "-mqtt-prefix=x", "-mqtt-ca-file=/nonexistent"])
        self.cleanups.append(k.kill)
        k.start_ready()
        self.assertEqual(k.request("GET", "/health")[0], 200)
        with open(f"/proc/{k.proc.pid}/maps") as f:
            self.assertNotIn("libmosquitto", f.read())
        self.assertEqual(kiosk.matching(k.log_lines(), "mqtt"), [])

    def test_bad_options_end_the_process_at_start(self):
        cases = [
            ([f"-mqtt-url=http://127.0.0.1:{self.broker.port}"], "mqtt: mqtt url must start with mqtt:// or mqtts://"),
            ([f"-mqtt-url=mqtt://127.0.0.1:{self.broker.port}", "-mqtt-username=u",
              "-mqtt-password-file=/nonexistent/pw"], "mqtt: mqtt password file: open /nonexistent/pw"),
            ([f"-mqtt-url=mqtts://127.0.0.1:{self.broker.tls_port}", "-mqtt-cert-file=/x"],
             "mqtt: -mqtt-cert-file and -mqtt-key-file go together"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                k = kiosk.Kiosk(self.dir, extra_args=args)
                self.cleanups.append(k.kill)
                k.start()
                self.assertEqual(k.wait(), 1)
                self.assertTrue(kiosk.matching(k.log_lines(), kiosk.STAMP + re.escape(line)), k.stderr())

    def test_presence_state_saves_and_commands(self):
        K = "local-kiosk"
        # A command left retained would run at every reconnect: it is refused.
        self.broker.publish(f"{PREFIX}/all/cmd/info", "{}", retain=True)
        w = self.watch()
        k = self.start_kiosk()
        self.assertTrue(k.wait_log(rf"mqtt rejected message on {PREFIX}/all/cmd/info: commands are never retained$"), k.stderr())
        self.assertEqual(w.wait(f"{PREFIX}/{K}/status"), "online")
        self.assertTrue(k.wait_log(kiosk.STAMP + rf"mqtt connected to 127\.0\.0\.1:{self.broker.port}$"))
        self.assertTrue(kiosk.matching(k.log_lines(), "mqtt warning: the password travels in the clear"))
        # The configuration as GET /api/config has it, and the information.
        self.assertEqual(w.wait(f"{PREFIX}/{K}/config"), self.get_config(k).rstrip("\n"))
        info = json.loads(w.wait(f"{PREFIX}/{K}/info"))
        _, _, boot = k.request("GET", "/api/bootstrap")
        boot = json.loads(boot)
        _, _, status = k.request("GET", "/api/status")
        display = json.loads(status)["display"]
        self.assertEqual(info, {"version": kiosk.VERSION, "IPAddress": boot["IPAddress"], "AdminURL": boot["AdminURL"],
                                "display": display})
        self.assertEqual(list(info), ["version", "IPAddress", "AdminURL", "display"])
        # Retained: a client that subscribes later gets all three at once.
        late = self.watch(f"{PREFIX}/{K}/+")
        for topic in ("status", "config", "info"):
            self.assertIsNotNone(late.wait(f"{PREFIX}/{K}/{topic}", lambda r, p: r), topic)

        events = Events(k)
        self.cleanups.append(events.close)

        # Commands by device, group and fleet topics reach the display page, each answered
        # on the kiosk's own result topic, an empty payload taken as {}.
        commands = [
            (f"{PREFIX}/{K}/cmd/refresh", "", {"type": "refresh"}),
            (f"{PREFIX}/group/lobby/cmd/victory", "{}", {"sound": "victory", "type": "sound",
                                                           "url": "/kiosk/assets/sounds/victory.wav"}),
            (f"{PREFIX}/all/cmd/open", '{"url":"https://example.org/a"}',
             {"durationSeconds": 0, "id": "", "name": "", "persist": False, "type": "openContent",
              "url": "https://example.org/a"}),
        ]
        for topic, payload, command in commands:
            with self.subTest(topic=topic):
                name = topic.rsplit("/", 1)[1]
                before = len(w.on(f"{PREFIX}/{K}/cmd/{name}/result"))
                self.broker.publish(topic, payload)
                self.assertTrue(kiosk.wait_until(lambda: command in events.commands()), events.all())
                self.assertTrue(kiosk.wait_until(lambda: len(w.on(f"{PREFIX}/{K}/cmd/{name}/result")) > before))
                self.assertEqual(w.on(f"{PREFIX}/{K}/cmd/{name}/result")[-1],
                                 (False, '{"status":200,"body":{"status":"ok"}}'))
        # Refused as the route refuses it; another group's command and a retained one are
        # not run; an unknown name is logged.
        self.broker.publish(f"{PREFIX}/{K}/cmd/sound", '{"url":"ftp://x/y.wav"}')
        self.assertEqual(json.loads(w.wait(f"{PREFIX}/{K}/cmd/sound/result")),
                         {"status": 400, "body": {"error": "sound url must be an absolute http/https URL or a "
                                                           "/kiosk/assets/ path"}})
        count = len(events.commands())
        self.broker.publish(f"{PREFIX}/group/south/cmd/refresh", "")
        self.broker.publish(f"{PREFIX}/{K}/cmd/reboot", "")
        self.assertTrue(k.wait_log(rf"mqtt rejected message on {PREFIX}/{K}/cmd/reboot: unknown command reboot$"))
        self.assertEqual(len(events.commands()), count)
        self.assertEqual(w.on(f"{PREFIX}/{K}/cmd/refresh/result")[1:], [])

        # A save from the broker: on GET /api/config, on the event stream, republished.
        cfg = json.loads(self.get_config(k))
        cfg["name"] = "Lobby screen"
        self.broker.publish(f"{PREFIX}/group/north/config/set", json.dumps(cfg))
        result = json.loads(w.wait(f"{PREFIX}/{K}/config/set/result"))
        self.assertEqual(result["status"], 200)
        stored = self.get_config(k)
        self.assertEqual(result["body"], json.loads(stored))
        self.assertEqual(json.loads(stored)["name"], "Lobby screen")
        self.assertTrue(kiosk.wait_until(lambda: any(c["name"] == "Lobby screen" for c in events.configs())))
        self.assertTrue(w.wait(f"{PREFIX}/{K}/config", lambda r, p: json.loads(p)["name"] == "Lobby screen"))
        # A save through HTTP is republished too.
        cfg["name"] = "From HTTP"
        self.assertEqual(k.request("PUT", "/api/config", json.dumps(cfg))[0], 200)
        self.assertTrue(w.wait(f"{PREFIX}/{K}/config", lambda r, p: json.loads(p)["name"] == "From HTTP"))

        # Refused saves answer as PUT does and change nothing.
        stored = self.get_config(k)
        refused = [
            ('{"name":', {"error": "invalid JSON"}),
            (json.dumps({**cfg, "kioskId": " "}), {"error": "kioskId is required"}),
        ]
        for payload, body in refused:
            with self.subTest(payload=payload):
                before = len(w.on(f"{PREFIX}/{K}/config/set/result"))
                self.broker.publish(f"{PREFIX}/all/config/set", payload)
                self.assertTrue(kiosk.wait_until(lambda: len(w.on(f"{PREFIX}/{K}/config/set/result")) > before))
                self.assertEqual(json.loads(w.on(f"{PREFIX}/{K}/config/set/result")[-1][1]),
                                 {"status": 400, "body": body})
                self.assertEqual(self.get_config(k), stored)

        # A new kioskId: the old name goes offline and its state is cleared, the kiosk
        # answers under the new one only.
        cfg["kioskId"] = "screen-7"
        self.broker.publish(f"{PREFIX}/{K}/config/set", json.dumps(cfg))
        self.assertEqual(w.wait(f"{PREFIX}/{K}/status", lambda r, p: p == "offline"), "offline")
        self.assertEqual(w.wait(f"{PREFIX}/screen-7/status"), "online")
        self.assertTrue(kiosk.matching(k.log_lines(), r"mqtt disconnected: kioskId changed$"))
        self.assertIsNotNone(w.wait(f"{PREFIX}/screen-7/config", lambda r, p: json.loads(p)["kioskId"] == "screen-7"))
        self.assertIsNotNone(w.wait(f"{PREFIX}/screen-7/info"))
        retained = self.watch(f"{PREFIX}/{K}/+")
        time.sleep(0.5)
        self.assertEqual([(t, p) for t, r, p in retained.messages], [(f"{PREFIX}/{K}/status", "offline")])
        self.assertEqual(w.on(f"{PREFIX}/{K}/cmd/info/result"), [])  # the retained one
        self.broker.publish(f"{PREFIX}/{K}/cmd/refresh", "")
        self.broker.publish(f"{PREFIX}/screen-7/cmd/info", "")
        self.assertTrue(kiosk.wait_until(lambda: {"type": "info"} in events.commands()))
        self.assertEqual(w.on(f"{PREFIX}/screen-7/cmd/refresh/result"), [])

        # A clean stop says offline itself.
        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait(), 0)
        self.assertEqual(w.wait(f"{PREFIX}/screen-7/status", lambda r, p: p == "offline"), "offline")
        self.assertTrue(kiosk.matching(k.log_lines(), r"mqtt disconnected: stopped$"))

    def test_tls_and_the_last_will_after_sigkill(self):
        w = self.watch()
        k = self.start_kiosk(url=f"mqtts://127.0.0.1:{self.broker.tls_port}",
                             extra=[f"-mqtt-ca-file={self.broker.ca}"], env={"RUK_KIOSK_MQTT_KEEPALIVE": "5"})
        self.assertTrue(k.wait_log(rf"mqtt connected to 127\.0\.0\.1:{self.broker.tls_port}$"), k.stderr())
        self.assertEqual(w.wait("fleet/local-kiosk/status"), "online")
        self.assertEqual(kiosk.matching(k.log_lines(), "in the clear"), [])
        k.proc.kill()
        k.proc.wait(timeout=10)
        self.assertEqual(w.wait("fleet/local-kiosk/status", lambda r, p: p == "offline"), "offline")
        # An authority that did not sign the broker's certificate: refused, retried.
        other = os.path.join(self.dir, "other-ca.crt")
        run_tool("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", os.path.join(self.dir, "other-ca.key"), "-out", other, "-days", "2", "-subj", "/CN=other")
        k2 = self.start_kiosk(url=f"mqtts://127.0.0.1:{self.broker.tls_port}", extra=[f"-mqtt-ca-file={other}"])
        self.assertTrue(kiosk.wait_until(lambda: len(kiosk.matching(k2.log_lines(), "mqtt disconnected: ")) >= 2))
        self.assertEqual(kiosk.matching(k2.log_lines(), "mqtt connected"), [])
        # A listener that asks for a client certificate: with one signed by the broker's
        # authority, and without.
        with_cert = self.start_kiosk(url=f"mqtts://127.0.0.1:{self.broker.cert_port}",
                                     extra=[f"-mqtt-ca-file={self.broker.ca}",
                                            f"-mqtt-cert-file={self.broker.dir}/client.crt",
                                            f"-mqtt-key-file={self.broker.dir}/client.key"])
        without = self.start_kiosk(url=f"mqtts://127.0.0.1:{self.broker.cert_port}",
                                   extra=[f"-mqtt-ca-file={self.broker.ca}"])
        self.assertTrue(with_cert.wait_log(rf"mqtt connected to 127\.0\.0\.1:{self.broker.cert_port}$"),
                        with_cert.stderr())
        self.assertTrue(kiosk.wait_until(lambda: len(kiosk.matching(without.log_lines(), "mqtt disconnected: ")) >= 2))
        self.assertEqual(kiosk.matching(without.log_lines(), "mqtt connected"), [])

    def test_wrong_password_is_logged_and_retried_while_http_serves(self):
        wrong = os.path.join(self.dir, "wrong")
        with open(wrong, "w") as f:
            f.write("not it\n")
        k = self.start_kiosk(password_file=wrong)
        # Backoff of 1 s then 2 s with no jitter here: three attempts within a few seconds.
        self.assertTrue(kiosk.wait_until(
            lambda: len(kiosk.matching(k.log_lines(), r"mqtt disconnected: Connection Refused: not authorised\.$")) >= 3,
            timeout=15), k.stderr())
        self.assertEqual(k.request("GET", "/health")[0], 200)
        self.assertEqual(kiosk.matching(k.log_lines(), "mqtt connected"), [])

    def test_desired_state_and_broker_restart(self):
        # A retained save waiting on the broker is applied when the kiosk connects, once.
        k0 = kiosk.Kiosk(self.dir)
        self.cleanups.append(k0.kill)
        k0.start_ready()
        cfg = json.loads(self.get_config(k0))
        k0.signal(signal.SIGTERM)
        k0.wait()
        cfg["name"] = "Desired"
        self.broker.publish(f"{PREFIX}/local-kiosk/config/set", json.dumps(cfg), retain=True)
        w = self.watch()
        k = self.start_kiosk()
        self.assertIsNotNone(w.wait(f"{PREFIX}/local-kiosk/config/set/result"))
        self.assertEqual(json.loads(self.get_config(k))["name"], "Desired")
        cfg["name"] = "Changed since"
        self.assertEqual(k.request("PUT", "/api/config", json.dumps(cfg))[0], 200)

        # The broker goes away: the HTTP side goes on; it comes back (without its retained
        # messages): the kiosk connects again and publishes its state anew.
        self.broker.stop()
        self.assertTrue(k.wait_log(r"mqtt disconnected: "))
        self.assertEqual(k.request("GET", "/health")[0], 200)
        self.broker.start()
        self.broker.publish(f"{PREFIX}/local-kiosk/config/set", json.dumps({**cfg, "name": "Desired"}), retain=True)
        w2 = self.watch()
        self.assertTrue(kiosk.wait_until(lambda: len(kiosk.matching(k.log_lines(), "mqtt connected to")) == 2,
                                         timeout=20), k.stderr())
        self.assertEqual(w2.wait(f"{PREFIX}/local-kiosk/status"), "online")
        self.assertEqual(json.loads(w2.wait(f"{PREFIX}/local-kiosk/config"))["name"], "Changed since")
        self.assertIsNotNone(w2.wait(f"{PREFIX}/local-kiosk/info"))
        # The same retained save is not applied a second time.
        time.sleep(1)
        self.assertEqual(w2.on(f"{PREFIX}/local-kiosk/config/set/result"), [])
        self.assertEqual(json.loads(self.get_config(k))["name"], "Changed since")


if __name__ == "__main__":
    unittest.main()
