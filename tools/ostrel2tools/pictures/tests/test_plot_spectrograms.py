"""The before-and-after spectrogram picture: its levels against a direct DFT, its file, its refusals.

    /usr/bin/python3 -m pytest tools/ostrel2tools/pictures/tests
"""

import pathlib

import numpy as np
import pytest
import soundfile as sf
from PIL import Image

from ostrel2tools import REPO
from ostrel2tools.pictures import plot_spectrograms as ps

DEMO = pathlib.Path(REPO) / "resources" / "demo" / "reverberant-speech.wav"
README_LIMIT_BYTES = 200_000


def naive_frame_db(x, n, m):
    """Frame m by definition, in double precision with a direct DFT: samples m*n/4 - n/2 ..
    m*n/4 + n/2 - 1 (zeros outside), periodic Hann window, scaled by 2 / sum(window), in dB."""
    idx = np.arange(n) + m * (n // 4) - n // 2
    seg = np.where((idx >= 0) & (idx < len(x)), x[np.clip(idx, 0, len(x) - 1)], 0.0)
    w = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / n)
    k = np.arange(n // 2 + 1)[:, None]
    dft = np.exp(-2j * np.pi * k * np.arange(n)[None, :] / n) @ (seg * w)
    return 20.0 * np.log10(np.maximum(np.abs(dft) * 2.0 / w.sum(), 1e-10))


@pytest.mark.parametrize("rate, amplitude, bin_index", [(48000, 1.0, 100), (44100, 0.1, 37), (16000, 0.5, 20)])
def test_levels_match_a_direct_dft_and_a_sine_reads_its_amplitude(rate, amplitude, bin_index):
    n = ps.frame_length(rate)
    assert n in (256, 1024)
    frequency = bin_index * rate / n
    rng = np.random.default_rng(bin_index)
    t = np.arange(int(0.3 * rate)) / rate
    x = amplitude * np.sin(2.0 * np.pi * frequency * t) + 1e-3 * rng.standard_normal(len(t))

    frequencies, times, levels = ps.spectrogram_db(x, rate)
    assert levels.shape == (n // 2 + 1, len(times))
    np.testing.assert_allclose(frequencies[bin_index], frequency)
    for m in (0, 1, len(times) // 2, len(times) - 1):
        np.testing.assert_allclose(times[m], m * (n // 4) / rate)
        np.testing.assert_allclose(levels[:, m], naive_frame_db(x, n, m), atol=1e-6)
    # A sine fully inside the frame reads its amplitude: 0 dB for full scale.
    middle = levels[:, len(times) // 2]
    assert np.argmax(middle) == bin_index
    assert middle[bin_index] == pytest.approx(20.0 * np.log10(amplitude), abs=0.05)


def write_tone(path, rate, seconds=0.2, amplitude=0.5):
    t = np.arange(int(seconds * rate)) / rate
    sf.write(str(path), amplitude * np.sin(2.0 * np.pi * 440.0 * t), rate)


@pytest.mark.parametrize("before_amplitude, after_amplitude", [(0.5, 0.05), (0.05, 0.5)])
def test_both_panels_share_the_louder_files_colour_scale_and_the_axes(tmp_path, before_amplitude, after_amplitude):
    before, after = tmp_path / "before.wav", tmp_path / "after.wav"
    write_tone(before, 16000, seconds=0.3, amplitude=before_amplitude)
    write_tone(after, 16000, seconds=0.2, amplitude=after_amplitude)

    figure = ps.draw(before, after, "title")
    try:
        panels = [axis for axis in figure.axes if axis.images and axis.get_ylabel() == "Frequency (kHz)"]
        assert len(panels) == 2
        # The louder tone, at about -6 dB, sets the top at 0 dB for both.
        for axis, seconds in zip(panels, (0.3, 0.2)):
            image = axis.images[0]
            assert image.get_clim() == (-80.0, 0.0)
            assert image.get_extent() == pytest.approx((0.0, seconds, 0.0, 8.0))  # up to half the rate
            assert axis.get_xlim() == pytest.approx((0.0, 0.3))
    finally:
        ps.plt.close(figure)


def test_the_demo_picture_has_the_readme_size_and_stays_under_the_limit(tmp_path, capsys):
    # The demo against itself: the busiest content a README picture will have.
    after = tmp_path / "render" / "processed.wav"
    after.parent.mkdir()
    audio, rate = sf.read(str(DEMO))
    sf.write(str(after), np.stack([audio, 0.5 * audio], axis=1), rate)  # stereo: drawn as the mean

    assert ps.main([str(DEMO), str(after)]) == 0
    picture = after.with_suffix(".png")
    assert capsys.readouterr().out.strip() == str(picture)
    with Image.open(picture) as image:
        assert image.format == "PNG"
        assert image.size == (800, 560)
    assert picture.stat().st_size < README_LIMIT_BYTES


@pytest.mark.parametrize("case, message", [
    ("rates differ", "the sample rates differ"),
    ("before missing", "no such file"),
    ("after missing", "no such file"),
    ("not audio", "cannot read"),
    ("no samples", "holds no samples"),
])
def test_unusable_inputs_are_refused_without_a_picture(tmp_path, capsys, case, message):
    before, after, picture = tmp_path / "before.wav", tmp_path / "after.wav", tmp_path / "out" / "picture.png"
    write_tone(before, 48000)
    write_tone(after, 44100 if case == "rates differ" else 48000)
    if case == "before missing":
        before.unlink()
    elif case == "after missing":
        after.unlink()
    elif case == "not audio":
        after.write_text("not a wave file\n")
    elif case == "no samples":
        sf.write(str(after), np.zeros(0), 48000)

    assert ps.main([str(before), str(after), "--output", str(picture)]) == 1
    captured = capsys.readouterr()
    assert message in captured.err and captured.out == ""
    assert not picture.exists()
