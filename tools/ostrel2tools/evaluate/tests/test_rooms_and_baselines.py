import numpy as np
import pytest
import scipy.signal as sps

from ostrel2tools.evaluate import baselines, metrics, rooms

from .conftest import FS, exponential_rir


@pytest.mark.parametrize("t60", [0.3, 0.6, 2.4])
def test_t20_and_t30_recover_the_decay_of_a_synthetic_room(t60):
    h = exponential_rir(t60, seconds=1.5 * t60 + 0.3)
    # measurement noise 70 dB under the start of the tail
    h = h + 1e-4 * np.random.default_rng(9).standard_normal(len(h))
    assert rooms.t20(h, FS) == pytest.approx(t60, rel=0.05)
    assert rooms.t30(h, FS) == pytest.approx(t60, rel=0.05)


def test_direct_path_is_the_first_strong_arrival_not_the_loudest():
    h = np.zeros(2000)
    h[100] = 0.4    # direct sound, 8 dB under
    h[101] = 0.3
    h[600] = 1.0    # a stronger reflection later on
    h[40] = 0.01    # pre-ringing far below
    assert rooms.direct_path_index(h, FS) == 100
    aligned, offset = rooms.align_rir(h, FS, pre_ms=1.0)
    assert offset == 16 and aligned[offset] == 0.4


def test_early_part_keeps_50_ms_after_the_direct_path_with_a_fade():
    h = np.ones(FS)
    early = rooms.early_part(h, FS, direct=16, early_ms=50.0, fade_ms=5.0)
    cut = 16 + 800
    assert np.all(early[:cut - 40] == 1.0)
    assert early[cut] == pytest.approx(0.5, abs=0.05)
    assert np.all(early[cut + 40:] == 0.0)
    assert np.all(np.diff(early[cut - 40:cut + 40]) <= 0.0)


def bursts(seconds=6.0, seed=21):
    """Noise bursts with abrupt offsets and pauses: free decays for the blind estimator."""
    rng = np.random.default_rng(seed)
    x = np.zeros(int(seconds * FS))
    pos = 0
    while pos < len(x):
        on = int(rng.uniform(0.2, 0.4) * FS)
        x[pos:pos + on] = rng.standard_normal(min(on, len(x) - pos))
        pos += on + int(rng.uniform(0.5, 0.8) * FS)
    return x


@pytest.mark.parametrize("t60", [0.4, 1.0])
def test_blind_t60_finds_the_decay_of_reverberant_bursts(t60):
    y = sps.fftconvolve(bursts(), exponential_rir(t60, direct=0.0))
    estimate = rooms.blind_t60(y, FS, **baselines.BLIND_T60_SETTINGS)
    assert estimate == pytest.approx(t60, rel=0.3)


def test_suppression_is_transparent_without_gain_floor_or_reverberation(speech):
    # no late energy predicted from silence, and G_min = 0 dB: output equals input
    out = baselines.late_reverb_suppression(speech, FS, 0.5, gain_floor_db=0.0)
    assert np.max(np.abs(out - speech)) < 1e-9
    assert np.array_equal(baselines.late_reverb_suppression(speech, FS, float("nan")), speech)


def test_suppression_with_true_t60_improves_a_reverberant_signal(speech):
    h = exponential_rir(0.8)
    early = rooms.early_part(h, FS, direct=0)
    y = sps.fftconvolve(speech, h)[:len(speech)]
    ref = sps.fftconvolve(speech, early)[:len(speech)]
    out = baselines.late_reverb_suppression(y, FS, 0.8)
    assert metrics.fw_segmental_snr(ref, out, FS) > metrics.fw_segmental_snr(ref, y, FS) + 1.0
    assert metrics.cepstral_distance(ref, out, FS) < metrics.cepstral_distance(ref, y, FS)
    assert metrics.srmr(out, FS) > metrics.srmr(y, FS)
