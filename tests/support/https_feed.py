#!/usr/bin/env python3
"""A local HTTPS update feed for tests.

Serves the files of a directory over TLS on 127.0.0.1 (port chosen by the system and
printed as the first line of standard output), and appends the path of every request
to a log file, one per line, before answering it. Some paths can be given another
answer: a status code, a redirect, no answer at all (a stall), or the first half of the
file under its full announced length, then the close (a truncation).

The certificate comes from --tls-dir, which holds a test authority (ca.pem) and a
server certificate for 127.0.0.1 signed by it; they are made there with the openssl
tool when missing. Clients trust ca.pem.

    https_feed.py --root DIR --log FILE --tls-dir DIR
                  [--status PATH=CODE] [--redirect PATH=URL] [--stall PATH] [--truncate PATH]

PATH is matched against the request path without its query. In a redirect URL,
"{port}" stands for the feed's own port. Only standard library modules are used.
"""

import argparse
import http.server
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

STALL_LIMIT = 120.0  # a stalled request is never answered; the thread ends by then anyway
SOCKET_TIMEOUT = 30.0


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)


def make_certificates(tls_dir):
    """A test authority and a certificate for 127.0.0.1 issued by it, made once per directory."""
    os.makedirs(tls_dir, exist_ok=True)
    names = ["ca.pem", "server.pem", "server.key"]
    if all(os.path.exists(os.path.join(tls_dir, n)) for n in names):
        return
    with open(os.path.join(tls_dir, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.tmp", "-days", "2",
            "-subj", "/CN=ruk test authority",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=tls_dir)
    openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1", cwd=tls_dir)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.tmp", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=tls_dir)
    # ca.pem last: its presence means the set is complete.
    os.replace(os.path.join(tls_dir, "ca.tmp"), os.path.join(tls_dir, "ca.pem"))


def pairs(values, what):
    out = {}
    for v in values:
        path, sep, answer = v.partition("=")
        if not sep or not path.startswith("/"):
            sys.exit(f"https_feed: bad {what} {v!r}, want /path=value")
        out[path] = answer
    return out


class Handler(http.server.SimpleHTTPRequestHandler):
    def version_string(self):
        return "feed"

    def log_message(self, fmt, *args):
        pass  # requests go to the request log only

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def do_GET(self):
        feed = self.server
        with feed.log_lock, open(feed.log_path, "a") as log:
            log.write(self.path + "\n")
        path = self.path.split("?", 1)[0]
        if path in feed.stall:
            # Holds the request open until the client leaves or the limit passes.
            self.connection.settimeout(0.2)
            deadline = time.monotonic() + STALL_LIMIT
            while time.monotonic() < deadline:
                try:
                    if not self.connection.recv(1):
                        break
                except (socket.timeout, ssl.SSLWantReadError):
                    continue
                except OSError:
                    break
            self.close_connection = True
            return
        if path in feed.truncate:
            with open(self.translate_path(path), "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if path in feed.redirect:
            self.send_response(302)
            self.send_header("Location", feed.redirect[path].replace("{port}", str(feed.server_address[1])))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path in feed.status:
            self.send_error(int(feed.status[path]))
            return
        super().do_GET()


class Feed(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so a slow or refusing client
        # never holds up the others.
        request.settimeout(SOCKET_TIMEOUT)
        try:
            tls = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def main():
    p = argparse.ArgumentParser(description="local HTTPS update feed for tests")
    p.add_argument("--root", required=True, help="directory whose files are served")
    p.add_argument("--log", required=True, help="file that receives each request path")
    p.add_argument("--tls-dir", required=True, help="directory of ca.pem, server.pem, server.key")
    p.add_argument("--status", action="append", default=[], metavar="PATH=CODE")
    p.add_argument("--redirect", action="append", default=[], metavar="PATH=URL")
    p.add_argument("--stall", action="append", default=[], metavar="PATH")
    p.add_argument("--truncate", action="append", default=[], metavar="PATH")
    args = p.parse_args()

    make_certificates(args.tls_dir)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(args.tls_dir, "server.pem"), os.path.join(args.tls_dir, "server.key"))

    root = os.path.abspath(args.root)
    open(args.log, "a").close()

    class RootHandler(Handler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=root, **kw)

    feed = Feed(("127.0.0.1", 0), RootHandler)
    feed.tls = tls
    feed.log_path = args.log
    feed.log_lock = threading.Lock()
    feed.status = pairs(args.status, "status")
    feed.redirect = pairs(args.redirect, "redirect")
    feed.stall = set(args.stall)
    feed.truncate = set(args.truncate)

    # A test that dies without stopping the feed must not leave it running.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()

    print(feed.server_address[1], flush=True)
    try:
        feed.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
