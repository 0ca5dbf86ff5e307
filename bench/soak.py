"""Soak run: mixed traffic against a copy of the release executable for a long time,
printing the service's resident memory and open descriptors every minute and a
summary at the end. Not part of the test run. Loopback only; standard library only.

    python3 bench/soak.py --bin build/release/cmd/ruk-kiosk/ruk-kiosk --duration 3600

The binary is copied into the work directory first, so a later build cannot replace
it while it runs. Traffic: configuration saves, display commands, static files (built-in
and from the asset folder), QR codes, reads, and STREAMS event streams that are read
all along (a stream that ends is counted and opened again). At the end one more save
must reach every stream.
"""
import argparse
import http.client
import json
import os
import random
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True, help="ruk-kiosk executable (copied before the run)")
    p.add_argument("--duration", type=float, default=3600, help="seconds of traffic (default 3600)")
    p.add_argument("--rate", type=float, default=30, help="requests per second over all workers (default 30)")
    p.add_argument("--workers", type=int, default=3, help="request threads (default 3)")
    p.add_argument("--streams", type=int, default=100, help="open event streams (default 100)")
    p.add_argument("--interval", type=float, default=60, help="seconds between samples (default 60)")
    p.add_argument("--workdir", default=None, help="work directory (default: a new temporary one)")
    return p.parse_args()


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Sample:
    def __init__(self, pid):
        status = {}
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                status[key] = value.split()
        self.rss = int(status["VmRSS"][0])
        self.hwm = int(status["VmHWM"][0])
        self.threads = int(status["Threads"][0])
        self.fds = len(os.listdir(f"/proc/{pid}/fd"))


class Shared:
    """The last saved configuration, which the next save starts from."""

    def __init__(self):
        self._lock = threading.Lock()
        self.current = None

    def __enter__(self):
        self._lock.acquire()

    def __exit__(self, *exc):
        self._lock.release()


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.by_kind = {}
        self.errors = {}

    def add(self, kind, ok, why=""):
        with self.lock:
            self.by_kind[kind] = self.by_kind.get(kind, 0) + 1
            if not ok:
                key = f"{kind}: {why}"
                self.errors[key] = self.errors.get(key, 0) + 1

    def total(self):
        with self.lock:
            return sum(self.by_kind.values())


class Streams:
    """STREAMS event streams read by one thread; counts events and reopenings."""

    def __init__(self, port, count):
        self.port = port
        self.sel = selectors.DefaultSelector()
        self.events = 0
        self.reopened = 0
        self.buffers = {}
        self.lock = threading.Lock()
        self.stop = threading.Event()
        for _ in range(count):
            self.open()

    def open(self):
        s = socket.create_connection((HOST, self.port), timeout=10)
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: soak\r\n\r\n")
        s.setblocking(False)
        self.buffers[s] = bytearray()
        self.sel.register(s, selectors.EVENT_READ)

    def close(self, s):
        self.sel.unregister(s)
        del self.buffers[s]
        s.close()

    def run(self):
        while not self.stop.is_set():
            for key, _ in self.sel.select(timeout=0.5):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                with self.lock:
                    if not data:
                        self.close(s)
                        self.reopened += 1
                        try:
                            self.open()
                        except OSError:
                            pass
                        continue
                    buf = self.buffers[s]
                    # The previous tail is shorter than the word, so no event is counted twice.
                    self.events += (bytes(buf[-6:]) + data).count(b"event: ")
                    buf += data
                    # Keeps only the tail, enough to find a marker split across reads.
                    if len(buf) > 4096:
                        del buf[:-4096]

    def all_saw(self, marker):
        with self.lock:
            return len(self.buffers) > 0 and all(marker in b for b in self.buffers.values())

    def shutdown(self):
        self.stop.set()


def worker(port, deadline, interval, counters, asset_names, config_lock, stop):
    conn = None
    rng = random.Random()
    # (weight, kind); the request for each kind is built below.
    table = [(10, "save"), (6, "display"), (4, "sound"), (3, "open"), (20, "static"), (20, "asset"),
             (10, "qr"), (12, "read"), (5, "health")]
    kinds = [k for w, k in table for _ in range(w)]
    next_at = time.monotonic()
    while not stop.is_set() and time.monotonic() < deadline:
        next_at += interval * rng.uniform(0.5, 1.5)
        pause = next_at - time.monotonic()
        if pause > 0:
            stop.wait(pause)
        kind = rng.choice(kinds)
        method, body, headers = "GET", None, {}
        if kind == "save":
            with config_lock:
                cfg = config_lock.current
            cfg = dict(cfg)
            cfg["name"] = f"soak {rng.randrange(1 << 30)}"
            method, path, body = "PUT", "/api/config", json.dumps(cfg).encode()
            headers = {"Content-Type": "application/json"}
        elif kind == "display":
            method, path, body = "POST", rng.choice(["/api/display/info", "/api/display/refresh",
                                                      "/api/display/victory"]), b""
        elif kind == "sound":
            method, path, body = "POST", "/api/display/sound", json.dumps({"sound": rng.choice(
                ["victory", "alarm", "mock"])}).encode()
        elif kind == "open":
            method, path, body = "POST", "/api/display/open", json.dumps(
                {"url": f"https://soak.invalid/{rng.randrange(1000)}", "durationSeconds": 5}).encode()
        elif kind == "static":
            path = rng.choice(["/kiosk/view", "/favicon.ico", "/kiosk/admin", "/modules/missing.js"])
        elif kind == "asset":
            path = "/kiosk/assets/" + rng.choice(asset_names)
        elif kind == "qr":
            path = "/kiosk/admin-qr.png"
        elif kind == "read":
            path = rng.choice(["/api/config", "/api/bootstrap", "/api/version"])
        else:
            path = "/health"
        try:
            if conn is None:
                conn = http.client.HTTPConnection(HOST, port, timeout=30)
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            ok = resp.status < 500 and (resp.status < 400 or path == "/modules/missing.js")
            counters.add(kind, ok, f"status {resp.status}")
            if kind == "save" and resp.status == 200:
                with config_lock:
                    config_lock.current = json.loads(data)
            if resp.will_close:
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as e:
            counters.add(kind, False, type(e).__name__)
            if conn is not None:
                conn.close()
            conn = None
    if conn is not None:
        conn.close()


def main():
    args = parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.streams + 256)), hard))
    workdir = args.workdir or tempfile.mkdtemp(prefix="ruk-soak-")
    os.makedirs(workdir, exist_ok=True)
    binary = os.path.join(workdir, "ruk-kiosk")
    shutil.copy2(args.bin, binary)
    assets = os.path.join(workdir, "assets")
    os.makedirs(os.path.join(assets, "sounds"), exist_ok=True)
    asset_names = []
    for name, size in [("small.txt", 300), ("page.html", 20_000), ("sounds/big.wav", 1_000_000)]:
        with open(os.path.join(assets, name), "wb") as f:
            f.write(os.urandom(size))
        asset_names.append(name)

    port = free_port()
    log = open(os.path.join(workdir, "service.log"), "wb")
    env = dict(os.environ, HOME=os.path.join(workdir, "home"), XDG_CONFIG_HOME=os.path.join(workdir, "xdg"))
    env.pop("RUK_KIOSK_CONFIG", None)
    proc = subprocess.Popen([binary, f"-listen={HOST}:{port}", f"-config={workdir}/conf/config.json",
                             f"-asset-dir={assets}", "-update-on-start=false"],
                            cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    print(f"binary {binary} (copied from {args.bin}), pid {proc.pid}, port {port}, workdir {workdir}", flush=True)
    try:
        return soak(args, proc, port, asset_names)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        log.close()


def soak(args, proc, port, asset_names):
    deadline = time.monotonic() + 15
    while True:
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            break
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                print("service did not start", flush=True)
                return 1
            time.sleep(0.05)

    conn = http.client.HTTPConnection(HOST, port, timeout=10)
    conn.request("GET", "/api/config")
    config_lock = Shared()
    config_lock.current = json.loads(conn.getresponse().read())
    conn.close()

    start = Sample(proc.pid)
    streams = Streams(port, args.streams)
    counters = Counters()
    stop = threading.Event()
    t0 = time.monotonic()
    end_at = t0 + args.duration
    threads = [threading.Thread(target=streams.run, daemon=True)]
    per_worker = args.workers / args.rate
    threads += [threading.Thread(target=worker, args=(port, end_at, per_worker, counters, asset_names,
                                                      config_lock, stop), daemon=True)
                for _ in range(args.workers)]
    for t in threads:
        t.start()

    print(f"{'minute':>6} {'rss KiB':>8} {'hwm KiB':>8} {'fds':>5} {'threads':>7} {'requests':>9} "
          f"{'errors':>6} {'events':>8} {'reopened':>8}", flush=True)
    samples = [start]

    def report(label):
        s = Sample(proc.pid)
        samples.append(s)
        with counters.lock:
            errors = sum(counters.errors.values())
        print(f"{label:>6} {s.rss:>8} {s.hwm:>8} {s.fds:>5} {s.threads:>7} {counters.total():>9} "
              f"{errors:>6} {streams.events:>8} {streams.reopened:>8}", flush=True)

    report("start")
    minute = 0
    alive = True
    while time.monotonic() < end_at:
        time.sleep(max(0.0, min(args.interval * (minute + 1) + t0, end_at) - time.monotonic()))
        if proc.poll() is not None:
            print(f"service exited with {proc.returncode}", flush=True)
            alive = False
            break
        minute += 1
        report(str(minute))
    stop.set()
    for t in threads[1:]:
        t.join(timeout=60)

    # One last save must reach every open stream.
    reached = False
    if alive:
        marker = f"soak final {time.time()}"
        cfg = dict(config_lock.current, name=marker)
        conn = http.client.HTTPConnection(HOST, port, timeout=30)
        conn.request("PUT", "/api/config", body=json.dumps(cfg).encode(), headers={"Content-Type": "application/json"})
        status = conn.getresponse().status
        conn.close()
        deadline = time.monotonic() + 30
        while status == 200 and time.monotonic() < deadline and not reached:
            reached = streams.all_saw(marker.encode())
            time.sleep(0.1)
    end = Sample(proc.pid) if proc.poll() is None else samples[-1]
    streams.shutdown()
    threads[0].join(timeout=10)
    with streams.lock:
        for s in list(streams.buffers):
            streams.close(s)
    time.sleep(1)
    after_close = Sample(proc.pid) if proc.poll() is None else samples[-1]

    elapsed = time.monotonic() - t0
    rss = [s.rss for s in samples]
    fds = [s.fds for s in samples[1:]]  # samples[0] is before the streams were opened
    # Growth measured from the first full minute, when the streams and caches are warm.
    warm = samples[2] if len(samples) > 2 else samples[-1]
    print("\nsummary", flush=True)
    print(f"  duration {elapsed:.0f} s, requests {counters.total()} ({counters.total() / elapsed:.1f}/s), "
          f"stream events {streams.events}, streams reopened {streams.reopened}")
    print("  requests by kind: " + ", ".join(f"{k} {v}" for k, v in sorted(counters.by_kind.items())))
    print(f"  errors: {sum(counters.errors.values())}" +
          "".join(f"\n    {k}: {v}" for k, v in sorted(counters.errors.items())))
    print(f"  RSS KiB: start {start.rss}, after first minute {warm.rss}, end {end.rss}, max {max(rss)}; "
          f"growth after first minute {end.rss - warm.rss} KiB")
    print(f"  fds: before streams {start.fds}, with streams start {fds[0] if fds else '-'}, end {end.fds}, "
          f"max {max(fds) if fds else '-'}, after the streams closed {after_close.fds}")
    print(f"  threads: end {end.threads}")
    print(f"  last save reached every stream: {'yes' if reached else 'NO'}")
    print(f"  service alive at the end: {'yes' if alive and proc.poll() is None else 'NO'}", flush=True)
    return 0 if alive and reached else 1


if __name__ == "__main__":
    sys.exit(main())
