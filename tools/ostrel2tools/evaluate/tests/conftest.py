import numpy as np
import pytest
import scipy.signal as sps

FS = 16000


def speech_like(seconds=2.5, fs=FS, seed=7):
    """Voiced 'syllables' (harmonic complex through two moving formant
    resonators, 120-260 ms, raised-cosine envelopes) separated by short pauses:
    syllabic 3-6 Hz modulation like running speech, no recorded data needed."""
    rng = np.random.default_rng(seed)
    out = np.zeros(int(seconds * fs))
    pos = int(0.1 * fs)
    while True:
        length = int(rng.uniform(0.12, 0.26) * fs)
        if pos + length >= len(out) - int(0.1 * fs):
            break
        t = np.arange(length) / fs
        f0 = rng.uniform(100.0, 200.0) * (1.0 + 0.05 * np.sin(2 * np.pi * 3.0 * t))
        phase = 2 * np.pi * np.cumsum(f0) / fs
        voiced = sum(np.sin(k * phase) / k for k in range(1, 40) if k * 200.0 < fs / 2)
        voiced += 0.05 * rng.standard_normal(length)
        for formant in (rng.uniform(300, 900), rng.uniform(1000, 2800)):
            b, a = sps.iirpeak(formant, 4.0, fs)
            voiced = sps.lfilter(b, a, voiced) + 0.3 * voiced
        env = np.sin(np.pi * np.arange(length) / length) ** 2
        out[pos:pos + length] += voiced * env * rng.uniform(0.5, 1.0)
        pos += length + int(rng.uniform(0.03, 0.15) * fs)
    out += 1e-3 * np.sqrt(np.mean(out ** 2)) * rng.standard_normal(len(out))  # recording noise, -60 dB
    return 0.1 * out / np.sqrt(np.mean(out ** 2))


def exponential_rir(t60, fs=FS, seconds=None, seed=3, direct=1.0):
    """Direct impulse followed by exponentially decaying Gaussian noise."""
    rng = np.random.default_rng(seed)
    n = int((seconds if seconds else max(0.3, 1.2 * t60)) * fs)
    t = np.arange(n) / fs
    h = rng.standard_normal(n) * np.exp(-3.0 * np.log(10.0) * t / t60) * 0.1
    h[:int(0.002 * fs)] = 0.0
    h[0] = direct
    return h


@pytest.fixture(scope="session")
def speech():
    return speech_like()
