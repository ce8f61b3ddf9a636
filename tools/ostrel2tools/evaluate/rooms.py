"""Room impulse responses: direct-path alignment, early/late split, reverberation time.

All functions are plain numpy on 1-D float64 arrays; times in seconds, rates in Hz.
"""

import numpy as np
import scipy.signal as sps

# One definition of "direct + early" for the training target and for the evaluation reference.
from ..training.early_late import align_rir, direct_path_index, early_part  # noqa: F401


def _noise_floor_cut(h, fs):
    """Truncation point where the smoothed energy envelope meets the noise floor
    (estimated from the last 10 % of the response), and that floor's power."""
    e = np.asarray(h, dtype=np.float64) ** 2
    tail = e[int(0.9 * len(e)):]
    noise = float(np.mean(tail)) if len(tail) else 0.0
    win = max(1, int(0.01 * fs))
    env = np.convolve(e, np.ones(win) / win, mode="same")
    peak = int(np.argmax(env))
    above = env[peak:] > 2.0 * noise  # 3 dB over the floor
    if noise <= 0.0 or above.all():
        return len(e), noise
    return peak + int(np.argmin(above)), noise


def schroeder_curve(h, fs):
    """Energy decay curve in dB (0 dB at the start), noise-compensated and
    truncated where the response sinks into its noise floor."""
    cut, noise = _noise_floor_cut(h, fs)
    e = np.asarray(h, dtype=np.float64)[:cut] ** 2
    e = np.maximum(e - noise, 0.0)
    edc = np.cumsum(e[::-1])[::-1]
    return 10.0 * np.log10(np.maximum(edc / edc[0], 1e-30))


def decay_time(h, fs, upper_db=-5.0, lower_db=-25.0):
    """Reverberation time (s) from a least-squares line fitted to the Schroeder
    curve between upper_db and lower_db, extrapolated to 60 dB (T20 by default;
    lower_db=-35 gives T30). NaN when the curve never reaches lower_db."""
    d, _ = align_rir(h, fs, pre_ms=0.0)
    edc = schroeder_curve(d, fs)
    sel = np.nonzero((edc <= upper_db) & (edc >= lower_db))[0]
    if len(sel) < 2 or edc.min() > lower_db:
        return float("nan")
    t = sel / fs
    slope, _ = np.polyfit(t, edc[sel], 1)
    return float(-60.0 / slope) if slope < 0 else float("nan")


def t20(h, fs):
    return decay_time(h, fs, -5.0, -25.0)


def t30(h, fs):
    return decay_time(h, fs, -5.0, -35.0)


# ----------------------------------------------------------------------------
# blind estimate from the reverberant signal

def _ml_decay(y):
    """Ratnam et al.'s maximum-likelihood decay factor a of y(n) = s a^n w(n),
    w white Gaussian: solves sum n a^-2n y^2 / sum a^-2n y^2 = (N - 1) / 2."""
    n = np.arange(len(y), dtype=np.float64)
    p = y.astype(np.float64) ** 2
    target = 0.5 * (len(y) - 1)

    lo, hi = -50.0 / len(y), 0.0  # a between e^-50/N and 1

    # log-domain weights keep a^-2n finite over long segments
    def g_stable(log_a):
        lw = -2.0 * log_a * n + np.log(np.maximum(p, 1e-300))
        lw -= lw.max()
        w = np.exp(lw)
        return (n * w).sum() / w.sum() - target

    glo, ghi = g_stable(lo), g_stable(hi)
    if not (glo > 0 and ghi < 0):
        return None  # no decay (or growth) in this segment
    for _ in range(50):
        mid = 0.5 * (lo + hi)
        if g_stable(mid) > 0:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def blind_t60(x, fs, target_fs=8000, sub_ms=20.0, min_sub=5, max_sub=100,
              t_min=0.1, t_max=5.0, smooth=1, criteria="all", statistic="mode"):
    """Blind reverberation time from free-decay regions (after Löllmann et al.,
    2010, with Ratnam et al.'s ML decay estimate).

    The signal is cut into sub-frames; a free-decay region is a run of at least
    `min_sub` sub-frames whose energy (and, with criteria="all", maximum and low
    percentile) fall from one sub-frame to the next, after a moving average over
    `smooth` sub-frames. Each region yields an ML decay estimate on its samples;
    the result is the mode of a 50 ms histogram of the estimates (or their
    median/lower quartile). Returns seconds (NaN if no region)."""
    from math import gcd
    g = gcd(int(fs), int(target_fs))
    y = sps.resample_poly(np.asarray(x, dtype=np.float64), target_fs // g, int(fs) // g)
    fs = target_fs
    sub = int(round(sub_ms * 1e-3 * fs))
    num = len(y) // sub
    if num < min_sub:
        return float("nan")
    frames = np.abs(y[:num * sub].reshape(num, sub))
    energy = np.sum(frames ** 2, axis=1)
    peak = np.max(frames, axis=1)
    # a low percentile stands in for the minimum, which is ~0 at any zero crossing
    trough = np.sort(frames, axis=1)[:, sub // 10]
    if smooth > 1:
        k = np.ones(smooth) / smooth
        energy, peak, trough = (np.convolve(v, k, mode="same") for v in (energy, peak, trough))
    falling = energy[1:] < energy[:-1]
    if criteria == "all":
        falling &= (peak[1:] < peak[:-1]) & (trough[1:] < trough[:-1])
    loud = energy > energy.max() * 1e-6
    estimates = []
    weights = []
    i = 0
    while i < num - 1:
        if not falling[i] or not loud[i]:
            i += 1
            continue
        j = i
        while j < num - 1 and falling[j] and loud[j + 1] and (j + 1 - i) < max_sub:
            j += 1
        length = j - i + 1
        if length >= min_sub:
            seg = y[i * sub:(j + 1) * sub]
            log_a = _ml_decay(seg)
            if log_a is not None and log_a < 0:
                t = -3.0 * np.log(10.0) / (fs * log_a)
                if t_min <= t <= t_max:
                    estimates.append(t)
                    weights.append(length)
        i = j + 1
    if not estimates:
        return float("nan")
    est = np.array(estimates)
    if statistic == "median" or len(est) < 5:
        return float(np.median(est))
    if statistic == "quartile":
        return float(np.percentile(est, 25))
    if statistic == "max":
        return float(np.max(est))
    hist, edges = np.histogram(est, bins=np.arange(t_min, t_max + 0.05, 0.05))
    k = int(np.argmax(hist))
    return float(0.5 * (edges[k] + edges[k + 1]))
