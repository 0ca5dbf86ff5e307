"""A fleet on one broker: N service processes on loopback (each with its own port and
configuration, kioskId kiosk-NNN) joined to one mosquitto. Reports:

- a refresh published once on PREFIX/all/cmd/refresh: time until each kiosk's event
  stream has the command (median and worst, three rounds);
- the broker stopped and started again: time from the new broker's start until the last
  kiosk has said "online" (with the default random 0-30 s added to each return, and with
  RUK_KIOSK_MQTT_JITTER=0 to show what the jitter spreads);
- what the bridge adds to one service: Pss and RSS of a kiosk connected to the broker
  against one without -mqtt-url, both idle.

    python3 bench/fleet_bench.py [BINARY] [N]

BINARY defaults to build/release/cmd/ruk-kiosk/ruk-kiosk. Loopback only; every wait is
bounded.
"""
import json
import os
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/release/cmd/ruk-kiosk/ruk-kiosk"
N = int(sys.argv[2]) if len(sys.argv) > 2 else 200
PREFIX = "bench"
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4 * N + 256)), hard))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.01)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def proc_kib(pid, name, field):
    with open(f"/proc/{pid}/{name}") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Broker:
    def __init__(self, workdir):
        self.port = free_port()
        self.conf = os.path.join(workdir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n"
                    "max_queued_messages 10000\n")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for(lambda: accepts(self.port), 10, "the broker")
        return time.monotonic()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Watcher:
    """mosquitto_sub on PREFIX/+/status: the time each kiosk last said "online"."""

    def __init__(self, broker):
        self.online = {}
        self.proc = subprocess.Popen(["mosquitto_sub", "-p", str(broker.port), "-q", "1", "-v",
                                      "-t", f"{PREFIX}/+/status"], stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            if payload == "online":
                self.online[topic.split("/")[1]] = time.monotonic()

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def start_kiosks(workdir, broker, jitter):
    kiosks = []
    for i in range(N):
        d = os.path.join(workdir, f"k{i:03d}")
        os.makedirs(d, exist_ok=True)
        port = free_port()
        args = [BIN, f"-listen=127.0.0.1:{port}", f"-config={d}/config.json", "-update-on-start=false",
                f"-mqtt-url=mqtt://127.0.0.1:{broker.port}", f"-mqtt-prefix={PREFIX}"]
        env = {**os.environ, "HOME": d, "RUK_KIOSK_MQTT_JITTER": str(jitter)}
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(d, "log"), "wb"), env=env)
        kiosks.append((p, port, f"kiosk-{i:03d}"))
    return kiosks


def request(port, method, path, body=b""):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        head = f"{method} {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\nContent-Length: {len(body)}\r\n\r\n"
        s.sendall(head.encode() + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.split(b"\r\n\r\n", 1)[1]


def name_kiosks(kiosks):
    for p, port, kid in kiosks:
        wait_for(lambda: accepts(port), 30, f"kiosk on {port}")
        cfg = json.loads(request(port, "GET", "/api/config"))
        cfg["kioskId"] = kid
        request(port, "PUT", "/api/config", json.dumps(cfg).encode())


def refresh_rounds(broker, kiosks, rounds=3):
    sel = selectors.DefaultSelector()
    for p, port, kid in kiosks:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: bench\r\n\r\n")
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, kid)
    # Drain the first "config" event of every stream.
    time.sleep(1.0)
    for key, _ in sel.select(timeout=0.1):
        key.fileobj.recv(1 << 16)
    # One publisher connected beforehand: each line it reads is one message.
    pub = subprocess.Popen(["mosquitto_pub", "-p", str(broker.port), "-q", "1", "-t", f"{PREFIX}/all/cmd/refresh",
                            "-l"], stdin=subprocess.PIPE, text=True)
    time.sleep(0.5)
    results = []
    for _ in range(rounds):
        seen = {}
        t0 = time.monotonic()
        pub.stdin.write("{}\n")
        pub.stdin.flush()
        deadline = t0 + 30
        while len(seen) < len(kiosks) and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1):
                data = key.fileobj.recv(1 << 16)
                if b'"type":"refresh"' in data and key.data not in seen:
                    seen[key.data] = time.monotonic() - t0
        times = sorted(seen.values())
        results.append((len(times), statistics.median(times), times[-1]))
        time.sleep(0.5)
    pub.stdin.close()
    pub.wait(timeout=10)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    return results


def restart(broker, kiosks):
    w0 = Watcher(broker)
    wait_for(lambda: len(w0.online) >= len(kiosks), 120, "all online before the restart")
    w0.close()
    broker.stop()
    time.sleep(2)  # every kiosk notices and starts its backoff
    started = broker.start()
    w = Watcher(broker)
    wait_for(lambda: len(w.online) >= len(kiosks), 400, "all online after the restart")
    times = sorted(t - started for t in w.online.values())
    w.close()
    return statistics.median(times), times[-1]


def memory(workdir, broker):
    out = {}
    for label, extra in (("without", []), ("with", [f"-mqtt-url=mqtt://127.0.0.1:{broker.port}"])):
        d = os.path.join(workdir, f"mem-{label}")
        os.makedirs(d)
        port = free_port()
        p = subprocess.Popen([BIN, f"-listen=127.0.0.1:{port}", f"-config={d}/config.json",
                              "-update-on-start=false", *extra], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env={**os.environ, "HOME": d})
        wait_for(lambda: accepts(port), 10, "the kiosk")
        request(port, "GET", "/health")
        time.sleep(3)
        out[label] = (proc_kib(p.pid, "smaps_rollup", "Pss"), proc_kib(p.pid, "status", "VmRSS"),
                      proc_kib(p.pid, "status", "Threads"))
        p.terminate()
        p.wait(timeout=10)
    return out


def main():
    with tempfile.TemporaryDirectory() as workdir:
        broker = Broker(workdir)
        broker.start()
        try:
            mem = memory(workdir, broker)
            for label, (pss, rss, threads) in mem.items():
                print(f"idle kiosk {label} the bridge: Pss {pss} KiB, RSS {rss} KiB, {threads} threads")
            print(f"the bridge adds: Pss {mem['with'][0] - mem['without'][0]} KiB, "
                  f"RSS {mem['with'][1] - mem['without'][1]} KiB")
            for jitter in (30, 0):
                kiosks = start_kiosks(os.path.join(workdir, f"j{jitter}"), broker, jitter)
                try:
                    name_kiosks(kiosks)
                    if jitter == 30:
                        for n, med, worst in refresh_rounds(broker, kiosks):
                            print(f"refresh to {n}/{N} event streams: median {med * 1000:.1f} ms, "
                                  f"worst {worst * 1000:.1f} ms")
                    med, last = restart(broker, kiosks)
                    print(f"broker restart, jitter up to {jitter} s: median online after {med:.1f} s, "
                          f"last after {last:.1f} s")
                finally:
                    for p, _, _ in kiosks:
                        p.terminate()
                    for p, _, _ in kiosks:
                        p.wait(timeout=30)
        finally:
            broker.stop()


if __name__ == "__main__":
    main()
