"""The one split of a room response into "direct + early" and "late".

Direct + early is the response up to EARLY_MS after the direct path, faded out with a
FADE_MS half-cosine centred on that point; late is the rest. The direct path is the first
strong arrival, not the strongest one, so a loud later reflection cannot move the split.
The training target (simulated and measured rooms) and the evaluation reference both use it.
All functions are plain numpy on 1-D arrays; times in ms or seconds, rates in Hz.
"""

import numpy as np

EARLY_MS = 50.0
FADE_MS = 5.0


def direct_path_index(h, fs, threshold_db=-12.0, search_ms=1.0):
    """Index of the direct-path peak: the largest |h| within `search_ms` after the
    first sample reaching `threshold_db` below the overall peak (a strong later
    reflection cannot win over an earlier, weaker direct sound)."""
    a = np.abs(np.asarray(h, dtype=np.float64))
    first = int(np.argmax(a >= a.max() * 10.0 ** (threshold_db / 20.0)))
    end = min(len(a), first + max(1, int(round(search_ms * 1e-3 * fs))))
    return first + int(np.argmax(a[first:end]))


def align_rir(h, fs, pre_ms=1.0):
    """Cut the response so the direct path sits `pre_ms` after its start.

    Returns (aligned response, offset of the direct path in samples)."""
    h = np.asarray(h, dtype=np.float64)
    d = direct_path_index(h, fs)
    pre = int(round(pre_ms * 1e-3 * fs))
    start = max(0, d - pre)
    return h[start:], d - start


def early_part(h, fs, direct, early_ms=EARLY_MS, fade_ms=FADE_MS):
    """Direct sound plus early reflections: the response up to `early_ms` after the
    direct path, faded out with a half-cosine centred on that point."""
    h = np.asarray(h, dtype=np.float64)
    cut = direct + int(round(early_ms * 1e-3 * fs))
    half = int(round(0.5 * fade_ms * 1e-3 * fs))
    out = np.zeros_like(h)
    begin = max(0, cut - half)
    out[:begin] = h[:begin]
    n = min(len(h), cut + half) - begin
    if n > 0:
        ramp = 0.5 + 0.5 * np.cos(np.pi * (np.arange(n) + 0.5) / (2 * half))
        out[begin:begin + n] = h[begin:begin + n] * ramp
    return out


def split_early_late(h, fs):
    """(early, late, direct index) of a response h at rate fs; early + late == h."""
    h = np.asarray(h, dtype=np.float64)
    direct = direct_path_index(h, fs)
    early = early_part(h, fs, direct)
    return early, h - early, direct
