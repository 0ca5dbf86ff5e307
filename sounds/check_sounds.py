#!/usr/bin/env python3
"""Checks the generated default sounds: format, length, level, reproducibility and the pitch
shape that tells them apart (rising, alternating, falling).

Usage: check_sounds.py GENERATOR SOUND_DIR
"""

import array
import os
import subprocess
import sys
import tempfile
import unittest
import wave

GENERATOR, SOUND_DIR = sys.argv[1], sys.argv[2]
NAMES = ("victory", "alarm", "mock")


def read(name, folder=SOUND_DIR):
    with wave.open(os.path.join(folder, name + ".wav"), "rb") as w:
        params = w.getparams()
        pcm = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder != "little":
        pcm.byteswap()
    return params, pcm


def pitch(pcm, at_s, rate=44100, window=1024):
    """Fundamental near at_s seconds: the first strong peak of the normalised
    autocorrelation, searched between 60 Hz and 1.2 kHz."""
    start = int(at_s * rate)
    x = pcm[start:start + window + rate // 60]
    energy = sum(v * v for v in x[:window]) or 1
    best_lag, best = None, 0.0
    for lag in range(rate // 1200, rate // 60):
        r = sum(x[i] * x[i + lag] for i in range(window)) / energy
        if r > 0.8:
            # Climb to the top of this peak and take it: the first peak is the period.
            while lag + 1 < rate // 60:
                r2 = sum(x[i] * x[i + lag + 1] for i in range(window)) / energy
                if r2 <= r:
                    break
                lag, r = lag + 1, r2
            return rate / lag
        if r > best:
            best_lag, best = lag, r
    return rate / best_lag if best_lag else 0.0


class DefaultSounds(unittest.TestCase):
    def test_format_length_and_level(self):
        for name in NAMES:
            with self.subTest(name):
                params, pcm = read(name)
                self.assertEqual((params.nchannels, params.sampwidth, params.framerate, params.comptype),
                                 (1, 2, 44100, "NONE"))
                self.assertTrue(0.5 <= params.nframes / 44100 <= 3.0, params.nframes)
                peak = max(abs(v) for v in pcm)
                self.assertTrue(16000 < peak < 32000, peak)  # audible, not clipped
                # Silent at both ends, so playback starts and stops without a click.
                self.assertLess(abs(pcm[0]), 200)
                self.assertLess(abs(pcm[-1]), 200)

    def test_generation_is_reproducible(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([sys.executable, GENERATOR, tmp], check=True)
            for name in NAMES:
                with open(os.path.join(tmp, name + ".wav"), "rb") as a, \
                        open(os.path.join(SOUND_DIR, name + ".wav"), "rb") as b:
                    self.assertEqual(a.read(), b.read(), name)

    def test_victory_rises(self):
        _, pcm = read("victory")
        notes = [pitch(pcm, t) for t in (0.05, 0.17, 0.29)]  # the arpeggio before the chord
        self.assertEqual(notes, sorted(notes), notes)
        self.assertGreater(notes[-1] / notes[0], 1.4, notes)  # a fifth

    def test_alarm_alternates_two_tones(self):
        _, pcm = read("alarm")
        notes = [pitch(pcm, 0.2 * k + 0.05) for k in range(4)]
        self.assertGreater(notes[0] / notes[1], 1.2, notes)
        self.assertAlmostEqual(notes[0], notes[2], delta=notes[0] * 0.02)
        self.assertAlmostEqual(notes[1], notes[3], delta=notes[1] * 0.02)

    def test_mock_falls(self):
        _, pcm = read("mock")
        notes = [pitch(pcm, t) for t in (0.1, 0.42, 0.74, 1.05, 1.95)]
        self.assertEqual(notes, sorted(notes, reverse=True), notes)
        self.assertLess(notes[-1] / notes[0], 0.75, notes)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
