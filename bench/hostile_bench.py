#!/usr/bin/env python3
"""Large files and hostile load, measured from outside against one or more release
binaries (the tree before and after a change) and nginx in the same run.

    bench/hostile_bench.py BINARY [BINARY ...]

Large files: 10 concurrent downloads of a 100 MiB asset (wrk, 10 connections, 8 s):
throughput beside nginx (one worker, sendfile) serving the same file, and the peak
growth of resident memory. Attacks: slowhttptest with 1,000 connections for 10 s each
(slow headers, slow body with a 1 MiB - 1 length, slow read and range attack on a 50 MiB
asset) while /health is probed every second from 127.0.0.2 (the tool connects from
127.0.0.1); 200 connections that send 1 MiB - 1 of a 1 MiB body and stall; 1,000 idle
connections from 127.0.0.2 while 127.0.0.1 is probed. Each binary runs with its default
flags. Loopback only; every step is bounded.
"""

import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1024 * 1024
HOST = "127.0.0.1"


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def get_health(port, source=None, timeout=5.0):
    """Seconds one GET /health on a fresh connection took, or None when it failed."""
    started = time.monotonic()
    try:
        with socket.create_connection((HOST, port), timeout=timeout,
                                      source_address=(source, 0) if source else None) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        return time.monotonic() - started if data.startswith(b"HTTP/1.1 200") else None
    except OSError:
        return None


class Sampler(threading.Thread):
    """Peak resident memory of pid, and optionally one /health probe a second."""

    def __init__(self, pid, port=None, source=None):
        super().__init__(daemon=True)
        self.pid, self.port, self.source = pid, port, source
        self.peak = rss_kib(pid)
        self.probes = []
        self.stopped = threading.Event()

    def run(self):
        next_probe = time.monotonic() + 1.0
        while not self.stopped.wait(0.05):
            self.peak = max(self.peak, rss_kib(self.pid))
            if self.port and time.monotonic() >= next_probe:
                next_probe += 1.0
                self.probes.append(get_health(self.port, self.source))

    def stop(self):
        self.stopped.set()
        self.join()


class Kiosk:
    def __init__(self, binary, work, assets):
        self.port = free_port()
        conf = tempfile.mkdtemp(dir=work)
        self.proc = subprocess.Popen([binary, f"-listen={HOST}:{self.port}", f"-config={conf}/config.json",
                                      "-update-on-start=false", f"-asset-dir={assets}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)
        self.pid = self.proc.pid

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


class Nginx:
    def __init__(self, work, assets):
        self.port = free_port()
        d = os.path.join(work, "nginx")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(f"""worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path {d};
  server {{
    listen {HOST}:{self.port};
    location /kiosk/assets/ {{ alias {assets}/; }}
  }}
}}
""")
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-c", f"{d}/nginx.conf", "-p", d])
        wait_port(self.port)
        self.pid = int(subprocess.check_output(["pgrep", "-P", str(self.proc.pid)]).split()[0])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


def downloads(server):
    """Ten concurrent downloads of the 100 MiB asset for 8 s: MiB/s and peak RSS growth."""
    base = rss_kib(server.pid)
    sampler = Sampler(server.pid)
    sampler.start()
    out = subprocess.run(["wrk", "-t2", "-c10", "-d8s", "--timeout", "30s",
                          f"http://{HOST}:{server.port}/kiosk/assets/video.bin"],
                         capture_output=True, text=True, timeout=60).stdout
    sampler.stop()
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError(f"downloads failed:\n{out}")
    m = re.search(r"Transfer/sec:\s+([\d.]+)([KMG]B)", out)
    scale = {"KB": 1 / 1024, "MB": 1, "GB": 1024}[m.group(2)]
    return float(m.group(1)) * scale, (sampler.peak - base) / 1024


def attack(binary, work, assets, mode_args, path):
    k = Kiosk(binary, work, assets)
    try:
        base_rss, base_fds = rss_kib(k.pid), fds(k.pid)
        sampler = Sampler(k.pid, k.port, source="127.0.0.2")
        sampler.start()
        subprocess.run(["slowhttptest", *mode_args, "-c", "1000", "-r", "250", "-l", "10",
                        "-u", f"http://{HOST}:{k.port}{path}"], capture_output=True, timeout=120)
        sampler.stop()
        time.sleep(3)  # the tool's connections close
        ok = [p for p in sampler.probes if p is not None]
        return {"probes": f"{len(ok)}/{len(sampler.probes)}",
                "late": sum(1 for p in ok if p > 0.5),
                "max ms": f"{max(ok) * 1000:.0f}" if ok else "-",
                "RSS growth MiB": f"{(sampler.peak - base_rss) / 1024:.1f}",
                "fds after": f"{fds(k.pid) - base_fds:+d}"}
    finally:
        k.stop()


def stalled_bodies(binary, work, assets):
    k = Kiosk(binary, work, assets)
    socks = []
    try:
        base = rss_kib(k.pid)
        head = b"PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % MIB
        for _ in range(200):
            s = socket.create_connection((HOST, k.port), timeout=2)
            socks.append(s)
            try:
                s.sendall(head + b" " * (MIB - 1))
            except OSError:
                pass  # refused before the body was all sent
        time.sleep(2)
        busy = 0
        for s in socks:
            s.setblocking(False)
            try:
                busy += s.recv(64).startswith(b"HTTP/1.1 503")
            except OSError:
                pass
        return {"held MiB": f"{(rss_kib(k.pid) - base) / 1024:.1f}", "503 replies": busy}
    finally:
        for s in socks:
            s.close()
        k.stop()


def address_cap(binary, work, assets):
    k = Kiosk(binary, work, assets)
    socks = []
    try:
        base = fds(k.pid)
        for _ in range(1000):
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.settimeout(2)
            s.connect((HOST, k.port))
            socks.append(s)
        time.sleep(2)
        probes = [get_health(k.port) for _ in range(5)]
        ok = [p for p in probes if p is not None]
        return {"connections held": fds(k.pid) - base, "loopback probes": f"{len(ok)}/5",
                "max ms": f"{max(ok) * 1000:.0f}" if ok else "-"}
    finally:
        for s in socks:
            s.close()
        k.stop()


def main():
    binaries = sys.argv[1:]
    if not binaries:
        sys.exit(__doc__)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(8192, hard), hard))
    work = tempfile.mkdtemp(prefix="ruk-hostile-bench-")
    os.chmod(work, 0o755)  # nginx's worker runs as another user
    try:
        assets = os.path.join(work, "assets")
        os.makedirs(assets)
        chunk = os.urandom(MIB)
        with open(os.path.join(assets, "video.bin"), "wb") as f:
            for _ in range(100):
                f.write(chunk)
        with open(os.path.join(assets, "big.bin"), "wb") as f:
            for _ in range(50):
                f.write(chunk)

        print("## 10 concurrent downloads of a 100 MiB asset (wrk -c10, 8 s)")
        nginx = Nginx(work, assets)
        results = []
        for name, start in [("nginx", lambda: nginx)] + [(b, lambda b=b: Kiosk(b, work, assets)) for b in binaries]:
            server = start()
            results.append((name, *downloads(server)))
            if server is not nginx:
                server.stop()
        nginx.stop()
        ref = results[0][1]
        for name, mibs, growth in results:
            print(f"{name}: {mibs:,.0f} MiB/s ({mibs / ref:.2f}x nginx), peak RSS growth {growth:.1f} MiB")

        cases = [
            ("slow headers (-H)", ["-H", "-i", "1", "-x", "24"], "/health"),
            ("slow body (-B, 1 MiB - 1)", ["-B", "-t", "PUT", "-i", "1", "-x", "24", "-s", str(MIB - 1)], "/api/config"),
            ("slow read (-X), 50 MiB asset", ["-X", "-w", "512", "-y", "1024", "-n", "1", "-z", "32", "-k", "1"],
             "/kiosk/assets/big.bin"),
            ("range attack (-R), 50 MiB asset", ["-R", "-t", "GET", "-a", "5", "-b", "2000"], "/kiosk/assets/big.bin"),
        ]
        for b in binaries:
            print(f"\n## {b}")
            for name, args, path in cases:
                print(f"{name}: {attack(b, work, assets, args, path)}")
            print(f"200 stalled bodies of 1 MiB - 1: {stalled_bodies(b, work, assets)}")
            print(f"1,000 idle connections from 127.0.0.2: {address_cap(b, work, assets)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
