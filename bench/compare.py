#!/usr/bin/env python3
"""Measures ruk-kiosk beside the two reference servers in one run and prints the table of
the leanness goals with ratios, plus large-file downloads against nginx.

    bench/compare.py                         # the release build of this tree
    bench/compare.py --before OLD/ruk-kiosk  # and an older executable, in the same run
    bench/compare.py --quick                 # a short smoke run

The references live in ../shared/bench-anchors (beside this checkout, or --anchors DIR):
the Go net/http service (built here with Debian's golang-go) and nginx with one worker. Their
harness (bench.sh) measures every server the same way: idle memory, exec to the first 200,
wrk on GET /health, 1,000 event streams. Then each server is started once more with a large
asset, downloaded by several curl processes at once. Loopback only; every phase is bounded.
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

def harness_run(o, name, cmd, extra=()):
    argv = [os.path.join(o.anchors, "bench.sh"), "--name", name, "--label", "compare", "--fresh",
            "--results", o.results, "--sseclient", o.sseclient, "--cmd", cmd, *extra]
    if o.quick:
        argv.append("--quick")
    log("%s: the harness's phases (idle, wrk, event streams, start-up)" % name)
    with open(os.path.join(o.out, "%s.log" % name), "w") as logf:
        rc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=logf).returncode
    if rc != 0:
        die("the harness failed for %s (exit %d); see %s" % (name, rc, logf.name))
    with open(os.path.join(o.results, "%s.json" % name)) as f:
        return json.load(f)["runs"][-1]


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


def table(o, runs, large):
    product = [n for n in runs if n.startswith("ruk-kiosk")]
    go, nginx = runs["go-ref"], runs["nginx"]
    streams = 100 if o.quick else 1000
    mib = lambda kib: None if kib is None else kib / 1024.0

    def idle(r):
        m = r.get("idle_mem", {})
        return "%s / %s" % (num(mib(m.get("rss_kib"))), num(mib(m.get("pss_kib"))))

    rows = []
    head = ["figure"] + product + ["Go reference", "nginx", "goal (same run)"]
    rows.append(["idle RSS / PSS (MiB)"] + [idle(runs[n]) for n in product] + [idle(go), idle(nginx),
                "RSS at most half of Go's"])
    rows.append(["  RSS as a share of Go's"] + [num(ratio(runs[n]["idle_mem"]["rss_kib"], go["idle_mem"]["rss_kib"]), "%.2fx")
                                              for n in product] + ["1", "", "at most 0.5x"])
    start = lambda r: r.get("startup", {}).get("first_200_ms_median")
    rows.append(["exec to first 200 on /health (ms)"] + [num(start(runs[n]), "%.1f") for n in product] +
                [num(start(go)), num(start(nginx)), "at most Go's"])
    rows.append(["  as a share of Go's"] + [num(ratio(start(runs[n]), start(go)), "%.2fx") for n in product] +
                ["1", "", "at most 1x"])
    rps = lambda r: wrk64(r).get("rps")
    rows.append(["GET /health at 64 connections (req/s)"] +
                ["%s (%sx nginx)" % (num(rps(runs[n]), "%.0f"), num(ratio(rps(runs[n]), rps(nginx)), "%.2f")) for n in product] +
                ["%s (%sx nginx)" % (num(rps(go), "%.0f"), num(ratio(rps(go), rps(nginx)), "%.2f")), num(rps(nginx), "%.0f"),
                 "at least nginx's"])
    cpu = lambda r: wrk64(r).get("server_cpu_us_per_req")
    rows.append(["server CPU per request (µs)"] + ["%s (%sx nginx)" % (num(cpu(runs[n])), num(ratio(cpu(runs[n]), cpu(nginx)), "%.2f"))
                                                   for n in product] + [num(cpu(go)), num(cpu(nginx)), "at most nginx's"])
    last = lambda r: sse(r, streams).get("last_ms_median")
    rows.append(["%d streams: PUT to last stream has the event (ms)" % streams] +
                ["%s (%sx Go)" % (num(last(runs[n])), num(ratio(last(runs[n]), last(go)), "%.2f")) for n in product] +
                [num(last(go)), "–", "at most 0.7x Go's"])
    per = lambda r: sse(r, streams).get("per_stream_rss_kib")
    rows.append(["%d streams: memory per stream (KiB)" % streams] + [num(per(runs[n])) for n in product] +
                [num(per(go)), "–", "at most 8"])
    if large:
        ng = large["nginx"]
        label = "%d downloads of %d MiB: RSS growth (MiB)" % (o.downloads, o.large_mib)
        rows.append([label] + [num(large[n]["growth_mib"]) for n in product] + ["–", num(ng["growth_mib"]), "at most 2"])
        rows.append(["  throughput (MiB/s)"] +
                    ["%s (%sx nginx)" % (num(large[n]["mib_per_s"], "%.0f"), num(ratio(large[n]["mib_per_s"], ng["mib_per_s"]), "%.2f"))
                     for n in product] + ["–", num(ng["mib_per_s"], "%.0f"), "at least 0.9x nginx"])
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

    products = [("ruk-kiosk", os.path.abspath(o.after))]
    if o.before:
        products.append(("ruk-kiosk-" + o.before_name, os.path.abspath(o.before)))
    runs = {}
    for name, binary in products:
        runs[name] = harness_run(o, name, "%s -listen 127.0.0.1:PORT -config TMP/config.json -update-on-start=false" % binary)
    runs["go-ref"] = harness_run(o, "go-ref", gobin + " -listen 127.0.0.1:PORT -config TMP/config.json")
    runs["nginx"] = harness_run(o, "nginx", "/usr/sbin/nginx -e TMP/nginx-error.log -p TMP/ -c TMP/nginx.conf",
                                ["--template", "{HERE}/nginx/nginx.conf.in:nginx.conf"])
    large = None if o.skip_large else large_files(o, products)

    machine = "%s, %d cores, %s" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(),
                                     os.uname().release)
    text = table(o, runs, large)
    with open(os.path.join(o.out, "table.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(o.out, "large-files.json"), "w") as f:
        json.dump(large, f, indent=1)
    print("Run of %s; raw results in %s\n" % (machine, o.out))
    print(text)


if __name__ == "__main__":
    main()
