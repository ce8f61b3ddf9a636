"""Objective quality measures for de-reverberation, in numpy/scipy.

Every function takes 1-D float arrays at the given sample rate (16 kHz for the
REVERB-style measures) and returns a float. Intrusive measures take the
reference first and the signal under test second.

Conventions (reconstructed from the published descriptions, see docs/quality.md):

- cepstral_distance: REVERB challenge cepsdist: 25 ms Hann frames, 10 ms shift,
  real cepstrum (spectral floor -100 dB), 24 coefficients plus c0, cepstral
  mean normalisation per signal, per-frame distance
  10/ln10 * sqrt((c0x-c0y)^2 + 2*sum_{k=1..24}(ckx-cky)^2) clipped to [0, 10]; mean over frames.
- log_likelihood_ratio: REVERB lpcllr: same framing, LPC order 12 (autocorrelation
  method), LLR = log(a_y R_x a_y^T / a_x R_x a_x^T) clipped to [0, 2]; mean over frames.
- fw_segmental_snr: REVERB fwsegsnr: same framing, unit-energy normalised
  signals, 23 mel bands of the magnitude spectrum, band SNR
  10 log10(X^2 / (X - Y)^2) clipped to [-10, 35] dB, weighted by X^0.2; mean over
  frames. bands="critical25" gives Hu & Loizou's 25 Gaussian critical bands
  (30 ms frames, quarter-frame shift) instead.
- srmr: Falk, Zheng & Chan (2010) speech-to-reverberation modulation energy
  ratio: 23 gammatone bands (ERB-spaced from 125 Hz), Hilbert envelopes, 8
  modulation bands (4 to 128 Hz, log-spaced, Q = 2), 256 ms Hamming frames with
  64 ms shift; ratio of energy in modulation bands 1-4 to bands 5..K*, K* from the
  90 % energy bandwidth. Non-intrusive.
- stoi: Taal, Hendriks, Heusdens & Jensen (2011).
"""

import numpy as np
import scipy.fft
import scipy.signal as sps

EPS = np.finfo(np.float64).eps


# ----------------------------------------------------------------------------
# framing helpers

def _hanning_symmetric(n):
    """MATLAB's hanning(n): symmetric Hann without the zero end points."""
    k = np.arange(1, n + 1)
    return 0.5 * (1.0 - np.cos(2.0 * np.pi * k / (n + 1)))


def _frames(x, frame, shift):
    num = (len(x) - frame + shift) // shift
    if num < 1:
        raise ValueError("signal shorter than one analysis frame")
    idx = np.arange(frame)[None, :] + shift * np.arange(num)[:, None]
    return x[idx]


def _match(x, y):
    x = np.asarray(x, dtype=np.float64).ravel()
    y = np.asarray(y, dtype=np.float64).ravel()
    n = min(len(x), len(y))
    return x[:n], y[:n]


# ----------------------------------------------------------------------------
# cepstral distance

def cepstral_distance(ref, deg, fs=16000, order=24, frame_s=0.025, shift_s=0.01,
                      cmn=True, return_frames=False):
    x, y = _match(ref, deg)
    frame = int(frame_s * fs)
    shift = int(shift_s * fs)
    win = _hanning_symmetric(frame)
    floor = 10.0 ** (-100.0 / 20.0)

    def real_cepstrum(sig):
        frames = _frames(sig, frame, shift) * win
        mag = np.maximum(np.abs(np.fft.fft(frames, axis=1)), floor)
        return np.real(np.fft.ifft(np.log(mag), axis=1))[:, :order + 1]

    cx = real_cepstrum(x)
    cy = real_cepstrum(y)
    if cmn:
        cx = cx - cx.mean(axis=0)
        cy = cy - cy.mean(axis=0)
    err = (cx - cy) ** 2
    ds = 10.0 / np.log(10.0) * np.sqrt(2.0 * err[:, 1:].sum(axis=1) + err[:, 0])
    ds = np.clip(ds, 0.0, 10.0)
    return ds if return_frames else float(np.mean(ds))


# ----------------------------------------------------------------------------
# log-likelihood ratio

def _autocorr(frames, order):
    n = frames.shape[1]
    spec = np.fft.rfft(frames, 2 * n, axis=1)
    r = np.fft.irfft(np.abs(spec) ** 2, axis=1)[:, :order + 1]
    return r


def _levinson(r):
    """Prediction polynomials [1, a1..ap], one per row of autocorrelations
    (Levinson-Durbin, all rows at once)."""
    r = np.array(r, dtype=np.float64)
    r[:, 0] = r[:, 0] * (1.0 + 1e-9) + 1e-20  # keeps digital silence well defined
    frames, width = r.shape
    a = np.zeros((frames, width))
    a[:, 0] = 1.0
    err = r[:, 0].copy()
    for m in range(1, width):
        acc = r[:, m] + np.sum(a[:, 1:m] * r[:, m - 1:0:-1], axis=1)
        k = -acc / err
        a[:, 1:m] = a[:, 1:m] + k[:, None] * a[:, m - 1:0:-1]
        a[:, m] = k
        err = err * (1.0 - k * k)
    return a


def _quadratic_toeplitz(a, r):
    """a R a^T for each row, R the symmetric Toeplitz matrix of r."""
    total = r[:, 0] * np.sum(a * a, axis=1)
    for lag in range(1, a.shape[1]):
        total += 2.0 * r[:, lag] * np.sum(a[:, lag:] * a[:, :-lag], axis=1)
    return total


def log_likelihood_ratio(ref, deg, fs=16000, order=12, frame_s=0.025, shift_s=0.01,
                         return_frames=False):
    x, y = _match(ref, deg)
    frame = int(frame_s * fs)
    shift = int(shift_s * fs)
    win = _hanning_symmetric(frame)
    fx = _frames(x, frame, shift) * win
    fy = _frames(y, frame, shift) * win
    rx = _autocorr(fx, order)
    ry = _autocorr(fy, order)
    ax = _levinson(rx)
    ay = _levinson(ry)
    rx_reg = rx.copy()
    rx_reg[:, 0] = rx_reg[:, 0] * (1.0 + 1e-9) + 1e-20
    num = _quadratic_toeplitz(ay, rx_reg)
    den = _quadratic_toeplitz(ax, rx_reg)
    ds = np.log(np.maximum(num, EPS) / np.maximum(den, EPS))
    ds = np.clip(ds, 0.0, 2.0)
    return ds if return_frames else float(np.mean(ds))


# ----------------------------------------------------------------------------
# frequency-weighted segmental SNR

def _mel_filterbank(num_bands, nfft, fs):
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    edges = mel_to_hz(np.linspace(0.0, hz_to_mel(fs / 2.0), num_bands + 2))
    freqs = np.arange(nfft // 2 + 1) * fs / nfft
    fb = np.zeros((num_bands, len(freqs)))
    for b in range(num_bands):
        lo, mid, hi = edges[b], edges[b + 1], edges[b + 2]
        rise = (freqs - lo) / (mid - lo)
        fall = (hi - freqs) / (hi - mid)
        fb[b] = np.maximum(0.0, np.minimum(rise, fall))
    return fb


# Hu & Loizou's critical-band table (Hz)
_CB_CENTRES = np.array([50.0, 120.0, 190.0, 260.0, 330.0, 400.0, 470.0, 540.0, 617.372,
                        703.378, 798.717, 904.554, 1020.38, 1148.30, 1288.72, 1442.54,
                        1610.70, 1794.16, 1993.93, 2211.08, 2446.71, 2701.97, 2978.04,
                        3276.17, 3597.63])
_CB_WIDTHS = np.array([70.0, 70.0, 70.0, 70.0, 70.0, 70.0, 70.0, 77.3724, 86.0056,
                       95.3398, 105.411, 116.256, 127.914, 140.423, 153.823, 168.154,
                       183.457, 199.776, 217.153, 235.631, 255.255, 276.072, 298.126,
                       321.465, 346.136])


def _critical_filterbank(nfft, fs):
    n_freq = nfft // 2 + 1
    max_freq = fs / 2.0
    bw_min = _CB_WIDTHS[0]
    min_factor = np.exp(-30.0 / (20.0 * np.log10(np.e)))
    j = np.arange(n_freq)
    fb = np.zeros((len(_CB_CENTRES), n_freq))
    for i, (cf, bw_hz) in enumerate(zip(_CB_CENTRES, _CB_WIDTHS)):
        f0 = cf / max_freq * n_freq
        bw = bw_hz / max_freq * n_freq
        norm = np.log(bw_min) - np.log(bw_hz)
        g = np.exp(-11.0 * ((j - np.floor(f0)) / bw) ** 2 + norm)
        fb[i] = g * (g > min_factor)
    return fb


def fw_segmental_snr(ref, deg, fs=16000, bands="mel23", return_frames=False):
    x, y = _match(ref, deg)
    if bands == "mel23":
        frame = int(0.025 * fs)
        shift = int(0.01 * fs)
        nfft = 1 << int(np.ceil(np.log2(frame)))
        fb = _mel_filterbank(23, nfft, fs)
        win = _hanning_symmetric(frame)
    elif bands == "critical25":
        frame = int(round(0.030 * fs))
        shift = frame // 4
        nfft = 1 << int(np.ceil(np.log2(2 * frame)))
        fb = _critical_filterbank(nfft, fs)
        win = _hanning_symmetric(frame)
    else:
        raise ValueError("bands must be 'mel23' or 'critical25'")
    x = x / (np.sqrt(np.sum(x ** 2)) + EPS)
    y = y / (np.sqrt(np.sum(y ** 2)) + EPS)
    fx = np.abs(np.fft.rfft(_frames(x, frame, shift) * win, nfft, axis=1)) @ fb.T
    fy = np.abs(np.fft.rfft(_frames(y, frame, shift) * win, nfft, axis=1)) @ fb.T
    weight = fx ** 0.2
    diff = fx - fy
    with np.errstate(divide="ignore"):
        snr = 10.0 * np.log10(fx ** 2 / diff ** 2)  # identical bands: +inf, clipped to 35
    snr = np.clip(np.nan_to_num(snr, nan=35.0), -10.0, 35.0)
    total = np.sum(weight, axis=1)
    # frames of digital silence in the reference carry no weight at all: left out
    keep = total > 0.0
    ds = np.sum(weight * snr, axis=1)[keep] / total[keep]
    return ds if return_frames else float(np.mean(ds))


# ----------------------------------------------------------------------------
# SRMR

_EAR_Q = 9.26449
_MIN_BW = 24.7


def erb_space(low, high, n):
    """Slaney's ERB-spaced centre frequencies, ascending."""
    i = np.arange(1, n + 1)
    c = _EAR_Q * _MIN_BW
    cf = -c + np.exp(i * (-np.log(high + c) + np.log(low + c)) / n) * (high + c)
    return cf[::-1]


def _gammatone_sos(cf, fs):
    """Slaney's 4th-order gammatone as four biquads, unit gain at cf."""
    t = 1.0 / fs
    erb = cf / _EAR_Q + _MIN_BW
    b = 1.019 * 2.0 * np.pi * erb
    arg = 2.0 * cf * np.pi * t
    e = np.exp(b * t)
    b1 = -2.0 * np.cos(arg) / e
    b2 = np.exp(-2.0 * b * t)
    s1 = 2.0 * np.sqrt(3.0 + 2.0 ** 1.5) * t * np.sin(arg) / e
    s2 = 2.0 * np.sqrt(3.0 - 2.0 ** 1.5) * t * np.sin(arg) / e
    c = 2.0 * t * np.cos(arg) / e
    a1s = [-(c + s1) / 2.0, -(c - s1) / 2.0, -(c + s2) / 2.0, -(c - s2) / 2.0]
    sos = np.array([[t, a1, 0.0, 1.0, b1, b2] for a1 in a1s])
    _, h = sps.sosfreqz(sos, worN=[cf], fs=fs)
    sos[0, :3] /= np.abs(h[0])
    return sos, erb


_MOD_CENTRES = np.geomspace(4.0, 128.0, 8)
_MOD_Q = 2.0


def _modulation_filter(fc, fs):
    w0 = np.tan(np.pi * fc / fs)
    b0 = w0 / _MOD_Q
    b = np.array([b0, 0.0, -b0])
    a = np.array([1.0 + b0 + w0 ** 2, 2.0 * w0 ** 2 - 2.0, 1.0 - b0 + w0 ** 2])
    return b / a[0], a / a[0]


def _modulation_upper_cutoffs():
    # -3 dB edges of a Q = 2 resonator: fc * (sqrt(1 + 1/(4Q^2)) + 1/(2Q))
    q = _MOD_Q
    return _MOD_CENTRES * (np.sqrt(1.0 + 1.0 / (4.0 * q * q)) + 1.0 / (2.0 * q))


def srmr(x, fs=16000, num_bands=23, low_freq=125.0, frame_s=0.256, shift_s=0.064,
         return_energy=False):
    x = np.asarray(x, dtype=np.float64).ravel()
    cfs = erb_space(low_freq, fs / 2.0, num_bands)
    frame = int(round(frame_s * fs))
    shift = int(round(shift_s * fs))
    if len(x) < frame:
        x = np.concatenate([x, np.zeros(frame - len(x))])
    win = np.hamming(frame)
    mod_filters = [_modulation_filter(fc, fs) for fc in _MOD_CENTRES]
    energy = np.zeros((num_bands, len(_MOD_CENTRES)))
    erbs = np.zeros(num_bands)
    for j, cf in enumerate(cfs):
        sos, erbs[j] = _gammatone_sos(cf, fs)
        band = sps.sosfilt(sos, x)
        env = np.abs(sps.hilbert(band, N=scipy.fft.next_fast_len(len(band))))[:len(band)]
        mods = np.stack([sps.lfilter(b, a, env) for b, a in mod_filters])
        # windowed frame energies of all modulation bands at once: sum_n w[n]^2 m[s+n]^2
        framed = np.lib.stride_tricks.sliding_window_view(mods ** 2, frame, axis=1)[:, ::shift]
        energy[j] = (framed @ (win ** 2)).mean(axis=1)
    total = energy.sum()
    band_energy = energy.sum(axis=1)
    cumulative = np.cumsum(band_energy) / max(total, EPS)
    idx90 = int(np.searchsorted(cumulative, 0.9))
    bw = erbs[min(idx90, num_bands - 1)]
    cutoffs = _modulation_upper_cutoffs()
    k_star = 8
    for k in range(4, 8):
        if bw <= cutoffs[k]:
            k_star = k + 1
            break
    num = energy[:, :4].sum()
    den = energy[:, 4:k_star].sum()
    score = float(num / max(den, EPS))
    if return_energy:
        return score, energy, k_star
    return score


# ----------------------------------------------------------------------------
# STOI

STOI_FS = 10000
_STOI_FRAME = 256
_STOI_NFFT = 512
_STOI_BANDS = 15
_STOI_MIN_FREQ = 150.0
_STOI_SEGMENT = 30
_STOI_BETA = -15.0
_STOI_DYN_RANGE = 40.0


def third_octave_bands(fs=STOI_FS, nfft=_STOI_NFFT, num_bands=_STOI_BANDS,
                       min_freq=_STOI_MIN_FREQ):
    """Band matrix (num_bands x nfft/2+1) and centre frequencies, as in Taal's thirdoct."""
    f = np.linspace(0.0, fs, nfft + 1)[:nfft // 2 + 1]
    k = np.arange(num_bands)
    cf = 2.0 ** (k / 3.0) * min_freq
    fl = np.sqrt(2.0 ** (k / 3.0) * min_freq * 2.0 ** ((k - 1.0) / 3.0) * min_freq)
    fr = np.sqrt(2.0 ** (k / 3.0) * min_freq * 2.0 ** ((k + 1.0) / 3.0) * min_freq)
    bands = np.zeros((num_bands, len(f)))
    for i in range(num_bands):
        lo = int(np.argmin((f - fl[i]) ** 2))
        hi = int(np.argmin((f - fr[i]) ** 2))
        bands[i, lo:hi] = 1.0
    return bands, cf


def _stoi_window():
    return _hanning_symmetric(_STOI_FRAME)


def remove_silent_frames(x, y, dyn_range=_STOI_DYN_RANGE, frame=_STOI_FRAME,
                         hop=_STOI_FRAME // 2):
    win = _stoi_window()
    starts = np.arange(0, len(x) - frame, hop)
    if len(starts) == 0:
        return x[:0], y[:0]
    idx = starts[:, None] + np.arange(frame)[None, :]
    xf = x[idx] * win
    yf = y[idx] * win
    level = 20.0 * np.log10(np.linalg.norm(xf, axis=1) / np.sqrt(frame) + EPS)
    keep = (level - level.max() + dyn_range) > 0
    xf = xf[keep]
    yf = yf[keep]
    n = len(xf)
    out_len = (n - 1) * hop + frame if n else 0
    xs = np.zeros(out_len)
    ys = np.zeros(out_len)
    for i in range(n):
        xs[i * hop:i * hop + frame] += xf[i]
        ys[i * hop:i * hop + frame] += yf[i]
    return xs, ys


def _stoi_spectrogram(x):
    win = _stoi_window()
    starts = np.arange(0, len(x) - _STOI_FRAME, _STOI_FRAME // 2)
    idx = starts[:, None] + np.arange(_STOI_FRAME)[None, :]
    return np.fft.rfft(x[idx] * win, _STOI_NFFT, axis=1).T  # bins x frames


def resample(x, fs_in, fs_out):
    if fs_in == fs_out:
        return np.asarray(x, dtype=np.float64)
    from math import gcd
    g = gcd(int(fs_in), int(fs_out))
    return sps.resample_poly(np.asarray(x, dtype=np.float64), int(fs_out) // g, int(fs_in) // g)


def stoi(ref, deg, fs=16000):
    x, y = _match(ref, deg)
    x = resample(x, fs, STOI_FS)
    y = resample(y, fs, STOI_FS)
    x, y = remove_silent_frames(x, y)
    bands, _ = third_octave_bands()
    if len(x) < _STOI_FRAME * 2:
        raise ValueError("not enough active speech for STOI")
    X = np.sqrt(bands @ (np.abs(_stoi_spectrogram(x)) ** 2))
    Y = np.sqrt(bands @ (np.abs(_stoi_spectrogram(y)) ** 2))
    n = _STOI_SEGMENT
    if X.shape[1] < n:
        raise ValueError("not enough active speech for STOI (need 30 frames)")
    c = 10.0 ** (-_STOI_BETA / 20.0)
    scores = []
    for m in range(n, X.shape[1] + 1):
        xs = X[:, m - n:m]
        ys = Y[:, m - n:m]
        alpha = np.sqrt(np.sum(xs ** 2, axis=1, keepdims=True)
                        / (np.sum(ys ** 2, axis=1, keepdims=True) + EPS))
        yp = np.minimum(alpha * ys, xs * (1.0 + c))
        xn = xs - xs.mean(axis=1, keepdims=True)
        yn = yp - yp.mean(axis=1, keepdims=True)
        xn = xn / (np.linalg.norm(xn, axis=1, keepdims=True) + EPS)
        yn = yn / (np.linalg.norm(yn, axis=1, keepdims=True) + EPS)
        scores.append(np.sum(xn * yn, axis=1))
    return float(np.mean(scores))


# ----------------------------------------------------------------------------

def all_metrics(ref, deg, fs=16000, keys=None):
    """The measures of the report for one item (signals at `fs`, aligned): every one, or `keys`."""
    measures = {
        "CD": lambda: cepstral_distance(ref, deg, fs),
        "LLR": lambda: log_likelihood_ratio(ref, deg, fs),
        "FWSegSNR": lambda: fw_segmental_snr(ref, deg, fs),
        "FWSegSNR-CB25": lambda: fw_segmental_snr(ref, deg, fs, bands="critical25"),
        "SRMR": lambda: srmr(deg, fs),
        "STOI": lambda: stoi(ref, deg, fs),
    }
    return {key: measures[key]() for key in (keys or measures)}
