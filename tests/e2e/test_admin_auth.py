"""The opt-in admin password of the running executable: which routes it guards, the
lockout after wrong passwords, the password file changed at run time, and the
set-admin-password command."""

import base64
import json
import os
import stat
import subprocess
import tempfile
import time
import unittest

import kiosk

USER, PASSWORD = "operatore", "pässwörd:with colon"
CHALLENGE = 'Basic realm="ruk-kiosk", charset="UTF-8"'
WINDOW = 3  # seconds of lockout in these tests, instead of a minute


def basic(user, password):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return {"Authorization": f"Basic {token}"}


def set_password(path, user, *lines):
    """Runs set-admin-password with lines on standard input: (exit status, stderr)."""
    r = subprocess.run([kiosk.BIN, "set-admin-password", user, "-admin-password-file", path],
                       input="".join(line + "\n" for line in lines), capture_output=True, text=True,
                       timeout=kiosk.EXIT_TIMEOUT)
    return r.returncode, r.stderr


# (method, path, body): every route the password guards, one request each.
PROTECTED = [
    ("GET", "/api/config", None),
    ("PUT", "/api/config", "CONFIG"),
    ("POST", "/api/config", "CONFIG"),
    ("POST", "/api/display/refresh", b"{}"),
    ("POST", "/api/display/info", b"{}"),
    ("POST", "/api/display/victory", b"{}"),
    ("POST", "/api/display/open", b'{"index":0}'),
    ("POST", "/api/display/sound", b'{"url":"/x.mp3"}'),
    ("POST", "/api/update", b""),
    ("GET", "/api/update", None),
    ("GET", "/api/status", None),
    ("GET", "/api/schedule", None),
    ("PUT", "/api/schedule", b'{"on":[]}'),
    ("GET", "/api/display/screen", None),
    ("POST", "/api/display/screen", b'{"state":"auto"}'),
    ("GET", "/metrics", None),
    ("GET", "/kiosk/admin", None),
    ("GET", "/kiosk/admin/", None),
    ("GET", "/kiosk/admin/index.html", None),
]

# What the screen and the setup page need stays open.
OPEN = [
    ("GET", "/kiosk/view", None),
    ("GET", "/api/bootstrap", None),
    ("GET", "/kiosk/admin-qr.png", None),
    ("GET", "/kiosk/assets/a.txt", None),
    ("GET", "/modules/qx.ruk.ui/cnt/libs/jquery.min.js", None),
    ("GET", "/favicon.ico", None),
    ("GET", "/health", None),
    ("GET", "/api/version", None),
    ("GET", "/", None),
    ("GET", "/api/display/refresh", None),  # only POSTs under /api/display/ are guarded
    ("POST", "/api/display/heartbeat", b'{"page":"p","showing":"x"}'),
]


class AdminAuthTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="ruk-e2e-")
        self.addCleanup(self._tmp.cleanup)
        self.dir = self._tmp.name
        self.assets = os.path.join(self.dir, "assets")
        os.makedirs(self.assets)
        with open(os.path.join(self.assets, "a.txt"), "w") as f:
            f.write("asset\n")
        self.services = []

    def tearDown(self):
        for k in self.services:
            k.kill()

    def kiosk(self, name):
        workdir = os.path.join(self.dir, name)
        os.makedirs(workdir)
        k = kiosk.Kiosk(workdir, extra_args=[f"-asset-dir={self.assets}",
                                             "-update-asset-base=http://127.0.0.1:9/feed"],
                        env={"RUK_KIOSK_TEST_AUTH_WINDOW_SECONDS": str(WINDOW)})
        self.services.append(k)
        return k.start_ready()

    def protected_kiosk(self, name="on"):
        k = self.kiosk(name)
        status, err = set_password(k.password_path, USER, PASSWORD, PASSWORD)
        self.assertEqual(status, 0, err)
        return k

    def send(self, k, method, path, body, headers=None, source=None):
        if body == "CONFIG":  # the stored configuration, saved back unchanged
            _, _, body = k.request("GET", "/api/config", headers=basic(USER, PASSWORD))
        return k.request(method, path, body=body, headers=headers, source=source)

    def test_guarded_routes_need_the_password_and_then_answer_as_without_one(self):
        off, on = self.kiosk("off"), self.protected_kiosk()
        for i, (method, path, body) in enumerate(PROTECTED):
            # Each route from its own address, so the wrong attempts here stay under the lockout.
            source = f"127.0.1.{i + 1}"
            with self.subTest(method=method, path=path):
                expected, _, _ = self.send(off, method, path, body)
                self.assertNotEqual(expected, 401)
                for headers in ({}, basic(USER, "wrong"), basic("other", PASSWORD), {"Authorization": "Bearer x"}):
                    status, reply_headers, reply = self.send(on, method, path, body, headers, source)
                    self.assertEqual(status, 401, headers)
                    self.assertEqual(reply_headers["WWW-Authenticate"], CHALLENGE)
                    self.assertEqual(json.loads(reply), {"error": "authentication required"})
                    self.assertEqual(reply_headers["X-Content-Type-Options"], "nosniff")
                status, _, _ = self.send(on, method, path, body, basic(USER, PASSWORD), source)
                self.assertEqual(status, expected)
        for method, path, body in OPEN:
            with self.subTest(method=method, path=path):
                expected, _, _ = self.send(off, method, path, body)
                status, _, _ = self.send(on, method, path, body)
                self.assertEqual(status, expected)
                self.assertNotEqual(status, 401)

    def test_wrong_passwords_lock_the_address_out_for_the_window(self):
        k = self.protected_kiosk()
        good, bad = basic(USER, PASSWORD), basic(USER, "nope")
        # Requests without credentials (a browser's first visit) are not attempts.
        for _ in range(12):
            self.assertEqual(k.request("GET", "/api/config")[0], 401)
        for _ in range(10):
            self.assertEqual(k.request("GET", "/api/config", headers=bad)[0], 401)
        for headers in (bad, good, {}):
            status, reply_headers, reply = k.request("GET", "/metrics", headers=headers)
            self.assertEqual(status, 429, headers)
            self.assertEqual(json.loads(reply), {"error": "too many attempts"})
            self.assertIn(int(reply_headers["Retry-After"]), range(1, WINDOW + 1))
        # Open routes, and other addresses, are not locked out.
        self.assertEqual(k.request("GET", "/health")[0], 200)
        self.assertEqual(k.request("GET", "/api/config", headers=good, source="127.0.0.2")[0], 200)
        self.assertTrue(kiosk.wait_until(lambda: k.request("GET", "/api/config", headers=good)[0] == 200,
                                         timeout=WINDOW + 5, step=0.5))

    def test_password_file_changes_take_effect_without_a_restart(self):
        k = self.kiosk("live")
        self.assertEqual(k.request("GET", "/api/config")[0], 200)  # no file: off

        self.assertEqual(set_password(k.password_path, USER, "first", "first")[0], 0)
        self.assertEqual(k.request("GET", "/api/config")[0], 401)
        self.assertEqual(k.request("GET", "/api/config", headers=basic(USER, "first"))[0], 200)

        # A new password replaces the old one at once, a remembered login included.
        self.assertEqual(set_password(k.password_path, USER, "second", "second")[0], 0)
        self.assertEqual(k.request("GET", "/api/config", headers=basic(USER, "first"))[0], 401)
        self.assertEqual(k.request("GET", "/api/config", headers=basic(USER, "second"))[0], 200)

        # A broken file refuses every login rather than opening the device.
        with open(k.password_path, "w") as f:
            f.write("no hash here\n")
        self.assertEqual(k.request("GET", "/api/config", headers=basic(USER, "second"))[0], 401)
        self.assertIsNotNone(k.wait_log(r"admin password file .* is not one line USER:HASH"))

        os.remove(k.password_path)
        self.assertEqual(k.request("GET", "/api/config")[0], 200)
        log = "\n".join(k.log_lines())
        for secret in ("first", "second"):
            self.assertNotIn(secret, log)
        self.assertRegex(log, r"admin password protection on for user operatore")
        self.assertRegex(log, r"admin password protection off")


class SetAdminPasswordTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="ruk-e2e-")
        self.addCleanup(self._tmp.cleanup)
        self.path = os.path.join(self._tmp.name, "etc", "admin.passwd")

    def test_refusals_exit_2_and_write_nothing(self):
        cases = [
            # (user, input lines, message)
            (USER, ["one", "two"], "the two passwords do not match"),
            (USER, ["", ""], "the password must not be empty"),
            (USER, [], "the password must not be empty"),
            (USER, ["only once"], "the two passwords do not match"),
            ("a:b", ["x", "x"], "the user name must not be empty nor hold a colon"),
        ]
        for user, lines, message in cases:
            with self.subTest(user=user, lines=lines):
                status, err = set_password(self.path, user, *lines)
                self.assertEqual(status, 2)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(self.path))

    def test_writes_a_salted_hash_readable_by_root_only(self):
        self.assertEqual(set_password(self.path, USER, PASSWORD, PASSWORD)[0], 0)
        with open(self.path) as f:
            first = f.read()
        user, _, hashed = first.rstrip("\n").partition(":")
        self.assertEqual(user, USER)
        self.assertTrue(hashed.startswith("$y$"), hashed)
        self.assertNotIn("wörd", first)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)

        # Set again over a file someone widened: same password, new salt, narrowed again.
        os.chmod(self.path, 0o644)
        self.assertEqual(set_password(self.path, USER, PASSWORD, PASSWORD)[0], 0)
        with open(self.path) as f:
            self.assertNotEqual(f.read(), first)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)


if __name__ == "__main__":
    unittest.main()
