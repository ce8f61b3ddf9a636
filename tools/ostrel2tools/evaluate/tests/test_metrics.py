import numpy as np
import pytest
import scipy.linalg
import scipy.signal as sps

from ostrel2tools.evaluate import metrics

from .conftest import FS, exponential_rir, speech_like

INTRUSIVE = {
    # name: (function, ideal value, True when larger is better)
    "CD": (lambda r, d: metrics.cepstral_distance(r, d, FS), 0.0, False),
    "LLR": (lambda r, d: metrics.log_likelihood_ratio(r, d, FS), 0.0, False),
    "FWSegSNR": (lambda r, d: metrics.fw_segmental_snr(r, d, FS), 35.0, True),
    "FWSegSNR-CB25": (lambda r, d: metrics.fw_segmental_snr(r, d, FS, bands="critical25"), 35.0, True),
    "STOI": (lambda r, d: metrics.stoi(r, d, FS), 1.0, True),
}


def reverberant(x, t60):
    return sps.fftconvolve(x, exponential_rir(t60))[:len(x)]


def noisy(x, snr_db, seed=11):
    noise = np.random.default_rng(seed).standard_normal(len(x))
    noise *= np.sqrt(np.mean(x ** 2) / np.mean(noise ** 2)) * 10.0 ** (-snr_db / 20.0)
    return x + noise


@pytest.mark.parametrize("name", sorted(INTRUSIVE))
def test_identical_signals_give_the_ideal_value(speech, name):
    fn, ideal, _ = INTRUSIVE[name]
    assert fn(speech, speech) == pytest.approx(ideal, abs=1e-9)


@pytest.mark.parametrize("name", ["CD", "LLR", "STOI", "FWSegSNR"])
def test_global_gain_does_not_matter(speech, name):
    # CD by cepstral mean normalisation, LLR/STOI by construction, FWSegSNR by energy normalisation
    fn, ideal, _ = INTRUSIVE[name]
    # (CD only up to the bins that meet its -100 dB spectral floor)
    assert fn(speech, 0.3 * speech) == pytest.approx(ideal, abs=0.01)


@pytest.mark.parametrize("degrade,levels", [
    ("reverb", [0.2, 0.5, 1.0, 2.0]),
    ("noise", [30.0, 15.0, 5.0, -5.0]),
])
@pytest.mark.parametrize("name", sorted(INTRUSIVE))
def test_intrusive_measures_degrade_monotonically(speech, name, degrade, levels):
    fn, _, larger_better = INTRUSIVE[name]
    make = reverberant if degrade == "reverb" else noisy
    scores = [fn(speech, make(speech, level)) for level in levels]
    steps = np.diff(scores) if not larger_better else -np.diff(scores)
    assert np.all(steps > 0), scores


def test_srmr_falls_with_reverberation(speech):
    # (below ~0.3 s a little reverberation can raise SRMR: it smooths the pitch
    # beating that reaches the 128 Hz modulation band, a known trait of the measure)
    scores = [metrics.srmr(speech, FS)] + [metrics.srmr(reverberant(speech, t60), FS) for t60 in (0.6, 1.2, 2.4)]
    assert np.all(np.diff(scores) < 0), scores
    assert scores[0] > 2.0 * scores[-1]


def test_srmr_falls_with_noise(speech):
    scores = [metrics.srmr(noisy(speech, snr), FS) for snr in (30.0, 10.0, 0.0)]
    assert np.all(np.diff(scores) < 0), scores


def test_srmr_ignores_gain_and_rates_white_noise_low(speech):
    assert metrics.srmr(0.25 * speech, FS) == pytest.approx(metrics.srmr(speech, FS), rel=1e-9)
    noise = np.random.default_rng(5).standard_normal(2 * FS)
    # flat modulation spectrum: energy in 4-18 Hz vs 18-128 Hz is well below speech's
    assert metrics.srmr(noise, FS) < 0.5 * metrics.srmr(speech, FS)


def test_srmr_gammatone_bank_is_unit_gain_at_centre_and_erb_spaced():
    cfs = metrics.erb_space(125.0, 8000.0, 23)
    assert cfs[0] == pytest.approx(125.0, rel=1e-9)
    assert len(cfs) == 23 and np.all(np.diff(cfs) > 0) and cfs[-1] < 8000.0
    erb_number = np.log(cfs + 9.26449 * 24.7)
    assert np.allclose(np.diff(erb_number), np.diff(erb_number)[0])
    for cf in cfs[cfs < FS / 4][::4]:
        sos, _ = metrics._gammatone_sos(cf, FS)
        freqs = np.array([cf, cf * 0.5, cf * 2.0])
        _, h = sps.sosfreqz(sos, worN=freqs, fs=FS)
        assert abs(h[0]) == pytest.approx(1.0, rel=1e-9)
        assert abs(h[1]) < 0.1 and abs(h[2]) < 0.1


def test_stoi_third_octave_bands_match_the_published_layout():
    bands, cf = metrics.third_octave_bands()
    assert bands.shape == (15, 257)
    assert cf[0] == 150.0 and cf[-1] == pytest.approx(150.0 * 2 ** (14 / 3))
    freqs = np.arange(257) * 10000.0 / 512
    for row, centre in zip(bands, cf):
        covered = freqs[row > 0]
        assert covered.min() <= centre <= covered.max() + 10000.0 / 512
    assert bands.sum(axis=0).max() == 1.0  # bands do not overlap


def test_stoi_known_cases(speech):
    # identical and scaled copies are perfectly intelligible
    assert metrics.stoi(speech, speech) == pytest.approx(1.0, abs=1e-9)
    assert metrics.stoi(speech, 4.0 * speech) == pytest.approx(1.0, abs=1e-9)
    # unrelated noise carries no envelope information (the clipping step alone
    # lends it some correlation, hence the usual floor of STOI around 0.3)
    noise = np.random.default_rng(1).standard_normal(len(speech))
    assert metrics.stoi(speech, noise) < 0.4
    # silence added to both signals is removed before scoring
    pad = np.zeros(FS // 2)
    y = noisy(speech, 0.0)
    padded = metrics.stoi(np.concatenate([pad, speech, pad]), np.concatenate([pad, y, pad]))
    assert padded == pytest.approx(metrics.stoi(speech, y), abs=0.02)
    # speech-shaped degradation is judged worse than mild degradation, in the usual ranges
    assert 0.9 < metrics.stoi(speech, noisy(speech, 20.0)) < 1.0
    assert metrics.stoi(speech, noisy(speech, -10.0)) < 0.75


def test_stoi_silent_frame_removal_keeps_frames_within_40_db():
    frame, hop = 256, 128
    loud = np.random.default_rng(2).standard_normal(10 * hop)
    quiet = 10.0 ** (-50.0 / 20.0) * np.random.default_rng(3).standard_normal(10 * hop)
    x = np.concatenate([loud, quiet, loud])
    xs, ys = metrics.remove_silent_frames(x, x.copy())
    assert np.array_equal(xs, ys)
    assert len(xs) < len(x) - 6 * hop  # most of the quiet stretch is gone
    assert len(xs) > 2 * len(loud) - 4 * frame


def test_cepstral_distance_clips_at_ten(speech):
    other = speech_like(seed=99)
    frames = metrics.cepstral_distance(speech, other[:len(speech)], FS, return_frames=True)
    assert frames.max() <= 10.0 and frames.min() >= 0.0


def test_llr_matches_direct_lpc_on_one_frame():
    # the Levinson solution must minimise the prediction error of an AR(2) process
    rng = np.random.default_rng(4)
    e = rng.standard_normal(4000)
    x = sps.lfilter([1.0], [1.0, -1.3, 0.8], e)
    r = metrics._autocorr(x[None, :], 2)
    a = metrics._levinson(r)[0]
    assert a == pytest.approx([1.0, -1.3, 0.8], abs=0.05)
    # and agree with solving the normal equations directly
    toe = scipy.linalg.toeplitz(r[0][:2])
    direct = np.linalg.solve(toe, -r[0][1:3])
    assert a[1:] == pytest.approx(direct, rel=1e-6)


def test_llr_quadratic_form_matches_the_explicit_toeplitz_product():
    rng = np.random.default_rng(6)
    r = metrics._autocorr(rng.standard_normal((3, 400)), 12)
    a = rng.standard_normal((3, 13))
    explicit = [a[i] @ scipy.linalg.toeplitz(r[i]) @ a[i] for i in range(3)]
    assert metrics._quadratic_toeplitz(a, r) == pytest.approx(explicit, rel=1e-10)
