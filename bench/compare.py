#!/usr/bin/env python3
"""Measures ruk-kiosk beside the two reference servers in one run and prints the table of
the leanness goals with ratios, plus large-file downloads against nginx.

    bench/compare.py                         # the release build of this tree
    bench/compare.py --before OLD/ruk-kiosk  # and an older executable, in the same run
    bench/compare.py --quick                 # a short smoke run

The references live in ../shared/bench-anchors (beside this checkout, or --anchors DIR):
the Go net/http service (built here with Debian's golang-go) and nginx with one worker. Their
harness (bench.sh) measures every server the same way: idle memory, exec to the first 200,
wrk on GET /health, 1,000 event streams. It passes over all servers --rounds times (3),
every other round in reverse order, and each cell is the median of the rounds: single wrk
runs on two shared cores swing by a third. A send-only C server (bench/fanout_floor.c) runs
the event phase beside them, to show what one thread that only sends gets on this machine. Then each server is started once more with a large asset, downloaded by several curl
processes at once. Loopback only; every phase is bounded.
Not part of scripts/test: the figures are comparisons on a shared machine, not checks.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = "127.0.0.1"


def log(text):
    print("[compare %s] %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr, flush=True)


def die(text):
    print("bench/compare.py: " + text, file=sys.stderr)
    sys.exit(2)


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- the harness runs

def harness_run(o, name, cmd, rnd, extra=()):
    """One pass of the harness over one server; returns its raw figures."""
    label = "round-%d" % rnd
    argv = [os.path.join(o.anchors, "bench.sh"), "--name", name, "--label", label,
            "--results", o.results, "--sseclient", o.sseclient, "--cmd", cmd, *extra]
    if rnd == 0:
        argv.append("--fresh")
    if o.quick:
        argv.append("--quick")
    log("%s, round %d of %d: the harness's phases" % (name, rnd + 1, o.rounds))
    with open(os.path.join(o.out, "%s.log" % name), "a") as logf:
        rc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=logf).returncode
    if rc != 0:
        die("the harness failed for %s (exit %d); see %s" % (name, rc, logf.name))
    with open(os.path.join(o.results, "%s.json" % name)) as f:
        return next(r for r in json.load(f)["runs"] if r.get("label") == label)


# ---------------------------------------------------------------- large files

def tree_pids(root):
    """root and its descendants, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def tree_rss_kib(root):
    total = 0
    for pid in tree_pids(root):
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def wait_port(port, proc, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection((HOST, port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


NGINX_FILES = """worker_processes 1;
daemon off;
master_process on;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path {tmp}/client_body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    server {{
        listen {host}:{port};
        location /kiosk/assets/ {{ alias {assets}/; }}
    }}
}}
"""


def downloads(o, name, argv, port, size):
    """Starts a server, lets o.downloads curl processes fetch the large asset at once and
    returns RSS before and at its highest (KiB, whole process tree) and the throughput."""
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        if not wait_port(port, proc):
            die("%s did not start for the large-file downloads" % name)
        time.sleep(1.0)
        before = tree_rss_kib(proc.pid)
        peak = [before]
        stop = threading.Event()

        def sample():
            while not stop.wait(0.05):
                peak[0] = max(peak[0], tree_rss_kib(proc.pid))

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        url = "http://%s:%d/kiosk/assets/large.bin" % (HOST, port)
        start = time.monotonic()
        clients = [subprocess.Popen(["curl", "-sS", "--max-time", "300", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", url],
                                    stdout=subprocess.PIPE, text=True) for _ in range(o.downloads)]
        outputs = [c.communicate()[0].strip() for c in clients]
        seconds = time.monotonic() - start
        stop.set()
        sampler.join()
        peak[0] = max(peak[0], tree_rss_kib(proc.pid))
        bad = [x for x in outputs if x != "200 %d" % size]
        if bad:
            die("%s: downloads of the large asset failed: %s" % (name, bad[:3]))
        return {"rss_before_kib": before, "rss_peak_kib": peak[0], "growth_mib": (peak[0] - before) / 1024.0,
                "seconds": seconds, "mib_per_s": o.downloads * size / (1 << 20) / seconds}
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def large_files(o, products):
    work = tempfile.mkdtemp(prefix="ruk-compare-large-", dir=o.out)
    assets = os.path.join(work, "assets")
    os.makedirs(assets)
    # nginx's worker runs as another user when started as root: it must reach the file.
    for d in (o.out, work, assets):
        os.chmod(d, 0o755)
    size = o.large_mib << 20
    block = os.urandom(1 << 20)
    with open(os.path.join(assets, "large.bin"), "wb") as f:
        for _ in range(o.large_mib):
            f.write(block)
    os.chmod(os.path.join(assets, "large.bin"), 0o644)
    out = {}
    for name, binary in products:
        port = free_port()
        config = os.path.join(work, name + ".config.json")
        shutil.copyfile(os.path.join(o.anchors, "config.seed.json"), config)
        log("%s: %d downloads of a %d MiB asset at once" % (name, o.downloads, o.large_mib))
        out[name] = downloads(o, name, [binary, "-listen", "%s:%d" % (HOST, port), "-config", config,
                                        "-asset-dir", assets, "-update-on-start=false"], port, size)
    port = free_port()
    tmp = os.path.join(work, "nginx")
    os.makedirs(tmp)
    with open(os.path.join(tmp, "nginx.conf"), "w") as f:
        f.write(NGINX_FILES.format(tmp=tmp, host=HOST, port=port, assets=assets))
    log("nginx: %d downloads of a %d MiB asset at once" % (o.downloads, o.large_mib))
    out["nginx"] = downloads(o, "nginx", ["/usr/sbin/nginx", "-e", tmp + "/nginx-error.log", "-p", tmp + "/",
                                          "-c", tmp + "/nginx.conf"], port, size)
    os.remove(os.path.join(assets, "large.bin"))
    return out


# ---------------------------------------------------------------- the table

def wrk64(run):
    return next((w for w in run.get("wrk", []) if w.get("connections") == 64), {})


def sse(run, n):
    return next((s for s in run.get("sse", []) if s.get("streams") == n), {})


def num(v, fmt="%.1f"):
    return "–" if v is None else fmt % v


def ratio(a, b):
    return None if a is None or not b else a / b


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def table(o, runs, large):
    """runs: server name -> its rounds' raw figures, in round order. A cell is the median
    over the rounds; a ratio is the median of the rounds' own ratios, each taken from
    runs of the same round."""
    product = [n for n in runs if n.startswith("ruk-kiosk")]
    streams = 100 if o.quick else 1000
    floor = "floor" in runs

    def value(name, get):
        return median(get(r) for r in runs[name])

    def share(name, ref, get):
        pairs = zip(runs[name], runs[ref])
        return median(None if get(a) is None or not get(b) else get(a) / get(b) for a, b in pairs)

    def cell(name, get, ref=None, fmt="%.1f", unit=None):
        text = num(value(name, get), fmt)
        if ref:
            text += " (%s %s)" % (num(share(name, ref, get), "%.2fx"), unit)
        return text

    rss = lambda r: r.get("idle_mem", {}).get("rss_kib")
    pss = lambda r: r.get("idle_mem", {}).get("pss_kib")
    start = lambda r: r.get("startup", {}).get("first_200_ms_median")
    rps = lambda r: wrk64(r).get("rps")
    cpu = lambda r: wrk64(r).get("server_cpu_us_per_req")
    last = lambda r: sse(r, streams).get("last_ms_median")
    per = lambda r: sse(r, streams).get("per_stream_rss_kib")
    mib = lambda get: (lambda r: None if get(r) is None else get(r) / 1024.0)
    others = lambda cells: cells + (["–"] if floor else [])

    rows = []
    head = ["figure"] + product + ["Go reference", "nginx"] + (["send-only floor"] if floor else []) + ["goal (same run)"]
    idle = lambda n: "%s / %s" % (num(value(n, mib(rss))), num(value(n, mib(pss))))
    rows.append(["idle RSS / PSS (MiB)"] + [idle(n) for n in product] + others([idle("go-ref"), idle("nginx")]) +
                ["RSS at most half of Go's"])
    rows.append(["  RSS as a share of Go's"] + [num(share(n, "go-ref", rss), "%.2fx") for n in product] + others(["1", ""]) +
                ["at most 0.5x"])
    rows.append(["exec to first 200 on /health (ms)"] + [cell(n, start, "go-ref", unit="Go") for n in product] +
                others([cell("go-ref", start), cell("nginx", start)]) + ["at most Go's"])
    rows.append(["GET /health at 64 connections (req/s)"] + [cell(n, rps, "nginx", "%.0f", "nginx") for n in product] +
                others([cell("go-ref", rps, "nginx", "%.0f", "nginx"), cell("nginx", rps, fmt="%.0f")]) + ["at least nginx's"])
    rows.append(["server CPU per request (µs)"] + [cell(n, cpu, "nginx", unit="nginx") for n in product] +
                others([cell("go-ref", cpu), cell("nginx", cpu)]) + ["at most nginx's"])
    rows.append(["%d streams: PUT to last stream has the event (ms)" % streams] +
                [cell(n, last, "go-ref", unit="Go") for n in product] + [cell("go-ref", last), "–"] +
                ([cell("floor", last, "go-ref", unit="Go")] if floor else []) + ["at most 0.7x Go's"])
    rows.append(["%d streams: memory per stream (KiB)" % streams] + [cell(n, per) for n in product] +
                others([cell("go-ref", per), "–"]) + ["at most 8"])
    if large:
        ng = large["nginx"]
        label = "%d downloads of %d MiB: RSS growth (MiB)" % (o.downloads, o.large_mib)
        rows.append([label] + [num(large[n]["growth_mib"]) for n in product] + others(["–", num(ng["growth_mib"])]) +
                    ["at most 2"])
        rows.append(["  throughput (MiB/s)"] +
                    ["%s (%sx nginx)" % (num(large[n]["mib_per_s"], "%.0f"), num(ratio(large[n]["mib_per_s"], ng["mib_per_s"]), "%.2f"))
                     for n in product] + others(["–", num(ng["mib_per_s"], "%.0f")]) + ["at least 0.9x nginx"])
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--after", default=os.path.join(ROOT, "build/release/cmd/ruk-kiosk/ruk-kiosk"),
                    help="the executable to measure (default: this tree's release build, built when missing)")
    ap.add_argument("--before", help="an older executable measured in the same run")
    ap.add_argument("--before-name", default="before", help="its column's name")
    ap.add_argument("--anchors", default=os.path.join(ROOT, "..", "shared", "bench-anchors"),
                    help="the reference servers and their harness")
    ap.add_argument("--out", help="where logs and raw results go (default: a new temporary directory)")
    ap.add_argument("--quick", action="store_true", help="short phases, 100 streams, a 20 MiB asset")
    ap.add_argument("--large-mib", type=int, default=100)
    ap.add_argument("--downloads", type=int, default=10)
    ap.add_argument("--skip-large", action="store_true")
    ap.add_argument("--rounds", type=int, default=3,
                    help="passes of the harness over every server, alternating the order; cells are medians (default 3)")
    ap.add_argument("--no-floor", dest="floor", action="store_false",
                    help="leave out the one-thread send-only server run beside the others in the event phase")
    o = ap.parse_args()

    o.anchors = os.path.abspath(o.anchors)
    if not os.path.isfile(os.path.join(o.anchors, "bench.sh")):
        die("the reference servers are missing: no %s/bench.sh. They live in ../shared/bench-anchors "
            "beside the checkout; pass --anchors DIR to use another copy." % o.anchors)
    missing = [pkg for tool, pkg in (("go", "golang-go"), ("wrk", "wrk"), ("curl", "curl")) if not shutil.which(tool)]
    if not os.access("/usr/sbin/nginx", os.X_OK):
        missing.append("nginx-light")
    if missing:
        die("missing tools; install them with: apt-get install -y " + " ".join(missing))
    if o.quick and o.large_mib == 100:
        o.large_mib = 20
    if o.quick:
        o.rounds = 1
    if o.rounds < 1:
        die("--rounds must be at least 1")
    if o.floor and not shutil.which("cc"):
        log("no C compiler: the send-only floor is left out")
        o.floor = False
    if not os.access(o.after, os.X_OK):
        log("building the release executable")
        subprocess.run([os.path.join(ROOT, "scripts/build"), "release"], check=True, stdout=subprocess.DEVNULL)
    o.out = os.path.abspath(o.out or tempfile.mkdtemp(prefix="ruk-compare-"))
    o.results = os.path.join(o.out, "results")
    os.makedirs(o.results, exist_ok=True)

    log("building the Go reference and the event stream client into %s" % o.out)
    gobin = os.path.join(o.out, "go-ref")
    o.sseclient = os.path.join(o.out, "sseclient")
    for target, pkg in ((gobin, "./go-ref"), (o.sseclient, "./sseclient")):
        subprocess.run(["go", "build", "-o", target, pkg], cwd=o.anchors, check=True)
    floor = os.path.join(o.out, "fanout-floor")
    if o.floor:
        subprocess.run(["cc", "-O2", "-o", floor, os.path.join(ROOT, "bench", "fanout_floor.c")], check=True)

    products = [("ruk-kiosk", os.path.abspath(o.after))]
    if o.before:
        products.append(("ruk-kiosk-" + o.before_name, os.path.abspath(o.before)))
    servers = [(name, "%s -listen 127.0.0.1:PORT -config TMP/config.json -update-on-start=false" % binary, ())
               for name, binary in products]
    servers.append(("go-ref", gobin + " -listen 127.0.0.1:PORT -config TMP/config.json", ()))
    servers.append(("nginx", "/usr/sbin/nginx -e TMP/nginx-error.log -p TMP/ -c TMP/nginx.conf",
                    ("--template", "{HERE}/nginx/nginx.conf.in:nginx.conf")))
    if o.floor:
        # The event phase only: its other replies are no server's to compare with.
        servers.append(("floor", floor + " PORT TMP/config.json", ("--phases", "sse")))
    runs = {name: [] for name, _, _ in servers}
    for rnd in range(o.rounds):
        # Every other round in reverse order, so that a drift of the machine over the run
        # does not always favour the same server.
        for name, cmd, extra in (servers if rnd % 2 == 0 else servers[::-1]):
            runs[name].append(harness_run(o, name, cmd, rnd, extra))
    large = None if o.skip_large else large_files(o, products)

    machine = "%s, %d cores, %s" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(),
                                     os.uname().release)
    text = table(o, runs, large)
    with open(os.path.join(o.out, "table.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(o.out, "large-files.json"), "w") as f:
        json.dump(large, f, indent=1)
    print("Run of %s, %d round(s); raw results in %s\n" % (machine, o.rounds, o.out))
    print(text)


if __name__ == "__main__":
    main()
