"""The training features against an independent reference of the plug-in's analysis.

    /usr/bin/python3 -m pytest tools/ostrel2tools/training/tests/test_features.py
"""

import math

import numpy as np
import pytest

from ostrel2tools.training import plugin_features as pf


def naive_frame_magnitudes(x, n, m):
    """Frame m by the textbook definition, in double precision with a direct DFT:
    samples m*N/2 - N/2 .. m*N/2 + N/2 - 1 (zeros before 0), sqrt of the periodic Hann
    window, input scaled by 2 / sum(window)."""
    hop = n // 2
    idx = np.arange(n) + m * hop - hop
    seg = np.where(idx >= 0, x[np.clip(idx, 0, None)], 0.0)
    w = np.sqrt(0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / n))
    seg = seg * w * (2.0 / w.sum())
    k = np.arange(pf.NUM_MASK_BINS)[:, None]
    dft = np.exp(-2j * np.pi * k * np.arange(n)[None, :] / n)
    return np.abs(dft @ seg)


@pytest.mark.parametrize("rate,n", [(22050.0, 1024), (32000.0, 1024), (32001.0, 2048),
                                    (44100.0, 2048), (48000.0, 2048), (176400.0, 2048),
                                    (88200.0, 4096), (96000.0, 4096), (192000.0, 8192)])
def test_frame_size_follows_the_rate(rate, n):
    assert pf.frame_size_for_rate(rate) == n


def test_band_layout_covers_bins_0_to_333():
    assert pf.BAND_WIDTHS.sum() == 334
    assert list(pf.BAND_WIDTHS[[0, 69, 70, 89, 90, 109, 110, 127]]) == [1, 1, 2, 2, 4, 4, 8, 8]
    assert (pf.BAND_STARTS[126], pf.BAND_STARTS[127]) == (318, 326)


@pytest.mark.parametrize("n", [1024, 2048])
def test_magnitudes_match_a_direct_dft(n):
    rng = np.random.default_rng(4)
    x = rng.standard_normal(3 * n).astype(np.float32) * 0.3
    ours = pf.mean_spectrum(x[None], n)
    assert ours.shape == (pf.num_frames(x.size, n), 334)
    for m in (0, 1, 4):
        ref = naive_frame_magnitudes(x.astype(np.float64), n, m)
        np.testing.assert_allclose(ours[m], ref, rtol=2e-4, atol=2e-6)


def test_window_scaling_reads_a_centred_sinusoid_as_its_amplitude():
    n = 2048
    amp = 0.25
    x = amp * np.cos(2 * np.pi * 100 * np.arange(8 * n) / n)
    spec = pf.mean_spectrum(x[None].astype(np.float32), n)
    assert spec[6, 100] == pytest.approx(amp, rel=1e-4)
    assert pf.input_gain(n) == pytest.approx(0.0015339806, rel=1e-6)


def test_first_frame_is_taken_after_half_a_frame_with_priming():
    n = 1024
    x = np.zeros(4 * n, np.float32)
    x[n // 2 - 1] = 1.0  # last sample of frame 0, first sample of frame 1 is N/2
    mags = pf.mean_spectrum(x[None], n)
    # frame 0 sees the impulse at its last window position (window value ~0), frame 1 at its middle
    assert mags[0].max() < 1e-5
    assert mags[1, 0] == pytest.approx(2.0 / pf.analysis_window(n).astype(np.float64).sum()
                                       * pf.analysis_window(n)[n // 2 - 1], rel=1e-5)
    assert pf.num_frames(n // 2, n) == 0 and pf.num_frames(n // 2 + 1, n) == 1


def test_stereo_uses_the_channel_mean_of_magnitudes():
    n = 1024
    rng = np.random.default_rng(1)
    left = rng.standard_normal(2 * n).astype(np.float32)
    right = rng.standard_normal(2 * n).astype(np.float32)
    both = pf.mean_spectrum(np.stack([left, right]), n)
    expected = 0.5 * (pf.mean_spectrum(left[None], n) + pf.mean_spectrum(right[None], n))
    np.testing.assert_allclose(both, expected, rtol=1e-5)


@pytest.mark.parametrize("mean,feature", [(0.0, 0.0), (1e-6, 0.01318), (1e-3, 0.5066),
                                          (1.0, 1.0), (10.0, 1.1645), (np.inf, 0.0),
                                          (np.nan, 0.0), (1e-9, 0.0)])
def test_feature_compression(mean, feature):
    assert pf.features_from_band_means(np.array([mean]))[0] == pytest.approx(feature, abs=1e-4)


def test_band_features_pool_bin_means_before_the_log():
    spec = np.zeros((1, 334))
    spec[0, 110:114] = [1e-3, 3e-3, 0.0, 0.0]       # band 90, four bins
    f = pf.features_from_band_means(pf.band_means(spec))
    assert f[0, 90] == pytest.approx((math.log(1e-3) + 14) / 14, abs=1e-5)


def test_gate_closes_on_the_third_silent_frame_and_reopens_at_once():
    spec = np.ones((10, 334), np.float32)
    spec[3:8] = 0.0
    closed = pf.gate_closed(spec, start_count=10)
    assert list(closed) == [False, False, False, False, False, True, True, True, False, False]
    assert pf.gate_closed(np.zeros((2, 334), np.float32), start_count=10).all()


@pytest.mark.parametrize("y,snr,gain", [(0.5, 5.0, 0.763794), (0.25, -9.83877, 0.230039),
                                        (0.75, 19.8388, 0.989728), (0.1, -23.1941, 0.0517506),
                                        (0.9, 33.1941, 0.999521)])
def test_output_snr_and_gain_mapping(y, snr, gain):
    assert pf.output_to_snr(y) == pytest.approx(snr, abs=1e-3)
    assert pf.snr_to_output(snr) == pytest.approx(y, abs=1e-5)
    assert pf.snr_to_gain(snr) == pytest.approx(gain, rel=2e-4)


def test_gain_is_zero_at_or_below_minus_60_db():
    assert pf.snr_to_gain(-60.0) == 0.0
    assert pf.snr_to_gain(-59.99) == pytest.approx(7.49e-4, rel=1e-2)
    assert pf.snr_to_gain(100.0) == pytest.approx(0.9999, abs=1e-4)


def test_mask_shaping_at_default_sensitivity_keeps_gains_and_zeroes_dc():
    gains = np.full((1, 128), 0.5)
    mask = pf.bin_mask(gains, 50.0)
    assert mask[0, 0] == 0.0
    assert mask[0, 1] == pytest.approx(0.5 ** 0.9989, rel=1e-3)
    assert pf.bin_mask(gains, 100.0)[0, 5] == pytest.approx(0.5 ** 4, rel=1e-4)
    assert pf.bin_mask(np.zeros((1, 128)), 50.0, 20.0).min() == pytest.approx(0.1)


@pytest.mark.parametrize("channels", [1, 2])
def test_resynthesis_with_a_unity_mask_gives_back_the_input(channels):
    n = 1024
    x = np.random.default_rng(5).standard_normal((channels, 5 * n + 77)).astype(np.float32)
    spec = pf.stft_spectrum(np.pad(x, ((0, 0), (0, n))), n)
    np.testing.assert_allclose(pf.resynthesize(spec, n, x.shape[1]), x, atol=2e-6)


def test_delayed_mask_applies_the_mask_of_frame_t_to_frame_t_minus_3():
    y = np.full((8, 128), pf.snr_to_output(40.0))
    y[5] = pf.snr_to_output(-60.0)  # computed at frame 5: silences frame 2
    mask = pf.delayed_mask(y, 1025)
    assert mask.shape == (8, 1025)
    assert mask[2, 1:].max() == 0.0
    assert mask[[0, 1, 3, 4], 1:].min() > 0.99
    assert (mask[5:] == 1.0).all()  # their masks would come after the end
    assert (mask[:5, 0] == 0.0).all()


def test_target_bound_keeps_the_early_part_and_removes_a_late_tail():
    sr, n = 48000, 2048
    rng = np.random.default_rng(9)
    early = np.zeros(2 * sr, np.float32)
    early[: sr] = 0.1 * rng.standard_normal(sr)
    tail = np.zeros_like(early)
    tail[sr:] = 0.1 * rng.standard_normal(sr) * np.exp(-np.arange(sr) / (0.3 * sr))
    out = pf.oracle_output(early + tail, early, n)[0]
    during, after = slice(n, sr - 2 * n), slice(sr + 2 * n, 2 * sr)
    assert np.sum((out[during] - early[during]) ** 2) < 1e-3 * np.sum(early[during] ** 2)
    assert np.sum(out[after] ** 2) < 1e-3 * np.sum(tail[after] ** 2)
