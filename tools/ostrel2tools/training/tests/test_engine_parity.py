"""The training features and mask path against the C++ filter's own, through the ostrel2-featuredump tool.

The tool is found through OSTREL2_FEATUREDUMP, or under OSTREL2_BUILD_DIR (default: build/)
at tools/featuredump/ostrel2-featuredump; without it the test is skipped.

    /usr/bin/python3 -m pytest tools/ostrel2tools/training/tests/test_engine_parity.py
"""

import os
import subprocess

import numpy as np
import pytest

from ostrel2tools import REPO
from ostrel2tools.training import plugin_features as pf


def find_tool():
    explicit = os.environ.get("OSTREL2_FEATUREDUMP")
    if explicit:
        return explicit
    build = os.environ.get("OSTREL2_BUILD_DIR", os.path.join(REPO, "build"))
    path = os.path.join(build, "tools", "featuredump", "ostrel2-featuredump")
    return path if os.path.exists(path) else None


TOOL = find_tool()
pytestmark = pytest.mark.skipif(TOOL is None, reason="ostrel2-featuredump not built")


def engine_features(tmp_path, x, rate, n):
    """x: [channels, samples] -> (features [frames, 128], gate closed [frames])."""
    src, dst = tmp_path / "in.f32", tmp_path / "out.f32"
    np.ascontiguousarray(x.T, dtype=np.float32).tofile(src)
    subprocess.run([TOOL, repr(float(rate)), str(n), str(x.shape[0]), str(src), str(dst)],
                   check=True, timeout=60)
    rows = np.fromfile(dst, dtype=np.float32).reshape(-1, 129)
    return rows[:, :128], rows[:, 128] > 0.5


def test_signal(rate, channels, seconds=1.5, seed=0):
    """Noise with level steps from -60 to 0 dBFS, a digital silence and a sine."""
    rng = np.random.default_rng(seed)
    total = int(seconds * rate)
    x = rng.standard_normal((channels, total)) * 0.1
    steps = np.repeat(10 ** rng.uniform(-3, 0, 8), total // 8 + 1)[:total]
    x *= steps
    x[0] += 0.2 * np.sin(2 * np.pi * 997.0 * np.arange(total) / rate)
    x[:, int(0.55 * total):int(0.75 * total)] = 0.0
    return x.astype(np.float32)


test_signal.__test__ = False


@pytest.mark.parametrize("rate,channels", [(48000, 1), (44100, 2), (32000, 1), (96000, 2)])
def test_features_match_the_engine(tmp_path, rate, channels):
    n = pf.frame_size_for_rate(float(rate))
    x = test_signal(rate, channels)
    ours = pf.features(x, n)
    theirs, closed = engine_features(tmp_path, x, rate, n)
    assert theirs.shape == ours.shape
    mean = pf.mean_spectrum(x, n)
    np.testing.assert_array_equal(closed, pf.gate_closed(mean, start_count=10))
    assert closed.any() and not closed.all()
    open_frames = ~closed
    np.testing.assert_allclose(theirs[open_frames], ours[open_frames], atol=2e-4)


def engine_mask_path(tmp_path, x, rate, n):
    """x: [channels, samples] -> per frame (features, gate closed, outputs y, band gains, mask of bins 0..333)."""
    src, dst = tmp_path / "in.f32", tmp_path / "out.f32"
    np.ascontiguousarray(x.T, dtype=np.float32).tofile(src)
    subprocess.run([TOOL, "--mask", repr(float(rate)), str(n), str(x.shape[0]), str(src), str(dst)],
                   check=True, timeout=120)
    bands, bins = pf.NUM_BANDS, pf.NUM_MASK_BINS
    rows = np.fromfile(dst, dtype=np.float32).reshape(-1, 3 * bands + 1 + bins)
    return (rows[:, :bands], rows[:, bands] > 0.5, rows[:, bands + 1:2 * bands + 1],
            rows[:, 2 * bands + 1:3 * bands + 1], rows[:, 3 * bands + 1:])


@pytest.fixture(scope="module")
def embedded_model():
    import torch
    from ostrel2tools.training import import_weights
    texts = import_weights.read_texts(os.path.join(REPO, "resources", "EmbeddedWeights.cpp"))
    return import_weights.texts_into_model(texts).eval()


def twin_outputs(model, feats, closed):
    """The PyTorch model's y on each run of open frames; a closed gate resets the plug-in's network,
    which is the zero history a fresh run starts from."""
    import torch
    y = np.zeros(feats.shape, dtype=np.float64)
    open_frames = np.flatnonzero(~closed)
    runs = np.split(open_frames, np.flatnonzero(np.diff(open_frames) > 1) + 1)
    with torch.no_grad():
        for run in runs:
            if run.size:
                logits = model(torch.from_numpy(np.ascontiguousarray(feats[run], dtype=np.float32))[None])
                y[run] = torch.sigmoid(logits[0].double()).numpy()
    return y


@pytest.mark.parametrize("rate,channels", [(48000, 1), (44100, 2)])
def test_mask_path_matches_the_engine(tmp_path, embedded_model, rate, channels):
    n = pf.frame_size_for_rate(float(rate))
    x = test_signal(rate, channels)
    feats, closed, y, gains, mask = engine_mask_path(tmp_path, x, rate, n)
    open_frames = ~closed
    assert open_frames.sum() > 20 and closed.any()

    # The network on the engine's own features: float32 sums in another order than PyTorch's
    # through 12 blocks (about 1e-6 seen).
    ours_y = twin_outputs(embedded_model, feats, closed)
    np.testing.assert_allclose(y[open_frames], ours_y[open_frames], atol=1e-5)

    # The gain rule through the engine's 4096-point table over -60..40 dB (steps of 0.024 dB,
    # interpolated linearly: a curvature error below 1e-6) and its float32 inverse error function
    # (a relative 6e-8 of y, a few microdecibels of SNR even at y = 0.98); about 5e-7 seen.
    ours_gains = pf.snr_to_gain(pf.output_to_snr(np.clip(y, 0.0, 1.0)))
    np.testing.assert_allclose(gains[open_frames], ours_gains[open_frames], atol=1e-5)

    # The shaping of the engine's own gains: float32 powers, bin 0 removed.
    np.testing.assert_allclose(mask[open_frames], pf.bin_mask(gains)[open_frames], rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(mask[closed, 1:], 1.0)
    np.testing.assert_array_equal(mask[:, 0], 0.0)

    # The whole twin from the signal: its own features, the model, the gain rule and the mask
    # that scales frame t, computed three frames later. Feature differences of up to 2e-4 pass
    # through the network, so this bound is the loosest (about 2e-5 seen).
    twin_y = twin_outputs(embedded_model, pf.features(x, n), closed)
    delayed = pf.delayed_mask(twin_y, pf.NUM_MASK_BINS)
    d = 3  # the engine applies a frame's mask to the frame three hops before it
    both_open = open_frames[d:] & open_frames[:-d]
    np.testing.assert_allclose(delayed[:-d][both_open], mask[d:][both_open], atol=5e-4)
