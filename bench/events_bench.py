"""Opens many event streams on a running ruk-kiosk, saves the configuration once and
times until the last stream has received the new "config" event. Reports memory per
stream and the thread count. Loopback only; every wait is bounded.

    python3 bench/events_bench.py PID PORT [STREAMS]
"""
import json
import os
import resource
import selectors
import socket
import sys
import time

pid, port = int(sys.argv[1]), int(sys.argv[2])
count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 64)), hard))


def status(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def pss():
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def request(method, path, body=b""):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        head = f"{method} {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\nContent-Length: {len(body)}\r\n\r\n"
        s.sendall(head.encode() + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.split(b"\r\n\r\n", 1)[1]


rss_before, pss_before = status("VmRSS"), pss()
sel = selectors.DefaultSelector()
streams = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: bench\r\n\r\n")
    streams.append(s)
# Read each stream's headers and first event before the save.
for s in streams:
    got = b""
    deadline = time.monotonic() + 10
    while b"event: config" not in got or not got.endswith(b"\n\n\r\n"):
        got += s.recv(65536)
        if time.monotonic() > deadline:
            sys.exit("stream did not start")
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, bytearray())
time.sleep(0.5)
rss_open, pss_open = status("VmRSS"), pss()

cfg = json.loads(request("GET", "/api/config"))
cfg["name"] = "bench %d" % time.time()
body = json.dumps(cfg).encode()
def runtime_ns():
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


cpu_before = runtime_ns()
start = time.perf_counter()
request("PUT", "/api/config", body)
reply_ms = (time.perf_counter() - start) * 1000
pending = set(streams)
marker = cfg["name"].encode()
deadline = time.monotonic() + 10
while pending and time.monotonic() < deadline:
    for key, _ in sel.select(timeout=1):
        buf = key.data
        try:
            buf += key.fileobj.recv(65536)
        except BlockingIOError:
            continue
        if marker in buf and key.fileobj in pending:
            pending.discard(key.fileobj)
last_ms = (time.perf_counter() - start) * 1000
server_cpu_ms = (runtime_ns() - cpu_before) / 1e6
threads = status("Threads")
for s in streams:
    s.close()

print(f"streams: {count}, reached: {count - len(pending)}")
print(f"PUT reply: {reply_ms:.1f} ms; last stream received the config: {last_ms:.1f} ms (budget 25 ms)")
print(f"service CPU for the save and the 1,000 events: {server_cpu_ms:.1f} ms")
print(f"RSS before {rss_before} KiB, with streams {rss_open} KiB: {(rss_open - rss_before) * 1024 / count:.0f} bytes per stream (budget 8192)")
print(f"Pss before {pss_before} KiB, with streams {pss_open} KiB")
print(f"threads: {threads}")
