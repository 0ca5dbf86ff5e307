"""Shared helpers for the end-to-end tests: run the built executable on a loopback port."""

import http.client
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import time

BIN = os.environ["RUK_KIOSK_BIN"]
VERSION = os.environ["RUK_KIOSK_VERSION"]

HOST = "127.0.0.1"
START_TIMEOUT = 15.0  # the sanitizer build starts slower than a release build
EXIT_TIMEOUT = 15.0

# "YYYY/MM/DD HH:MM:SS " in front of every log line.
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "

FLAG_HELP = {
    "listen": "Listening address for the kiosk service",
    "config": "Local kiosk configuration file",
    "asset-dir": "Local directory served under /kiosk/assets",
    "chromium-args-path": "Path written with Chromium arguments from config",
    "open-chromium": "Open the kiosk page with Chromium after startup",
    "update-on-start": "Check for a published Raspberry binary update on startup",
    "update-asset-base": "Asset folder URL used by the updater",
    "update-confirm-seconds": "Seconds a newly installed build must serve before its update is confirmed",
    "update-public-keys": "Public keys file the update signatures are checked with",
    "allowed-hosts": "Comma-separated host names the service answers to",
    "admin-password-file": "Admin user and password hash (USER:HASH)",
    "schedule": "Screen schedule file (empty: schedule.json beside the configuration file)",
    "screen-off-command": "Program and arguments run when the screen turns off, split on blanks (empty: none)",
    "screen-on-command": "Program and arguments run when the screen turns on, split on blanks (empty: none)",
    "mqtt-url": "MQTT broker address, mqtt://host:port or mqtts://host:port (empty: no fleet bridge)",
    "mqtt-username": "MQTT user name",
    "mqtt-password-file": "File whose first line is the MQTT password",
    "mqtt-ca-file": "Certificate authority file for mqtts:// (empty: the system's roots)",
    "mqtt-cert-file": "Client certificate file for mqtts://",
    "mqtt-key-file": "Client certificate key file for mqtts://",
    "mqtt-prefix": "First level of the kiosk's MQTT topics",
    "mqtt-groups": "Comma-separated fleet groups the kiosk belongs to",
    "display-watchdog": "Seconds without a display page heartbeat before the page is refreshed",
    "max-body-memory": "Bytes of request bodies held in memory across all connections",
    "max-connections-per-address": "Connections one client address may hold",
}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def isolated_env(home_dir):
    """The caller's environment with every source of the default configuration path
    pointing at home_dir (which need not exist), so nothing outside it is touched."""
    env = dict(os.environ)
    env.pop("RUK_KIOSK_CONFIG", None)
    env["HOME"] = os.path.join(home_dir, "home")
    env["XDG_CONFIG_HOME"] = os.path.join(home_dir, "xdg")
    return env


def run(args, env, cwd, timeout=EXIT_TIMEOUT):
    """Runs the executable to its end (for invocations that must not start serving)."""
    return subprocess.run([BIN, *args], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


class Kiosk:
    """One service process on a free loopback port, its standard error kept in a file."""

    def __init__(self, workdir, config_path=None, extra_args=(), port=None, update_on_start=False, env=None,
                 binary=None):
        """update_on_start=True leaves the flag at its default (a check at start), so the
        caller should also point -update-asset-base somewhere harmless; env holds
        variables set on top of the isolated environment (PATH, for instance); binary runs
        another copy of the executable."""
        self.binary = binary or BIN
        self.workdir = workdir
        self.port = port if port is not None else free_port()
        self.config_path = config_path or os.path.join(workdir, "conf", "config.json")
        # The password file defaults to one in workdir, so a password set on the machine
        # itself never reaches a test; a test passes its own flag after it to override.
        self.password_path = os.path.join(workdir, "admin.passwd")
        self.args = [f"-listen={HOST}:{self.port}", f"-config={self.config_path}",
                     f"-admin-password-file={self.password_path}",
                     *([] if update_on_start else ["-update-on-start=false"]), *extra_args]
        self.env = dict(env or {})
        self.proc = None
        self._stderr_path = None

    def start(self):
        fd, self._stderr_path = tempfile.mkstemp(prefix="stderr-", dir=self.workdir)
        with os.fdopen(fd, "wb") as err:
            env = {**isolated_env(self.workdir), **self.env}
            self.proc = subprocess.Popen([self.binary, *self.args], cwd=self.workdir, env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                         umask=0o022)
        return self

    def wait_ready(self, timeout=START_TIMEOUT):
        """Polls connect() until the listener accepts; fails if the process ends first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"exited with {self.proc.returncode} before listening:\n{self.stderr()}")
            try:
                with socket.create_connection((HOST, self.port), timeout=0.5):
                    return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"not listening on port {self.port} after {timeout} s:\n{self.stderr()}")

    def start_ready(self):
        return self.start().wait_ready()

    def stderr(self):
        if not self._stderr_path:
            return ""
        with open(self._stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_lines(self):
        return self.stderr().splitlines()

    def wait_log(self, pattern, timeout=10.0):
        """Polls the log until a line matches the regular expression pattern; the log
        lines then, or None when none matched within the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.log_lines()
            if matching(lines, pattern):
                return lines
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.05)

    def wait(self, timeout=EXIT_TIMEOUT):
        """The exit status; raises subprocess.TimeoutExpired if the process is still running."""
        return self.proc.wait(timeout=timeout)

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def kill(self):
        """Ends a process a failed test left running."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=EXIT_TIMEOUT)

    def connect(self, timeout=10.0):
        return socket.create_connection((HOST, self.port), timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=10.0, source=None):
        """One request on a fresh connection: (status, headers, body bytes); source is a
        loopback address to send from (127.0.0.2, say), to look like another client."""
        conn = http.client.HTTPConnection(HOST, self.port, timeout=timeout,
                                          source_address=(source, 0) if source else None)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()


def exchange(sock, raw_request):
    """Sends a raw request on an open socket and reads one reply without closing the
    socket, so the same connection can be used again: (status, headers, body bytes)."""
    sock.sendall(raw_request)
    return read_reply(sock)


def read_reply(sock):
    """Reads one reply from an open socket, leaving the socket open."""
    resp = http.client.HTTPResponse(sock)
    resp.begin()
    try:
        return resp.status, resp.headers, resp.read()
    finally:
        # Drops only the response's file object; the socket stays open.
        resp.close()


def matching(lines, pattern):
    """Indexes of the log lines that match the regular expression pattern."""
    rx = re.compile(pattern)
    return [i for i, line in enumerate(lines) if rx.search(line)]


# Process figures of a running service, read from /proc.

def status_kib(pid, field="VmRSS"):
    """A size field of /proc/PID/status (VmRSS, VmHWM, ...) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def open_fds(pid):
    """How many descriptors the process holds."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(predicate, timeout=10.0, step=0.05):
    """Polls predicate until it returns something true; that value, or the last false one."""
    deadline = time.monotonic() + timeout
    while True:
        got = predicate()
        if got or time.monotonic() >= deadline:
            return got
        time.sleep(step)


def reset(sock):
    """Closes a socket with a reset instead of an orderly close, as a vanished peer does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Replies:
    """Reads replies one after another from a socket without reading ahead of the one
    asked for (http.client buffers, and would swallow pipelined replies). Bodies need a
    Content-Length; HEAD replies and bodiless statuses are not handled."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"connection closed; unread: {self.data[:200]!r}")
        self.data += chunk

    def next(self):
        """(status, headers as a lower-cased dict, body bytes)."""
        while b"\r\n\r\n" not in self.data:
            self._fill()
        head, self.data = self.data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(self.data) < length:
            self._fill()
        body, self.data = self.data[:length], self.data[length:]
        return status, headers, body


def quiet_fds(pid, timeout=10.0):
    """The descriptor count once it has stopped changing (connections of earlier
    requests may still be closing on the service's side)."""
    def steady():
        first = open_fds(pid)
        time.sleep(0.2)
        return first if open_fds(pid) == first else None
    return wait_until(steady, timeout=timeout) or open_fds(pid)
