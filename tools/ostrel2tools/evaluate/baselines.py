"""Classical late-reverberation suppression, the reference point for the plug-in.

Lebart, Boucher & Denbigh (2001) / Habets: with an exponential decay model of the
room, the late-reverberation power spectral density T_l seconds after a frame is

    lambda_late(t, k) = exp(-2 delta T_l) * lambda_y(t - N_l, k),  delta = 3 ln10 / T60,

and a power spectral subtraction gain G = sqrt(max(1 - lambda_late / lambda_y, G_min^2))
removes it. Offline, numpy only; signals are 1-D float arrays, times in seconds.
"""

import numpy as np
import scipy.signal as sps

from . import rooms


def late_reverb_suppression(y, fs, t60, late_s=0.05, frame_s=0.032, overlap=4,
                            smoothing=0.8, gain_floor_db=-15.0):
    y = np.asarray(y, dtype=np.float64)
    if not np.isfinite(t60) or t60 <= 0.0:
        return y.copy()
    nfft = 1 << int(round(np.log2(frame_s * fs)))
    hop = nfft // overlap
    _, _, Y = sps.stft(y, fs, window="hann", nperseg=nfft, noverlap=nfft - hop,
                       boundary="zeros", padded=True)
    power = np.abs(Y) ** 2
    # recursive smoothing of the periodogram over frames
    psd = np.empty_like(power)
    acc = power[:, 0]
    for t in range(power.shape[1]):
        acc = smoothing * acc + (1.0 - smoothing) * power[:, t]
        psd[:, t] = acc
    n_late = max(1, int(round(late_s * fs / hop)))
    delta = 3.0 * np.log(10.0) / t60
    decay = np.exp(-2.0 * delta * n_late * hop / fs)
    late = np.zeros_like(psd)
    late[:, n_late:] = decay * psd[:, :-n_late]
    floor = 10.0 ** (gain_floor_db / 20.0)
    gain = np.sqrt(np.maximum(1.0 - late / np.maximum(psd, 1e-30), floor * floor))
    _, out = sps.istft(gain * Y, fs, window="hann", nperseg=nfft, noverlap=nfft - hop,
                       boundary=True)
    return out[:len(y)]


def spectral_subtraction_blind(y, fs, **kwargs):
    """Suppression with T60 estimated from the signal itself. Returns (output, T60)."""
    t60 = rooms.blind_t60(y, fs, **BLIND_T60_SETTINGS)
    return late_reverb_suppression(y, fs, t60, **kwargs), t60


# Chosen on a small grid (sub-frame 10/20/40 ms, run length 3/5/10, smoothing,
# decrease criteria, mode/median/max) by the smallest mean |log(T_est / T20)|
# over 128 reverberant speech and music items of the validation rooms; this
# tunes the blind baseline in its own favour.
BLIND_T60_SETTINGS = dict(sub_ms=40.0, min_sub=5, smooth=3, criteria="energy",
                          statistic="mode")
