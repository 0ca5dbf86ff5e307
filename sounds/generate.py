#!/usr/bin/env python3
"""Writes the default sounds of the display page: victory.wav, alarm.wav and mock.wav.

Usage: generate.py OUTPUT_DIR

Everything is computed from fixed note tables (no randomness, no time stamps), so two runs
give the same bytes. Format: 16-bit PCM, mono, 44.1 kHz, the browser's safest choice.
"""

import array
import math
import os
import sys
import wave

RATE = 44100
PEAK = 0.7  # about -3 dBFS: loud enough on a small speaker, no clipping after resampling


def tone(freq_at, seconds, harmonics, attack=0.01, release=0.08, vibrato=(0.0, 0.0)):
    """One note as a list of floats. freq_at(t) gives the pitch at t seconds from the note's
    start (so slides stay phase-continuous); harmonics is a list of (multiple, gain);
    vibrato is (rate Hz, depth as a fraction of the pitch)."""
    n = int(seconds * RATE)
    out = [0.0] * n
    phase = 0.0
    vib_rate, vib_depth = vibrato
    for i in range(n):
        t = i / RATE
        f = freq_at(t) * (1.0 + vib_depth * math.sin(2 * math.pi * vib_rate * t))
        phase += 2 * math.pi * f / RATE
        s = 0.0
        for mult, gain in harmonics:
            if f * mult < RATE / 2:  # keep every partial below Nyquist
                s += gain * math.sin(mult * phase)
        # Linear attack, exponential-ish release: no clicks at either end.
        env = min(1.0, t / attack) if attack > 0 else 1.0
        left = seconds - t
        if left < release:
            env *= max(0.0, left / release) ** 2
        out[i] = s * env
    return out


def mix(length_s, parts):
    """Sums (start seconds, samples) parts into one buffer of length_s seconds."""
    buf = [0.0] * int(length_s * RATE)
    for start, samples in parts:
        o = int(start * RATE)
        for i, v in enumerate(samples):
            if o + i < len(buf):
                buf[o + i] += v
    return buf


def note(name):
    """Equal-tempered pitch of a note such as "C5" or "F#4" (A4 = 440 Hz)."""
    steps = {"C": -9, "C#": -8, "D": -7, "D#": -6, "E": -5, "F": -4, "F#": -3, "G": -2,
             "G#": -1, "A": 0, "A#": 1, "B": 2}
    letter, octave = name[:-1], int(name[-1])
    return 440.0 * 2 ** ((steps[letter] + 12 * (octave - 4)) / 12)


def const(f):
    return lambda _t: f


# A bright brass-like spectrum for the fanfare, a soft square-ish one for the alarm and a
# darker, reedy one for the trombone.
BRASS = [(1, 1.0), (2, 0.55), (3, 0.4), (4, 0.25), (5, 0.15), (6, 0.08)]
ALARM = [(1, 1.0), (3, 0.3), (5, 0.12), (7, 0.05)]
TROMBONE = [(1, 1.0), (2, 0.7), (3, 0.5), (4, 0.3), (5, 0.18), (6, 0.1), (7, 0.05)]


def victory():
    """A rising C major arpeggio, then the top note held over the chord."""
    parts = []
    for k, name in enumerate(["C5", "E5", "G5"]):
        parts.append((0.12 * k, tone(const(note(name)), 0.16, BRASS, release=0.05)))
    start = 0.36
    for name, gain in [("C6", 1.0), ("G5", 0.5), ("E5", 0.45), ("C5", 0.4)]:
        held = tone(const(note(name)), 0.9, BRASS, release=0.35, vibrato=(5.5, 0.004))
        parts.append((start, [gain * v for v in held]))
    return mix(1.3, parts)


def alarm():
    """Two tones a fourth apart, alternating four times."""
    parts = []
    for k in range(8):
        f = 988.0 if k % 2 == 0 else 740.0
        parts.append((0.2 * k, tone(const(f), 0.19, ALARM, attack=0.005, release=0.02)))
    return mix(1.6, parts)


def mock():
    """Three falling trombone notes, then a long one sliding down with a wide vibrato."""
    parts = []
    for k, name in enumerate(["G3", "F#3", "F3"]):
        parts.append((0.32 * k, tone(const(note(name)), 0.28, TROMBONE, attack=0.03, release=0.08)))
    top, bottom = note("E3"), note("C3")
    slide = 1.1

    def sliding(t):
        x = min(1.0, t / slide)
        return top * (bottom / top) ** (x * x)  # slow at first, then sagging faster

    parts.append((0.96, tone(sliding, 1.2, TROMBONE, attack=0.03, release=0.3, vibrato=(6.0, 0.025))))
    return mix(2.2, parts)


def write(path, samples):
    peak = max(abs(v) for v in samples) or 1.0
    scale = PEAK * 32767 / peak
    pcm = array.array("h", (int(round(v * scale)) for v in samples))
    if sys.byteorder != "little":
        pcm.byteswap()
    tmp = path + ".tmp"
    with wave.open(tmp, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: generate.py OUTPUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, make in [("victory", victory), ("alarm", alarm), ("mock", mock)]:
        write(os.path.join(out, name + ".wav"), make())


if __name__ == "__main__":
    main()
