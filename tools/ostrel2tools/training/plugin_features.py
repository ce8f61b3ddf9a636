"""The plug-in's analysis, band features and mask mapping, in numpy.

Everything here mirrors what the C++ engine computes per hop so that the
network is trained on the features it will see at run time:
  - frame size from the sample rate, hop N/2, periodic sqrt-Hann window,
    input scaled by 2/S (S = window sum) before the transform;
  - N/2 zeros of priming: frame m covers samples m*N/2 - N/2 .. m*N/2 + N/2 - 1;
  - channel-mean magnitude of bins 0..333 pooled into 128 bands;
  - feature = (max(ln(mean), -14) + 14) / 14, non-finite -> 0;
  - silence gate: a frame is silent when its 334 mean magnitudes sum below 1e-12,
    and the third silent frame in a row resets the network.
The training target and the way the plug-in turns outputs into a mask and sound
are here too, so the evaluation can run the mask path with known targets.
"""

import math

import numpy as np
import scipy.fft
from scipy.special import ndtr, ndtri

NUM_MASK_BINS = 334
NUM_BANDS = 128
MASK_DELAY = 3          # the mask of frame t is applied to frame t - 3
SILENCE_LIMIT = 3
SNR_OFFSET_DB = 5.0
SNR_SCALE_DB = 22.0
SNR_CLIP_DB = (-40.0, 50.0)   # targets: beyond these the mapped output saturates anyway
TOP_BANDS_FIRST_BIN = 318     # bins above 333 take the squared mean mask of bins 318..333
REFERENCE_LN_FLOOR = -30.0


def frame_size_for_rate(sample_rate):
    if sample_rate == 88200.0 or sample_rate == 96000.0:
        return 4096
    if sample_rate == 192000.0:
        return 8192
    if sample_rate > 32000.0:
        return 2048
    return 1024


def band_widths():
    return np.array([1 if b < 70 else 2 if b < 90 else 4 if b < 110 else 8
                     for b in range(NUM_BANDS)], dtype=np.int64)


BAND_WIDTHS = band_widths()
BAND_STARTS = np.concatenate([[0], np.cumsum(BAND_WIDTHS)[:-1]])
assert BAND_STARTS[-1] + BAND_WIDTHS[-1] == NUM_MASK_BINS

# bin -> band matrix for pooling means (334 x 128)
POOL = np.zeros((NUM_MASK_BINS, NUM_BANDS), dtype=np.float64)
for _b in range(NUM_BANDS):
    POOL[BAND_STARTS[_b]:BAND_STARTS[_b] + BAND_WIDTHS[_b], _b] = 1.0 / BAND_WIDTHS[_b]
BIN_TO_BAND = np.repeat(np.arange(NUM_BANDS), BAND_WIDTHS)


def analysis_window(n):
    """sqrt of the periodic Hann window, formed in single precision like the engine."""
    i = np.arange(n)
    angle = (np.float32(2.0) * i.astype(np.float32) * np.float32(math.pi)) / np.float32(n)
    angle = angle.astype(np.float32)
    c = np.cos(angle).astype(np.float32)
    h = (0.5 - 0.5 * c.astype(np.float64)).astype(np.float32)
    return np.sqrt(h).astype(np.float32)


def input_gain(n):
    w = analysis_window(n)
    s = np.add.accumulate(w, dtype=np.float32)[-1]
    return np.float32(np.float32(2.0) / s)


def num_frames(num_samples, n):
    hop = n // 2
    if num_samples <= hop:
        return 0
    return (num_samples - 1 - hop) // hop + 1


def frame_signal(x, n):
    """x: [channels, samples] -> frames [frames, channels, n] (scaled, not windowed)."""
    x = np.atleast_2d(np.asarray(x, dtype=np.float32))
    hop = n // 2
    m = num_frames(x.shape[1], n)
    padded = np.concatenate([np.zeros((x.shape[0], hop), np.float32), x], axis=1)
    padded = (padded * input_gain(n)).astype(np.float32)
    idx = np.arange(m)[:, None] * hop + np.arange(n)[None, :]
    return padded[:, idx].transpose(1, 0, 2)


def stft_spectrum(x, n, max_bin=None):
    """Per-channel complex spectra [frames, channels, bins] of the engine's analysis."""
    frames = frame_signal(x, n) * analysis_window(n)
    spec = scipy.fft.rfft(frames, axis=-1)
    if max_bin is not None:
        spec = spec[..., :max_bin]
    return spec


def stft_magnitudes(x, n, max_bin=None):
    """Per-channel magnitudes [frames, channels, bins] of the engine's analysis."""
    return np.abs(stft_spectrum(x, n, max_bin)).astype(np.float32)


def mean_spectrum(x, n):
    """Channel-mean magnitudes of bins 0..333: [frames, 334]."""
    return stft_magnitudes(x, n, NUM_MASK_BINS).mean(axis=1)


def band_means(mean_spec):
    sums = np.add.reduceat(np.asarray(mean_spec, dtype=np.float64), BAND_STARTS, axis=-1)
    return sums / BAND_WIDTHS


def features_from_band_means(means):
    with np.errstate(divide="ignore", invalid="ignore"):
        v = np.log(np.asarray(means, dtype=np.float32))
    v = np.where(np.isfinite(v), v, -14.0)
    v = np.maximum(v, -14.0)
    return ((v + 14.0) / 14.0).astype(np.float32)


def features(x, n):
    """Features [frames, 128] exactly as the filter hands them to the network."""
    return features_from_band_means(band_means(mean_spectrum(x, n)))


def silent_frames(mean_spec):
    s = np.add.accumulate(mean_spec.astype(np.float32), axis=1, dtype=np.float32)[:, -1]
    return s.astype(np.float64) < 1e-12


def gate_closed(mean_spec, start_count=10):
    """Per frame: True when the silence gate skips the network on that frame."""
    silent = silent_frames(mean_spec)
    count = start_count
    closed = np.zeros(silent.shape, dtype=bool)
    for t, s in enumerate(silent):
        count = count + 1 if s else 0
        if count >= SILENCE_LIMIT:
            count = SILENCE_LIMIT
            closed[t] = True
    return closed


def snr_to_output(snr_db):
    """Network output y that the plug-in reads back as this SNR."""
    return ndtr((np.asarray(snr_db, dtype=np.float64) - SNR_OFFSET_DB) / SNR_SCALE_DB)


def output_to_snr(y):
    return SNR_OFFSET_DB + SNR_SCALE_DB * ndtri(np.asarray(y, dtype=np.float64))


def _expint_e1(x):
    from scipy.special import exp1
    return exp1(x)


def snr_to_gain(snr_db):
    """Log-spectral amplitude gain G(xi) = xi/(1+xi) exp(E1(xi)/2), 0 at or below -60 dB."""
    snr_db = np.asarray(snr_db, dtype=np.float64)
    clamped = np.clip(snr_db, -60.0, 40.0)
    xi = np.maximum(10.0 ** (clamped / 10.0), 1e-12)
    g = xi / (1.0 + xi) * np.exp(0.5 * _expint_e1(xi))
    return np.where(snr_db <= -60.0, 0.0, g)


def sensitivity_exponent(sensitivity=50.0):
    return 3.8 * ((sensitivity + 50.0) / 150.0) ** (1.0 / 0.26) + 0.2


def bin_mask(band_gains, sensitivity=50.0, max_reduction=40.0):
    """Band gains [frames, 128] -> shaped mask of bins 0..333 [frames, 334]."""
    mask = band_gains[:, BIN_TO_BAND].astype(np.float64)
    mask[:, 0] = 0.0
    mask = mask ** sensitivity_exponent(sensitivity)
    if max_reduction < 40.0:
        mask = np.maximum(mask, 10.0 ** (max_reduction / -20.0))
    return mask


def features_and_targets(early, rest, n_fft):
    """Features of early + rest and targets of the same frames (no delay applied here).

    early, rest: [samples] or [channels, samples]. Returns features [frames, 128],
    targets y [frames, 128] and the per-frame closed-gate flags."""
    feats, target, closed, _ = features_targets_reference(early, rest, n_fft)
    return feats, target, closed


def features_targets_reference(early, rest, n_fft):
    """features_and_targets, plus the natural log of the band-mean magnitudes of the
    direct + early part [frames, 128] (floored at REFERENCE_LN_FLOOR): the reference the
    masked mixture is compared with."""
    spec_early = stft_spectrum(np.atleast_2d(early), n_fft, NUM_MASK_BINS)
    spec_rest = stft_spectrum(np.atleast_2d(rest), n_fft, NUM_MASK_BINS)
    mean_mix = np.abs(spec_early + spec_rest).mean(axis=1)
    feats = features_from_band_means(band_means(mean_mix))
    closed = gate_closed(mean_mix, start_count=0)
    me = band_means(np.abs(spec_early).mean(axis=1))
    ml = band_means(np.abs(spec_rest).mean(axis=1))
    snr = 20.0 * np.log10((me + 1e-12) / (ml + 1e-12))
    snr = np.clip(snr, *SNR_CLIP_DB)
    early_ln = np.maximum(np.log(np.maximum(me, 1e-30)), REFERENCE_LN_FLOOR)
    return feats, snr_to_output(snr).astype(np.float32), closed, early_ln.astype(np.float32)


def delayed_mask(y, num_bins, sensitivity=50.0, max_reduction=40.0):
    """Outputs y [frames, 128] (row t computed at frame t) -> the mask [frames, num_bins]
    that scales each frame: row t holds the mask computed three frames later, and the
    last three frames, whose masks would come later, stay unity."""
    gains = snr_to_gain(output_to_snr(np.clip(y, 0.0, 1.0)))
    mask = bin_mask(gains, sensitivity, max_reduction)
    top = mask[:, TOP_BANDS_FIRST_BIN:NUM_MASK_BINS].mean(axis=1) ** 2
    full = np.concatenate([mask, np.repeat(top[:, None], num_bins - NUM_MASK_BINS, axis=1)], axis=1)
    delayed = np.ones_like(full)
    delayed[:-MASK_DELAY] = full[MASK_DELAY:]
    return delayed


def resynthesize(spec, n, num_samples):
    """Overlap-add of the engine's frames [frames, channels, N/2+1] back to
    [channels, num_samples], aligned with the input (the plug-in's latency removed).
    A unity mask gives back the input."""
    hop = n // 2
    frames = scipy.fft.irfft(spec, n=n, axis=-1) * (analysis_window(n).astype(np.float64) / input_gain(n))
    out = np.zeros((frames.shape[1], max(num_samples + n, frames.shape[0] * hop + n)))
    for m in range(frames.shape[0]):
        out[:, m * hop:m * hop + n] += frames[m]
    return out[:, hop:hop + num_samples]


def plugin_output(x, n, network, sensitivity=50.0, max_reduction=40.0):
    """What the plug-in makes of x [channels, samples] with frame size n, latency removed.
    network: features [frames, 128] -> outputs y [frames, 128] in [0, 1], row t computed
    at frame t (a trained model, or the target for a bound). The silence gate is left
    out: it only acts on digital silence."""
    x = np.atleast_2d(np.asarray(x, dtype=np.float32))
    xp = np.pad(x, ((0, 0), (0, 2 * n)))  # the last frames with signal get masks computed after them
    spec = stft_spectrum(xp, n)
    y = np.asarray(network(features(xp, n)), dtype=np.float64)
    mask = delayed_mask(y, spec.shape[-1], sensitivity, max_reduction)
    return resynthesize(spec * mask[:, None, :], n, x.shape[1])


def oracle_output(mix, early, n, sensitivity=50.0, max_reduction=40.0):
    """What the plug-in would make of mix = early + rest [channels, samples] if its network
    gave exactly the training target of every frame; latency removed. The upper bound of
    what training can reach with this target and gain rule."""
    mix = np.atleast_2d(np.asarray(mix, dtype=np.float32))
    early = np.atleast_2d(np.asarray(early, dtype=np.float32))
    pad = ((0, 0), (0, 2 * n))
    mix_p, early_p = np.pad(mix, pad), np.pad(early, pad)
    _, targets, _ = features_and_targets(early_p, mix_p - early_p, n)
    y = np.ones_like(targets, dtype=np.float64)
    y[MASK_DELAY:] = targets[:-MASK_DELAY]  # the output at frame t carries the target of t - 3
    return plugin_output(mix, n, lambda _: y, sensitivity, max_reduction)
