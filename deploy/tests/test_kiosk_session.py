"""The compositor wrapper of the browser unit: a compositor that fails before starting its
application ends the unit, although systemd's PAM helper is a child of the unit's main
process that lives as long as that process."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SESSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bin", "kiosk-session")

# Like systemd with PAMName=: the main process gets a child (the PAM helper) that outlives
# it, then execs the unit's command.
UNIT_MAIN = """
import os, sys, time
if os.fork() == 0:
    time.sleep(60)
    os._exit(0)
os.execv(sys.argv[1], sys.argv[1:])
"""

# Like cage when its backend cannot be created: before exiting it waits for any child in its
# process group, which returns at once only when it has none.
FAILING_COMPOSITOR = """#!{python}
import os, sys
try:
    os.waitpid(0, 0)
except ChildProcessError:
    pass
sys.exit(1)
"""


class KioskSession(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.compositor = os.path.join(self.tmp.name, "compositor")
        with open(self.compositor, "w") as f:
            f.write(FAILING_COMPOSITOR.format(python=sys.executable))
        os.chmod(self.compositor, 0o755)

    def tearDown(self):
        self.tmp.cleanup()

    def run_as_unit(self, *command, timeout):
        """Runs the command as the unit's main process; returns its exit status, or None
        when it is still running after the timeout."""
        # Standard error to a file: the helper holds it open as long as it lives.
        with tempfile.TemporaryFile("w+") as err:
            p = subprocess.Popen([sys.executable, "-c", UNIT_MAIN, *command],
                                 start_new_session=True, stderr=err)
            try:
                p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                return None, ""
            finally:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            err.seek(0)
            return p.returncode, err.read()

    def test_failed_compositor_ends_the_unit_with_its_status(self):
        # The fault, reproduced: the compositor as the main process waits for the helper.
        status, _ = self.run_as_unit(self.compositor, timeout=2)
        self.assertIsNone(status, "the stand-in compositor should hang as the main process")

        started = time.monotonic()
        status, stderr = self.run_as_unit(SESSION, self.compositor, "-d", "--", "app", timeout=10)
        self.assertEqual(status, 1)
        self.assertLess(time.monotonic() - started, 5)
        self.assertIn("kiosk-session: compositor exited with status 1", stderr)

    def test_without_a_command_it_fails(self):
        r = subprocess.run([SESSION], capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage", r.stderr)


if __name__ == "__main__":
    unittest.main()
