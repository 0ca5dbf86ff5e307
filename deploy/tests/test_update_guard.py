"""The service unit's start step: it counts the starts of a build on trial and puts the
previous build back at its fourth start; anything else it leaves alone, and it never fails
the start."""

import os
import subprocess
import tempfile
import unittest

GUARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bin", "update-guard")


def record(state="trial", version="2.0", previous="1.0", starts=0, display="", reason=""):
    return (f"state={state}\nversion={version}\nprevious={previous}\nstarts={starts}\n"
            f"display={display}\nreason={reason}\n")


class UpdateGuard(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.bin = os.path.join(self.dir, "ruk-kiosk")
        self.prev = os.path.join(self.dir, ".ruk-kiosk.prev")
        self.record = os.path.join(self.dir, ".ruk-kiosk.update")
        self.write(self.bin, "new build")
        self.write(self.prev, "previous build")

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)

    def read(self, path):
        with open(path) as f:
            return f.read()

    def guard(self):
        p = subprocess.run(["sh", GUARD, self.bin], capture_output=True, text=True, timeout=10)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stderr

    def test_starts_of_a_trial_are_counted_until_the_fourth_puts_the_previous_build_back(self):
        self.write(self.record, record(display="alive"))
        for starts in (1, 2, 3):
            self.assertEqual(self.guard(), "")
            self.assertEqual(self.read(self.record), record(starts=starts, display="alive"))
            self.assertEqual(self.read(self.bin), "new build")
        self.assertEqual(self.guard(), "update to 2.0 rolled back: not confirmed after 3 starts\n")
        self.assertEqual(self.read(self.bin), "previous build")
        self.assertFalse(os.path.exists(self.prev))
        self.assertEqual(self.read(self.record), record(state="rolled-back", starts=4, display="alive",
                                                        reason="not confirmed after 3 starts"))
        # From then on the restored build starts untouched.
        self.assertEqual(self.guard(), "")
        self.assertEqual(self.read(self.record), record(state="rolled-back", starts=4, display="alive",
                                                        reason="not confirmed after 3 starts"))
        self.assertEqual(sorted(os.listdir(self.dir)), [".ruk-kiosk.update", "ruk-kiosk"])

    def test_left_alone(self):
        cases = {
            "no record": None,
            "confirmed": record(state="confirmed", starts=2),
            "rolled back": record(state="rolled-back", starts=4, reason="x"),
            "empty record": "",
        }
        for name, text in cases.items():
            with self.subTest(name):
                if text is None:
                    if os.path.exists(self.record):
                        os.unlink(self.record)
                else:
                    self.write(self.record, text)
                self.assertEqual(self.guard(), "")
                self.assertEqual(self.read(self.bin), "new build")
                self.assertTrue(os.path.exists(self.prev))
                if text is not None:
                    self.assertEqual(self.read(self.record), text)

    def test_damaged_count_and_missing_previous_build(self):
        # A count that is not a number starts over; no line end on the last line is read.
        self.write(self.record, record(starts="x").rstrip("\n"))
        self.guard()
        self.assertEqual(self.read(self.record), record(starts=1))
        # Nothing to put back: said once, the build stays, and the count goes on.
        os.unlink(self.prev)
        self.write(self.record, record(starts=3))
        self.assertIn("update to 2.0 could not be rolled back: no previous binary", self.guard())
        self.assertEqual(self.read(self.bin), "new build")
        self.assertEqual(self.read(self.record), record(starts=4))


if __name__ == "__main__":
    unittest.main()
