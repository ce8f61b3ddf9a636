"""Draws a recording before and after Ostrel2 as two spectrograms, one above the other, in one PNG.

Both panels share one colour scale (dB relative to a full-scale sine), time in seconds and
frequency in kHz. Stereo files are shown as the mean of their channels. The picture in the README
is made from the demo file and its render:

    ./tools/build-and-demo.sh
    PYTHONPATH=tools /usr/bin/python3 -m ostrel2tools.pictures.plot_spectrograms \\
        resources/demo/reverberant-speech.wav build/demo/dereverberated-speech.wav --output docs/images/demo-before-after.png

Without --output the PNG is written next to the processed file, with the extension .png.
Run with Debian's Python (/usr/bin/python3), which has numpy, scipy, soundfile and matplotlib.
"""

import argparse
import math
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import soundfile as sf  # noqa: E402
from PIL import Image  # noqa: E402
from scipy import signal  # noqa: E402

# 8 x 5.6 inches at 100 dpi: 800 x 560 pixels, the width the README shows it at.
FIGURE_INCHES = (8.0, 5.6)
DPI = 100
DYNAMIC_RANGE_DB = 80.0
FLOOR_DB = -200.0
COLOUR_MAP = "magma"
# The PNG holds 256 colours: the map in 240 steps (a third of a dB each) and 16 greys for the text.
MAP_STEPS = 240
DEFAULT_TOP_KHZ = 12.0


class PlotError(Exception):
    """An input the picture cannot be made from; the message is meant for the user."""


def read_mono(path: pathlib.Path):
    """Returns (samples as float64, the mean of all channels; sample rate in Hz)."""
    if not path.is_file():
        raise PlotError(f"no such file: {path}")
    try:
        audio, rate = sf.read(str(path), dtype="float64", always_2d=True)
    except (RuntimeError, OSError) as error:
        raise PlotError(f"cannot read {path}: {error}") from error
    if audio.shape[0] == 0:
        raise PlotError(f"{path} holds no samples")
    return audio.mean(axis=1), rate


def frame_length(rate: int) -> int:
    """About 20 ms, rounded to a power of two: 1024 samples at 44.1 and 48 kHz."""
    return 2 ** round(math.log2(rate * 0.02))


def spectrogram_db(samples: np.ndarray, rate: int):
    """Returns (frequencies in Hz, frame times in s, levels in dB with a full-scale sine at 0 dB).

    Hann window, hop a quarter of the window; levels are per bin, shape (bins, frames).
    """
    length = frame_length(rate)
    # scaling="spectrum" divides by the window sum, so a sine of amplitude A reads A / 2 at its bin.
    frequencies, times, spectrum = signal.stft(samples, fs=rate, window="hann", nperseg=length,
                                               noverlap=length - length // 4, boundary="zeros",
                                               padded=True, scaling="spectrum")
    magnitude = 2.0 * np.abs(spectrum)
    levels = 20.0 * np.log10(np.maximum(magnitude, 10.0 ** (FLOOR_DB / 20.0)))
    return frequencies, times, levels


def colour_limits(*levels: np.ndarray):
    """One scale for every panel: from the loudest bin of all, rounded up to 10 dB, down 80 dB."""
    top = math.ceil(max(float(np.max(level)) for level in levels) / 10.0) * 10.0
    return top - DYNAMIC_RANGE_DB, top


def save_palette_png(figure, output: pathlib.Path) -> None:
    """Writes the drawn figure as a 256-colour PNG, about half the bytes of matplotlib's RGBA file."""
    figure.canvas.draw()
    pixels = np.asarray(figure.canvas.buffer_rgba())[:, :, :3]
    # The spectrograms and the colour bar are drawn in the stepped map only, so a fixed palette of
    # those steps and a grey ramp for the antialiased text holds every pixel without loss of scale;
    # a palette fitted to the pixels would merge the rarely used loud steps of the colour bar.
    steps = np.round(plt.get_cmap(COLOUR_MAP, MAP_STEPS)(np.arange(MAP_STEPS))[:, :3] * 255.0)
    greys = np.repeat(np.linspace(0.0, 255.0, 256 - MAP_STEPS)[:, None], 3, axis=1)
    palette = Image.new("P", (1, 1))
    palette.putpalette(np.concatenate([steps, greys]).astype(np.uint8).ravel().tolist())
    image = Image.fromarray(pixels).quantize(palette=palette, dither=Image.Dither.NONE)
    output.parent.mkdir(parents=True, exist_ok=True)
    image.save(str(output), format="PNG", optimize=True)


def draw(before: pathlib.Path, after: pathlib.Path, title: str, top_khz: float = DEFAULT_TOP_KHZ):
    """Returns the matplotlib figure of both files; the caller closes it."""
    before_samples, before_rate = read_mono(before)
    after_samples, after_rate = read_mono(after)
    if before_rate != after_rate:
        raise PlotError(f"the sample rates differ: {before} is {before_rate} Hz, "
                        f"{after} is {after_rate} Hz")

    top_khz = min(top_khz, before_rate / 2000.0)
    panels = []
    for label, path, samples in (("Before", before, before_samples), ("After", after, after_samples)):
        frequencies, _, levels = spectrogram_db(samples, before_rate)
        # Only the bins that are drawn, so that they also set the colour scale.
        levels = levels[frequencies <= top_khz * 1000.0]
        panels.append((f"{label}: {path.name}", len(samples) / before_rate, levels))
    low, high = colour_limits(*(levels for _, _, levels in panels))
    duration = max(seconds for _, seconds, _ in panels)

    figure, axes = plt.subplots(2, 1, figsize=FIGURE_INCHES, dpi=DPI, sharex=True, sharey=True,
                                layout="constrained")
    for axis, (name, seconds, levels) in zip(axes, panels):
        image = axis.imshow(levels, origin="lower", aspect="auto", cmap=plt.get_cmap(COLOUR_MAP, MAP_STEPS),
                            vmin=low, vmax=high,
                            extent=(0.0, seconds, 0.0, top_khz), interpolation="antialiased")
        axis.set_title(name, fontsize=11, loc="left")
        axis.set_ylabel("Frequency (kHz)")
        axis.set_xlim(0.0, duration)
    axes[-1].set_xlabel("Time (s)")
    figure.suptitle(title, fontsize=13)
    figure.colorbar(image, ax=axes, label="Level (dB re full-scale sine)", pad=0.02, aspect=30)
    return figure


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("before", type=pathlib.Path, help="the unprocessed file (WAV, AIFF or FLAC)")
    parser.add_argument("after", type=pathlib.Path, help="the same file processed by Ostrel2")
    parser.add_argument("--output", type=pathlib.Path,
                        help="PNG to write (default: the processed file's path with .png)")
    parser.add_argument("--title", default="Before and after Ostrel2", help="the picture's title")
    parser.add_argument("--top-khz", type=float, default=DEFAULT_TOP_KHZ,
                        help="highest frequency shown, in kHz (default %(default)s, at most half the rate)")
    arguments = parser.parse_args(argv)
    if not arguments.top_khz > 0.0:
        parser.error("--top-khz must be above 0")

    output = arguments.output or arguments.after.with_suffix(".png")
    try:
        figure = draw(arguments.before, arguments.after, arguments.title, arguments.top_khz)
    except PlotError as error:
        print(f"plot_spectrograms: {error}", file=sys.stderr)
        return 1
    save_palette_png(figure, output)
    plt.close(figure)
    print(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
