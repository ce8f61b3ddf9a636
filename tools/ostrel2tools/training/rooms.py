"""Simulated room impulse responses, split into early and late parts.

A response is an image-source model of a shoebox room for the direct path and
the early reflections, plus a stochastic late tail: Gaussian noise in octave
bands, each band decaying with its own reverberation time (shorter at high
frequencies), faded in over a mixing time. The tail is scaled so that the
direct-to-reverberant ratio follows the room's critical distance with a random
spread, which gives a wide range of ratios for every T60.

A share of the rooms are short and live (T60 0.1-0.4 s) with a direct-to-reverberant
ratio drawn uniformly from -12 to +10 dB, where most of what is heard is direct sound and
early reflections; studio rooms (T60 0.15-0.4 s, DRR 0 to +10 dB) narrow them to the rooms
where music is mostly direct sound. Measured responses (measured_room) are mixed in beside the simulated
ones, with the direct sound scaled to vary their ratio.

Both kinds are split with early_late.split_early_late, the definition the evaluation uses.
"""

import functools
import glob
import math
import os

import numpy as np
import soundfile as sf
from scipy.signal import butter, resample_poly, sosfilt

from .early_late import split_early_late

SPEED_OF_SOUND = 343.0
SHORT_ROOM_SHARE = 0.3


def _fractional_impulses(out, delays, amps):
    """Adds amps at fractional sample positions (linear interpolation)."""
    i0 = np.floor(delays).astype(np.int64)
    frac = delays - i0
    ok = (i0 >= 0) & (i0 + 1 < out.size)
    np.add.at(out, i0[ok], amps[ok] * (1.0 - frac[ok]))
    np.add.at(out, i0[ok] + 1, amps[ok] * frac[ok])


def image_source(sr, dims, src, mic, beta, max_time):
    """Shoebox image-source response up to max_time seconds (direct path included)."""
    length = int(max_time * sr) + 2
    h = np.zeros(length)
    reach = SPEED_OF_SOUND * max_time
    ranges = [np.arange(-int(math.ceil(reach / (2 * d))) - 1, int(math.ceil(reach / (2 * d))) + 2)
              for d in dims]
    total_pos = []
    total_order = []
    for axis in range(3):
        n = ranges[axis]
        # the two image families per axis: 2nL + s and 2nL - s
        pos = np.concatenate([2 * n * dims[axis] + src[axis], 2 * n * dims[axis] - src[axis]])
        order = np.concatenate([np.abs(2 * n), np.abs(2 * n - 1)])
        total_pos.append(pos - mic[axis])
        total_order.append(order)
    dx, dy, dz = np.meshgrid(*total_pos, indexing="ij")
    ox, oy, oz = np.meshgrid(*total_order, indexing="ij")
    dist = np.sqrt(dx ** 2 + dy ** 2 + dz ** 2).ravel()
    order = (ox + oy + oz).ravel()
    keep = dist <= reach
    dist, order = dist[keep], order[keep]
    amps = beta ** order / np.maximum(dist, 0.05)
    _fractional_impulses(h, dist / SPEED_OF_SOUND * sr, amps)
    return h


OCTAVE_CENTRES = [125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0]
DECAY_RATIO = [1.35, 1.2, 1.05, 1.0, 0.88, 0.72, 0.55]


def stochastic_tail(rng, sr, length, t60s):
    """Noise whose octave band k decays by 60 dB in t60s[k] seconds."""
    t = np.arange(length) / sr
    noise = rng.standard_normal(length)
    tail = np.zeros(length)
    edges = [0.0] + [c * math.sqrt(2.0) for c in OCTAVE_CENTRES[:-1]] + [sr / 2]
    for k in range(len(OCTAVE_CENTRES)):
        lo, hi = edges[k], min(edges[k + 1], sr / 2 * 0.999)
        if lo >= sr / 2 * 0.95:
            break  # at low rates the top octaves lie above the band limit
        if lo <= 0:
            sos = butter(4, hi, btype="lowpass", fs=sr, output="sos")
        elif hi >= sr / 2 * 0.99 or k == len(OCTAVE_CENTRES) - 1 or edges[k + 1] >= sr / 2 * 0.95:
            sos = butter(4, lo, btype="highpass", fs=sr, output="sos")
        else:
            sos = butter(3, [lo, hi], btype="bandpass", fs=sr, output="sos")
        band = sosfilt(sos, noise)
        tail += band * np.exp(-3.0 * math.log(10.0) * t / t60s[k])
    return tail


SHORT_T60 = (0.1, 0.4)
SHORT_DRR_DB = (-12.0, 10.0)
# small live rooms where most of what is heard is direct sound: studios, practice rooms
STUDIO_T60 = (0.15, 0.4)
STUDIO_DRR_DB = (0.0, 10.0)


def random_room(rng, sr, t60=None, drr_spread_db=4.0, dry_chance=0.06, t60_max=2.5,
                short_share=0.0, short_t60=SHORT_T60, short_drr_db=SHORT_DRR_DB):
    """Returns (early, late, info): early + late is the whole response at rate sr.
    short_share: the share of short live rooms (T60 log-uniform in short_t60 seconds, DRR
    uniform in short_drr_db); 1 makes every room such a room."""
    short = t60 is None and rng.random() < short_share
    if short:
        t60 = math.exp(rng.uniform(math.log(short_t60[0]), math.log(short_t60[1])))
    elif t60 is None:
        t60 = math.exp(rng.uniform(math.log(0.15), math.log(t60_max)))
    scale = float(np.clip(math.sqrt(t60 / 0.5) * rng.uniform(3.0, 7.0), 2.5, 40.0))
    dims = np.array([scale * rng.uniform(0.8, 1.6), scale * rng.uniform(0.6, 1.2),
                     min(scale * rng.uniform(0.3, 0.6), 12.0) + 2.2])
    volume = float(np.prod(dims))
    surface = 2.0 * (dims[0] * dims[1] + dims[0] * dims[2] + dims[1] * dims[2])
    alpha = float(np.clip(0.161 * volume / (surface * t60), 0.02, 0.98))
    beta = math.sqrt(1.0 - alpha)

    margin = 0.3
    src = np.array([rng.uniform(margin, d - margin) for d in dims])
    mic = np.array([rng.uniform(margin, d - margin) for d in dims])
    # bias towards a chosen distance from 0.3 m to 10 m
    want = math.exp(rng.uniform(math.log(0.3), math.log(10.0)))
    direction = mic - src
    direction /= max(np.linalg.norm(direction), 1e-6)
    cand = src + direction * want
    if np.all(cand > margin) and np.all(cand < dims - margin):
        mic = cand
    dist = float(np.linalg.norm(mic - src))

    critical = 0.057 * math.sqrt(volume / t60)
    drr_db = 20.0 * math.log10(critical / dist) + rng.normal(0.0, drr_spread_db)
    if short:
        drr_db = rng.uniform(*short_drr_db)
    dry = rng.random() < dry_chance
    if dry:
        drr_db = rng.uniform(25.0, 45.0)
        t60 = min(t60, rng.uniform(0.1, 0.4))

    direct_delay = dist / SPEED_OF_SOUND
    length_s = direct_delay + min(1.3 * t60, 3.2) + 0.02
    length = int(length_s * sr)
    early_max = direct_delay + 0.1
    ism = image_source(sr, dims, src, mic, beta, early_max)
    ism = np.pad(ism, (0, max(0, length - ism.size)))[:length]
    direct_idx = int(direct_delay * sr)
    direct = np.zeros(length)
    direct[: direct_idx + 2] = ism[: direct_idx + 2]
    refl = ism - direct
    # reflections fade into the tail after 20..80 ms; walls soften them
    t = np.arange(length) / sr - direct_delay
    mix_time = rng.uniform(0.02, 0.08)
    refl *= np.clip(1.0 - (t - mix_time) / 0.02, 0.0, 1.0)
    cutoff = rng.uniform(3000.0, min(16000.0, 0.45 * sr))
    refl = sosfilt(butter(1, cutoff, fs=sr, output="sos"), refl)

    t60s = [t60 * r * rng.uniform(0.9, 1.1) for r in DECAY_RATIO]
    tail = stochastic_tail(rng, sr, length, t60s)
    onset = np.clip(t / mix_time, 0.0, 1.0) ** 2
    tail *= onset
    tail *= np.clip((length_s - np.arange(length) / sr) / 0.02, 0.0, 1.0)

    e_direct = float(np.sum(direct ** 2))
    e_refl = float(np.sum(refl ** 2))
    want_rev = e_direct * 10.0 ** (-drr_db / 10.0)
    if e_refl > 0.5 * want_rev:
        refl *= math.sqrt(0.5 * want_rev / max(e_refl, 1e-30))
        e_refl = float(np.sum(refl ** 2))
    tail *= math.sqrt(max(want_rev - e_refl, 0.0) / max(float(np.sum(tail ** 2)), 1e-30))

    h = direct + refl + tail
    h /= max(math.sqrt(e_direct), 1e-12)
    early, late, _ = split_early_late(h, sr)
    info = {"t60": t60, "drr_db": drr_db, "distance": dist, "volume": volume, "dry": dry,
            "short": short, "measured": ""}
    return early.astype(np.float32), late.astype(np.float32), info


@functools.lru_cache(maxsize=None)
def _measured_response(path, channel, sr):
    h, file_sr = sf.read(path, dtype="float64", always_2d=True)
    h = h[:, min(channel, h.shape[1] - 1)]
    if file_sr != sr:
        g = math.gcd(int(file_sr), int(sr))
        h = resample_poly(h, sr // g, file_sr // g)
    return h / max(float(np.max(np.abs(h))), 1e-12)


def measured_room(rng, sr, folder, direct_gain_db=(-6.0, 10.0)):
    """A measured response from `folder` (FLAC files, channel 1 the omni or first channel),
    at rate sr, split into (early, late, info). The direct sound (the direct path -1..+2.5 ms)
    is scaled by a random gain in dB, which moves the direct-to-reverberant ratio without
    touching the room's decay."""
    files = sorted(glob.glob(os.path.join(folder, "*.flac")))
    if not files:
        raise ValueError(f"no measured responses in {folder}")
    path = files[rng.integers(len(files))]
    h = _measured_response(path, 0, int(sr)).copy()
    early, late, direct = split_early_late(h, sr)
    lo = max(0, direct - int(0.001 * sr))
    hi = direct + int(0.0025 * sr) + 1
    gain_db = rng.uniform(*direct_gain_db)
    early[lo:hi] *= 10.0 ** (gain_db / 20.0)
    start = max(0, direct - int(0.002 * sr))
    early, late = early[start:], late[start:]
    e_direct = float(np.sum(early[lo - start:hi - start] ** 2))
    drr_db = 10.0 * math.log10(max(e_direct, 1e-30)
                               / max(float(np.sum(early ** 2) + np.sum(late ** 2)) - e_direct, 1e-30))
    scale = 1.0 / max(math.sqrt(e_direct), 1e-12)
    info = {"t60": float("nan"), "drr_db": drr_db, "distance": float("nan"), "volume": float("nan"),
            "dry": False, "short": False, "measured": os.path.basename(path)}
    return (early * scale).astype(np.float32), (late * scale).astype(np.float32), info
