"""The training features against the C++ filter's own, through the ostrel2-featuredump tool.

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
